// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The synchronous verification, remote verification and revocation check
// over the messaging stand-in, with the service answering as each case
// needs.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// A reply whose result part (from offset 12) holds |words| and then |tail|;
// bytes 0 to 11 carry a marker the readers must skip.
Bytes reply_of(std::initializer_list<uint32_t> words, const Bytes &tail = {}) {
    // The marker is three words, 12 bytes, so reply_of({1, 0}) makes 20 bytes and reply_of({7},
    // detail) with 1024 detail bytes makes 1040, the exact parts the two readers take.
    return concat({be_words({0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC}), be_words(words), tail});
}

// Byte i is seed + 13 * i modulo 256, so seed 3 gives 3, 16, 29. Different seeds differ at every
// position, and a copy shifted by a few bytes does not match.
Bytes detail_of(uint8_t seed) {
    Bytes d(1024);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
    return d;
}

// The caller's result blocks, prefilled so that a write shows.
struct Results {
    kiv_verify_result verify;
    kiv_revocation_result revocation;
    Results() {
        std::memset(&verify, 0x5A, sizeof verify);
        std::memset(&revocation, 0x5A, sizeof revocation);
    }
    bool untouched() const {
        // The constructor gives a new object the same 0x5A fill, padding included, so it serves as
        // the reference for a bytewise comparison.
        const Results fresh;
        return std::memcmp(&verify, &fresh.verify, sizeof verify) == 0 &&
               std::memcmp(&revocation, &fresh.revocation, sizeof revocation) == 0;
    }
};

// One of the three operations, called the same way.
struct SyncOp {
    const char *name;
    uint32_t opcode;
    // Also used to work out the length that overflows the request size in the failure tests. The
    // remote header is 148 bytes: two 64-byte names and the 20-byte header of the plain
    // verification.
    uint32_t header_size;  // request bytes in front of the certificate
    // 12 skipped bytes plus the result: 12 + 4 + 1024 = 1040 or 12 + 4 + 4 = 20. The status test
    // tells verification from revocation by this value.
    size_t reply_size;     // payload bytes the reader takes
    // A plain function pointer, so the lambdas in the table cannot capture anything; each gets
    // what it needs as arguments and fills only its own block of Results.
    uint32_t (*call)(endpoint, const Bytes &cert, const char *format, uint32_t cert_len, Results &);
};

const SyncOp kOps[] = {
    {"verify", CERT_OPC_APP_REQ, 20, 1040,
     [](endpoint ep, const Bytes &cert, const char *format, uint32_t len, Results &r) {
         return kiv_verify_cert(ep, cert.data(), format, len, 0, &r.verify);
     }},
    {"verify_remote", CERT_OPC_APP_REQ_REMOTE, 148, 1040,
     [](endpoint ep, const Bytes &cert, const char *format, uint32_t len, Results &r) {
         const kiv_remote_names names = names_of("a", "b");
         return kiv_verify_cert_remote(ep, cert.data(), format, len, 0, 0, &names, &r.verify);
     }},
    {"revocation_check", CERT_OPC_APP_REQ, 16, 20,
     [](endpoint ep, const Bytes &cert, const char *format, uint32_t len, Results &r) {
         return kiv_revocation_check_cert(ep, cert.data(), format, len, &r.revocation);
     }},
};

class SyncTest : public StandinTest {
protected:
    Results results;
    const Bytes cert = cert_of(100);

};

// ---- Failure rows, for every operation ----------------------------------

enum class Answer { kNone, kNoPayload, kShortPayload, kEmptyPayload };

struct FailureRow {
    const char *name;
    const char *format;
    bool too_long;           // a cert_len whose request would not fit 32 bits
    const char *fault;       // messaging call made to fail, or null
    // Counts calls of the named function from 1. For mts_drop, the first call releases the sent
    // message and the second the reply.
    unsigned nth;
    int err;
    Answer answer;
    uint32_t expected;
    // Calls made, failed ones included: a failing send still counts as 1. Drops are 0 when the
    // exchange stops before releasing the sent message, 1 when it gets that far but no reply is
    // received, and 2 when a reply is released too.
    size_t sends, drops;
    size_t left;
};

// |left| counts the messages still live afterwards: the exchange keeps a
// sent message whose token came back 0 (it is released only after a nonzero
// token was read), and one whose release failed.
const FailureRow kFailures[] = {
    {"bad_format", "Der", false, nullptr, 0, 0, Answer::kNone, CERT_ERR_BAD_FORMAT, 0, 0, 0},
    {"no_memory", "DER", true, nullptr, 0, 0, Answer::kNone, CERT_ERR_NO_MEMORY, 0, 0, 0},
    {"send_fails", "DER", false, "mts_send", 1, 5, Answer::kNone, 0x80DB0005u, 1, 0, 0},
    {"token_is_zero", "DER", false, "mts_rr_token_get", 1, 4097, Answer::kNone, 0x80DB0001u, 1, 0, 1},
    {"sent_release_fails", "pem", false, "mts_drop", 1, EBUSY, Answer::kNone, CERT_ERR_ERRNO(EBUSY), 1, 1, 1},
    {"receive_fails", "DER", false, "mts_recv", 1, ENOMSG, Answer::kNone, CERT_ERR_ERRNO(ENOMSG), 1, 1, 0},
    {"no_response", "DER", false, nullptr, 0, 0, Answer::kNone, CERT_ERR_ERRNO(ETIMEDOUT), 1, 1, 0},
    {"no_payload", "DER", false, nullptr, 0, 0, Answer::kNoPayload, CERT_RESULT_NONE, 1, 2, 0},
    {"empty_payload", "DER", false, nullptr, 0, 0, Answer::kEmptyPayload, CERT_RESULT_NONE, 1, 2, 0},
    {"short_payload", "DER", false, nullptr, 0, 0, Answer::kShortPayload, CERT_RESULT_NONE, 1, 2, 0},
};

// Combine runs every operation against every row, so a new row must hold for all three operations.
class SyncFailureTest : public SyncTest,
                        public ::testing::WithParamInterface<std::tuple<SyncOp, FailureRow>> {};

TEST_P(SyncFailureTest, ReturnsTheCodeAndLeavesResultUntouched) {
    const SyncOp &op = std::get<0>(GetParam());
    const FailureRow &row = std::get<1>(GetParam());
    const size_t short_size = op.reply_size - 1;
    on_request = [&](const mts_standin_request &req) {
        switch (row.answer) {
            // No answer is sent, so a row that sends without a fault ends in the receive's
            // time-out, ETIMEDOUT.
            case Answer::kNone: break;
            case Answer::kNoPayload: reply_without_payload(req); break;
            case Answer::kEmptyPayload: reply(req, {}); break;
            case Answer::kShortPayload: reply(req, Bytes(short_size, 0)); break;
        }
    };
    if (row.fault != nullptr) {
        ASSERT_EQ(mts_standin_inject(row.fault, row.nth, -1, row.err), 0);
    }
    // The smallest length that overflows: with a 20-byte header it is 4294967276, and adding 20
    // gives 2^32. The buffer still holds only 100 bytes, so the refusal has to come before the
    // certificate is read.
    const uint32_t len = row.too_long ? UINT32_MAX - op.header_size + 1 : static_cast<uint32_t>(cert.size());

    // A failed call's errno shows in the low bits of the code: 5 gives 0x80DB0005. The value 4097
    // (0x1001) gives 0x80DB0001, so not all of a large errno value is kept.
    EXPECT_EQ(op.call(ep, cert, row.format, len, results), row.expected);
    EXPECT_TRUE(results.untouched());
    EXPECT_EQ(calls("mts_send").size(), row.sends);
    EXPECT_EQ(calls("mts_drop").size(), row.drops);
    EXPECT_EQ(mts_standin_live_messages(), row.left);
    if (row.sends == 0) {
        EXPECT_TRUE(calls().empty());  // refused before any messaging call
    } else if (row.drops == 2) {
        // A reply arrived but was refused for its payload; it must be released all the same.
        expect_reply_released();
    } else {
        // No reply was received: none is read or released.
        EXPECT_EQ(calls("mts_payload_get").size(), 0u);
        EXPECT_EQ(calls("mts_payload_size").size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SyncFailureTest, ::testing::Combine(::testing::ValuesIn(kOps),
                                                                    ::testing::ValuesIn(kFailures)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) + "_" +
                                    std::get<1>(row.param).name;
                         });

// ---- Success: the service's status, whatever it is, comes back unchanged --

class SyncStatusTest : public SyncTest, public ::testing::WithParamInterface<std::tuple<SyncOp, uint32_t>> {};

TEST_P(SyncStatusTest, StatusIsPassedThroughUnchangedAndResultFilled) {
    const SyncOp &op = std::get<0>(GetParam());
    const uint32_t status = std::get<1>(GetParam());
    const bool verify = op.reply_size == 1040;
    const Bytes detail = detail_of(static_cast<uint8_t>(status));
    // A reply longer than the reader's part: the rest is not read.
    on_request = [&](const mts_standin_request &req) {
        // The verification reply is 1049 bytes, 9 more than are read. The revocation reply is
        // exactly 20 bytes and has the status as its second word, after the info word.
        reply(req, verify ? reply_of({status}, concat({detail, Bytes(9, 0xEE)})) : reply_of({0x01020304, status}));
    };
    // A service status can equal a library code, so the return value alone does not tell success
    // from failure. The result block does: it is filled here and left untouched in the failure
    // rows.
    EXPECT_EQ(op.call(ep, cert, "DER", static_cast<uint32_t>(cert.size()), results), status);
    if (verify) {
        EXPECT_EQ(results.verify.verify_status, status);
        EXPECT_EQ(Bytes(results.verify.verify_detail, results.verify.verify_detail + 1024), detail);
    } else {
        EXPECT_EQ(results.revocation.revoke_info, 0x01020304u);
        EXPECT_EQ(results.revocation.revoke_status, status);
    }
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, op.opcode);
    EXPECT_EQ(served[0].payload.size(), op.header_size + cert.size());
    expect_reply_released();
}

// Statuses that look like library codes are the service's and pass as they are.
INSTANTIATE_TEST_SUITE_P(Table, SyncStatusTest,
                         ::testing::Combine(::testing::ValuesIn(kOps),
                                            ::testing::Values(0u, 7u, 0x80DB0005u, CERT_ERR_BAD_FORMAT,
                                                              CERT_RESULT_NONE)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) + "_status_" +
                                    std::to_string(std::get<1>(row.param));
                         });

TEST_F(SyncTest, VerifyOfAHundredByteCertificateSendsItsRequestAndReadsStatusSeven) {
    const Bytes detail = detail_of(3);
    on_request = [&](const mts_standin_request &req) { reply(req, reply_of({7}, detail)); };  // exactly 1040 bytes
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "der", 100, 0xA5000001u, &results.verify), 7u);
    EXPECT_EQ(results.verify.verify_status, 7u);
    EXPECT_EQ(Bytes(results.verify.verify_detail, results.verify.verify_detail + 1024), detail);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ);
    // 120 is the whole request, 20 header bytes and 100 of certificate, and 112 is 8 less. The
    // third word is 1 for DER, and the flags argument travels unchanged as the fourth.
    EXPECT_EQ(served[0].payload, concat({be_words({3, 120, 1, 0xA5000001u, 112}), cert}));
    expect_reply_released();
}

TEST_F(SyncTest, RevocationCheckReadsInfoOneAndStatusZero) {
    on_request = [](const mts_standin_request &req) { reply(req, reply_of({1, 0})); };  // exactly 20 bytes
    EXPECT_EQ(kiv_revocation_check_cert(ep, cert.data(), "pem", 100, &results.revocation), 0u);
    EXPECT_EQ(results.revocation.revoke_info, 1u);
    EXPECT_EQ(results.revocation.revoke_status, 0u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ);
    // Four header words here, with no flags: 116 is 16 + 100 and 108 is 8 less. The third word is
    // 2 for pem.
    EXPECT_EQ(served[0].payload, concat({be_words({2, 116, 2, 108}), cert}));
    expect_reply_released();
}

TEST_F(SyncTest, RemoteVerifySendsTheRemoteRequestUnderItsOwnOpcode) {
    kiv_remote_names names;
    std::memset(&names, 'X', sizeof names);  // bytes after a NUL never travel
    // Three bytes, so the NUL is copied too. The field then holds ab, the NUL and 61 X bytes,
    // which must reach the service as zeros.
    std::memcpy(names.remote_name_1, "ab", 3);
    const kiv_remote_names before = names;
    const Bytes detail = detail_of(9);
    on_request = [&](const mts_standin_request &req) { reply(req, reply_of({9}, detail)); };

    EXPECT_EQ(kiv_verify_cert_remote(ep, cert.data(), "DER", 100, 1, 4, &names, &results.verify), 9u);
    EXPECT_EQ(results.verify.verify_status, 9u);
    EXPECT_EQ(Bytes(results.verify.verify_detail, results.verify.verify_detail + 1024), detail);
    EXPECT_EQ(0, std::memcmp(&names, &before, sizeof names));

    Bytes name1(64, 0);
    name1[0] = 'a';
    name1[1] = 'b';
    const Bytes name2(64, 'X');  // a full field travels whole, without terminator
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ_REMOTE);
    EXPECT_EQ(calls("mts_send")[0].opcode, CERT_OPC_APP_REQ_REMOTE);
    // 64 + 64 + 20 + 100 = 248 bytes, yet the length word is 120: it leaves out the names. The
    // arguments 1 and 4 arrive combined as 5.
    EXPECT_EQ(served[0].payload, concat({name1, name2, be_words({3, 120, 1, 5, 112}), cert}));
    expect_reply_released();
}

TEST_F(SyncTest, FailedReleaseOfTheReplyDoesNotChangeTheAnswer) {
    on_request = [](const mts_standin_request &req) { reply(req, reply_of({1, 6})); };
    // The second drop is the release of the reply, after that of the sent message; by then the
    // answer has been taken.
    ASSERT_EQ(mts_standin_inject("mts_drop", 2, -1, EIO), 0);
    EXPECT_EQ(kiv_revocation_check_cert(ep, cert.data(), "DER", 100, &results.revocation), 6u);
    EXPECT_EQ(results.revocation.revoke_status, 6u);
    EXPECT_EQ(calls("mts_drop").size(), 2u);
}

TEST_F(SyncTest, EmptyCertificateIsSentAsABareHeader) {
    on_request = [](const mts_standin_request &req) { reply(req, reply_of({1, 2})); };
    EXPECT_EQ(kiv_revocation_check_cert(ep, nullptr, "DER", 0, &results.revocation), 2u);
    ASSERT_EQ(served.size(), 1u);
    // A null certificate is accepted with length 0. The total is then the 16 header bytes alone,
    // and the last word is again 8 less.
    EXPECT_EQ(served[0].payload, be_words({2, 16, 1, 8}));
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
}  // namespace ostrel::test
