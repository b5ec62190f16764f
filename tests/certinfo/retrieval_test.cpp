// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Retrieval of certificate information records over the messaging
// stand-in: from a received response or notification, and the blocking
// get-all operation.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/certinfo_util.h"

namespace ostrel::test {
namespace {

using alloc::Kind;

// Checks the three ways of getting certificate records out of a message: the blocking get-all
// call, a received response and a received notification. The Retrieval fixture starts the two
// outputs at marker values, so a test can tell outputs that were cleared from outputs that were
// never written. Failures before a response arrives must leave the markers; failures from then on
// must clear both. Most tests capture stdout for the trace and wrap the call in an allocation
// recording to see which blocks are taken, released and left to the caller. Parameterized suites
// run the same checks over tables of failing answers.
Fields leaf_fields() {
    Fields f;
    f.info_word_1 = 41;
    f.methods = {2};
    f.first_ca_name = {0x30, 0x00};
    f.long_text = "CN=leaf";
    f.ca_files = {"", "issuer.pem"};
    return f;
}

Fields count_six_fields() {
    Fields f;
    // One method is given while the count claims six, one over the limit of five, so the count
    // itself must cause the refusal.
    f.methods = {1};
    f.count = 6;
    return f;
}

// The sizes are 16 header bytes, 49 for the empty entry and 70 for the leaf: 44 bytes of words, 2
// of name, 12 for the five texts and 12 for the two file names. That makes 135.
const Bytes kTwoRecords = reply_of({entry_of({}), entry_of(leaf_fields())});

// A made-up address that is only compared, never read or freed. Starting from null would hide the
// difference between cleared and untouched.
kiv_cert_info *const kCallerRecords = reinterpret_cast<kiv_cert_info *>(uintptr_t{0x7E57});
constexpr uint32_t kCallerCount = 77;

class Retrieval : public StandinTest {
protected:
    kiv_cert_info *records = kCallerRecords;
    uint32_t n = kCallerCount;
    std::string out;

    bool cleared() const { return records == nullptr && n == 0; }
    bool untouched() const { return records == kCallerRecords && n == kCallerCount; }

    // Hands |payload| to the endpoint as a received message.
    msg_handle receive(uint32_t opcode, const Bytes *payload, bool is_response = true) {
        // A null payload pointer delivers a message without a payload, which is a different case
        // from a payload of zero bytes; the last argument keeps the two apart.
        EXPECT_EQ(mts_standin_deliver(ep, opcode, is_response, 0, payload ? payload->data() : nullptr,
                                      payload ? static_cast<uint32_t>(payload->size()) : 0, payload != nullptr),
                  0);
        uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(oldest, 0, 0);
        msg_handle msg;
        // The received message now belongs to the test; the functions that read records from it
        // must not drop it.
        EXPECT_EQ(mts_recv(ep, &msg, oldest), 0);
        return msg;
    }

    void expect_records(const std::vector<kiv_cert_info> &expected) {
        // A failed ASSERT leaves this helper only, and the calling test goes on. The size is
        // checked before the loop so that no record past the array is read.
        ASSERT_NE(records, nullptr);
        ASSERT_EQ(n, expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(first_difference(records[i], expected[i]), -1) << "record " << i;
    }

    void TearDown() override {
        // The array comes to the caller as a malloc block, so the fixture frees it here. The
        // marker has to be left out, as it was never allocated.
        if (records != nullptr && records != kCallerRecords) std::free(records);
        StandinTest::TearDown();
    }
};

// ---- kiv_get_all_cert_info ---------------------------------------------

TEST_F(Retrieval, GetAllSendsTheEightByteRequestAndDecodesTheResponse) {
    on_request = [](const mts_standin_request &req) { reply(req, kTwoRecords); };
    testing::internal::CaptureStdout();
    alloc::Recording rec(alloc::with_garbage());  // every byte the reply leaves out must still end zero
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    // Recording stops before the captured text is fetched, so that the test's own strings stay out
    // of the event list checked below.
    rec.stop();
    out = testing::internal::GetCapturedStdout();

    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ);
    // Two big-endian words, 1 and 8, which fill the 8-byte block seen as the first allocation
    // below.
    EXPECT_EQ(served[0].payload, Bytes({0, 0, 0, 1, 0, 0, 0, 8}));
    expect_records({record_of({}), record_of(leaf_fields())});
    EXPECT_EQ(out, lines({"unpack_cert_info_from_reply: reply_status: 0",
                          "unpack_cert_info_from_reply: reply_data_len : " + std::to_string(kTwoRecords.size()),
                          "unpack_cert_info_from_reply: no_entries: 2",
                          "unpack_cert_info_from_reply: 0 th entry_len 49",
                          "unpack_cert_info_from_reply: 1 th entry_len " +
                              std::to_string(kTwoRecords.size() - 16 - 49)}));

    // The request is released before the payload is copied for decoding;
    // the array is all that survives the call.
    const auto ev = rec.events();
    // The exact order is request, its release, payload copy, array, release of the copy. An added
    // or moved allocation in the library fails here.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, Kind::malloc);
    EXPECT_EQ(ev[0].size, 8u);
    EXPECT_EQ(ev[1].kind, Kind::free);
    EXPECT_EQ(ev[1].ptr, ev[0].ptr);
    EXPECT_EQ(ev[2].kind, Kind::malloc);
    EXPECT_EQ(ev[2].size, kTwoRecords.size());
    EXPECT_TRUE(alloc::new_block(ev[3]));
    // Both records lie in one block of 2 times 3512, or 7024 bytes, so the caller has a single
    // pointer to free.
    EXPECT_EQ(ev[3].size, 2u * 3512);
    EXPECT_EQ(ev[4].kind, Kind::free);
    EXPECT_EQ(ev[4].ptr, ev[2].ptr);
    EXPECT_EQ(rec.live(), 1u);
    EXPECT_EQ(static_cast<const void *>(records), ev[3].ptr);

    // The response was received and released.
    EXPECT_EQ(calls("mts_recv").size(), 1u);
    EXPECT_EQ(calls("mts_drop").size(), 2u);  // the sent message, then the response
    EXPECT_EQ(calls("mts_drop")[1].msg, calls("mts_recv")[0].msg);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// A response that gives no records, with what the operation returns.
struct EmptyAnswer {
    const char *name;
    // When false, the payload below is ignored and the response carries none at all.
    bool has_payload;
    Bytes payload;
    uint32_t rc;
    // Whether a trace line is expected. An empty payload gives none, because the header fails
    // before the first line is written.
    bool traced;
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct. It is
// found by argument lookup, so it must stay in the namespace of the type.
void PrintTo(const EmptyAnswer &a, std::ostream *os) { *os << a.name; }

class GetAllAnswer : public Retrieval, public ::testing::WithParamInterface<EmptyAnswer> {};

TEST_P(GetAllAnswer, ClearsTheOutputsAndReleasesTheResponse) {
    const EmptyAnswer &a = GetParam();
    on_request = [&a](const mts_standin_request &req) {
        if (a.has_payload) reply(req, a.payload);
        else reply_without_payload(req);
    };
    testing::internal::CaptureStdout();
    alloc::Recording rec;
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), a.rc);
    rec.stop();
    out = testing::internal::GetCapturedStdout();
    // Even the answer with no entries, which returns 0, must overwrite the markers with null and
    // 0.
    EXPECT_TRUE(cleared());
    EXPECT_EQ(rec.live(), 0u);
    EXPECT_EQ(out.empty(), !a.traced);
    // One drop for the sent message and one for the response, so an answer that fails to decode is
    // still released.
    EXPECT_EQ(calls("mts_drop").size(), 2u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, GetAllAnswer,
    ::testing::Values(EmptyAnswer{"noPayload", false, {}, CERT_RESULT_NONE, false},
                      EmptyAnswer{"serviceStatus", true, reply_of({}, {.reply_status = 0x40DB0F01u}), 0x40DB0F01u,
                                  true},
                      EmptyAnswer{"noEntries", true, reply_of({}), 0, true},
                      EmptyAnswer{"badEntry", true, reply_of({entry_of({}, 48)}), CERT_ERR_BAD_DATA, true},
                      EmptyAnswer{"emptyPayload", true, {}, CERT_ERR_BAD_DATA, false}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(Retrieval, GetAllReportsADecodingAllocationFailure) {
    on_request = [](const mts_standin_request &req) { reply(req, kTwoRecords); };
    testing::internal::CaptureStdout();
    // The response has already arrived when the third allocation fails, so the outputs are cleared
    // and the payload copy is released.
    alloc::Recording rec(alloc::failing(3));  // the request, the copy, then the array
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), CERT_ERR_NO_MEMORY);
    rec.stop();
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cleared());
    EXPECT_EQ(rec.live(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(Retrieval, GetAllLeavesTheOutputsWhenTheRequestCannotBeBuilt) {
    on_request = [](const mts_standin_request &req) { reply(req, kTwoRecords); };
    // The first allocation is the request itself. Without it nothing is sent, which the empty call
    // list confirms, and the outputs keep their markers.
    alloc::Recording rec(alloc::failing(1));
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), CERT_ERR_NO_MEMORY);
    rec.stop();
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(rec.live(), 0u);
}

struct ExchangeFailure {
    const char *function;
    int err;
    size_t drops;  // the exchange's own release of the sent message
};

void PrintTo(const ExchangeFailure &f, std::ostream *os) { *os << f.function; }

class GetAllExchangeFails : public Retrieval, public ::testing::WithParamInterface<ExchangeFailure> {};

TEST_P(GetAllExchangeFails, ReturnsTheErrnoCodeAndLeavesTheOutputs) {
    const ExchangeFailure &f = GetParam();
    on_request = [](const mts_standin_request &req) { reply(req, kTwoRecords); };
    // Makes the named messaging call fail with the errno value of the row, which must come back
    // wrapped by CERT_ERR_ERRNO.
    ASSERT_EQ(mts_standin_inject(f.function, 1, -1, f.err), 0);
    testing::internal::CaptureStdout();
    alloc::Recording rec;
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), CERT_ERR_ERRNO(f.err));
    rec.stop();
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(untouched());
    EXPECT_EQ(out, "");
    // The request was released; no response exists, so none is released.
    const auto ev = rec.events();
    // Just the request's allocation and its release: a failed exchange must not get as far as
    // copying a payload.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].kind, Kind::free);
    EXPECT_EQ(ev[1].ptr, ev[0].ptr);
    EXPECT_EQ(calls("mts_drop").size(), f.drops);
    for (const auto &drop : calls("mts_drop")) EXPECT_EQ(drop.msg, calls("mts_send")[0].msg);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, GetAllExchangeFails,
                         ::testing::Values(ExchangeFailure{"mts_send", EIO, 0}, ExchangeFailure{"mts_drop", EBUSY, 1},
                                           ExchangeFailure{"mts_recv", ETIMEDOUT, 1}),
                         [](const auto &row) { return std::string(row.param.function); });

TEST_F(Retrieval, GetAllTimesOutWhenTheServiceDoesNotAnswer) {
    // No on_request handler is set, so no response comes and the wait ends in a timeout.
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), CERT_ERR_ERRNO(ETIMEDOUT));
    EXPECT_TRUE(untouched());
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// ---- kiv_get_cert_info_from_reply --------------------------------------

TEST_F(Retrieval, FromReplyDecodesAReceivedResponseAndKeepsIt) {
    msg_handle msg = receive(CERT_OPC_APP_REQ, &kTwoRecords);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_get_cert_info_from_reply(&msg, &records, &n), 0u);
    out = testing::internal::GetCapturedStdout();
    expect_records({record_of({}), record_of(leaf_fields())});
    // The records are copies: the message is still the caller's, unchanged.
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    EXPECT_TRUE(calls("mts_drop").empty());
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&msg));
    EXPECT_EQ(Bytes(p, p + mts_payload_size(&msg)), kTwoRecords);
    // The message goes first and a record is read afterwards, which shows that the array does not
    // point into the payload.
    EXPECT_EQ(mts_drop(ep, &msg), 0);
    EXPECT_EQ(records[1].info_word_1, 41u);
}

TEST_F(Retrieval, FromReplyWithoutPayloadGivesMinusOneAndNoLine) {
    msg_handle msg = receive(CERT_OPC_APP_REQ, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_get_cert_info_from_reply(&msg, &records, &n), CERT_RESULT_NONE);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cleared());
    EXPECT_EQ(out, "");
    EXPECT_EQ(mts_standin_live_messages(), 1u);
}

TEST_F(Retrieval, FromReplyPassesTheServiceStatusOn) {
    // The entry in this reply is well formed, yet the nonzero status must keep it from being
    // handed out.
    const Bytes status = reply_of({entry_of({})}, {.reply_status = 0x40DB0F02u});
    msg_handle msg = receive(CERT_OPC_APP_REQ, &status);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_get_cert_info_from_reply(&msg, &records, &n), 0x40DB0F02u);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(cleared());
}

// ---- kiv_get_cert_info_from_notification -------------------------------

TEST_F(Retrieval, FromNotificationDecodesTheRecords) {
    msg_handle msg = receive(CERT_OPC_NOTIFY_2, &kTwoRecords, false);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kiv_get_cert_info_from_notification(&msg, &records, &n), 0u);
    out = testing::internal::GetCapturedStdout();
    expect_records({record_of({}), record_of(leaf_fields())});
    EXPECT_EQ(mts_standin_live_messages(), 1u);
}

struct FailedNotification {
    const char *name;
    bool has_payload;
    Bytes payload;
    // Which allocation fails, counted from 1; the rows with 0 expect a result that has nothing to
    // do with memory.
    unsigned fail_nth;
    uint32_t rc;
};

void PrintTo(const FailedNotification &f, std::ostream *os) { *os << f.name; }

class FromNotificationFails : public Retrieval, public ::testing::WithParamInterface<FailedNotification> {};

TEST_P(FromNotificationFails, NeverReturnsNonzeroWithAnArrayAttached) {
    const FailedNotification &f = GetParam();
    // The message is received before recording starts, so the allocations counted are those of the
    // call under test.
    msg_handle msg = receive(CERT_OPC_NOTIFY_1, f.has_payload ? &f.payload : nullptr, false);
    testing::internal::CaptureStdout();
    alloc::Recording rec(alloc::failing(f.fail_nth));
    EXPECT_EQ(kiv_get_cert_info_from_notification(&msg, &records, &n), f.rc);
    rec.stop();
    out = testing::internal::GetCapturedStdout();
    // Callers may rely on this rule: after a nonzero result there is no array to free and the
    // count is 0.
    EXPECT_TRUE(cleared());
    EXPECT_EQ(rec.live(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 1u);  // the message stays the caller's
}

INSTANTIATE_TEST_SUITE_P(
    EveryFailure, FromNotificationFails,
    ::testing::Values(
        FailedNotification{"noPayload", false, {}, 0, CERT_RESULT_NONE},
        FailedNotification{"serviceStatus", true, reply_of({entry_of({})}, {.reply_status = 5}), 0, 5},
        FailedNotification{"count6", true, reply_of({entry_of(count_six_fields())}), 0, CERT_ERR_BAD_DATA},
        FailedNotification{"lastEntryBad", true, reply_of({entry_of({}), entry_of({}, 50)}), 0, CERT_ERR_BAD_DATA},
        FailedNotification{"dataLenOff", true, reply_of({entry_of({})}, {.reply_data_len = 64}), 0,
                           CERT_ERR_BAD_DATA},
        FailedNotification{"copyFails", true, kTwoRecords, 1, CERT_ERR_NO_MEMORY},
        FailedNotification{"arrayFails", true, kTwoRecords, 2, CERT_ERR_NO_MEMORY}),
    [](const auto &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ostrel::test
