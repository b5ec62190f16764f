// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Certificate information through the C++ interface: a full get-all over
// the messaging stand-in, the record readers of received messages, and the
// reply codec, with every block released.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel.hpp>

#include "no_memory_sweep.h"
#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

Bytes text(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// One reply entry, its length counted in front.
Bytes entry(uint32_t info_1, uint32_t info_2, std::initializer_list<uint32_t> methods, const Bytes &first_ca_name,
            std::initializer_list<std::string> texts, std::initializer_list<std::string> ca_files) {
    // The entry has five method slots whatever the number of methods, and unused ones stay 0.
    // Callers may pass at most five, since the copy below writes into these 20 bytes.
    Bytes slots = be_words({0, 0, 0, 0, 0});
    size_t j = 0;
    for (uint32_t m : methods) {
        const Bytes w = be_words({m});
        std::copy(w.begin(), w.end(), slots.begin() + static_cast<std::ptrdiff_t>(4 * j++));
    }
    // The order is fixed by the format: info words, file count, slots, method count, name length,
    // then the name. The texts must follow as long, two short and two mid, each present even when
    // empty.
    Bytes body = concat({be_words({info_1, info_2, static_cast<uint32_t>(ca_files.size())}), slots,
                         be_words({static_cast<uint32_t>(methods.size()), static_cast<uint32_t>(first_ca_name.size())}),
                         first_ca_name});
    for (const std::string &t : texts) body = concat({body, text(t)});
    for (const std::string &f : ca_files) body = concat({body, text(f)});
    // The length counts its own four bytes: with no name, no files and five empty texts the body
    // is 45 bytes and the word says 49.
    return concat({be_words({static_cast<uint32_t>(body.size() + 4)}), body});
}

Bytes reply_of(std::initializer_list<Bytes> entries, uint32_t status = 0) {
    Bytes all;
    for (const Bytes &e : entries) all = concat({all, e});
    // The total in the third word includes the 16 header bytes, so a reply without entries says
    // 16.
    return concat({be_words({1, status, static_cast<uint32_t>(16 + all.size()), static_cast<uint32_t>(entries.size())}),
                   all});
}

// The zero in the middle shows whether the name is carried by its length; read as a text it would
// end after four bytes.
const Bytes kRootName = {0x30, 0x06, 0x31, 0x04, 0x00, 0x02, 0x41, 0x42};

Bytes two_records() {
    // The first entry takes 109 bytes (44 of words, 8 of name, 29 of texts, 28 of file names) and
    // the second 56, so the reply is 181 bytes long.
    return reply_of({entry(11, 12, {1, 3}, kRootName, {"long", "device", "", "mid one", "mid two"},
                           {"unused.pem", "intermediate.pem"}),
                     entry(21, 22, {}, {}, {"", "service", "", "", ""}, {})});
}

class CertInfo : public StandinTest {};

TEST_F(CertInfo, GetAllSendsTheRequestAndListsTheRecords) {
    on_request = [](const mts_standin_request &req) { reply(req, two_records()); };
    auto [records, error] = get_all_cert_info(ep);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ);
    EXPECT_EQ(served[0].payload, (Bytes{0, 0, 0, 1, 0, 0, 0, 8}));
    EXPECT_EQ(mts_standin_live_messages(), 0u);

    ASSERT_EQ(records.size(), 2u);
    const cert_info_view first = records[0];
    EXPECT_EQ(first.info_word_1(), 11u);
    EXPECT_EQ(first.info_word_2(), 12u);
    const method_codes methods = first.methods();
    // The range must cover the two counted methods and not the three zero slots behind them.
    EXPECT_EQ(std::vector<uint32_t>(methods.begin(), methods.end()), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(Bytes(first.first_ca_name().begin(), first.first_ca_name().end()), kRootName);
    EXPECT_EQ(first.long_text(), "long");
    EXPECT_EQ(first.short_text_1(), "device");
    EXPECT_EQ(first.short_text_2(), "");
    EXPECT_EQ(first.mid_text_1(), "mid one");
    EXPECT_EQ(first.mid_text_2(), "mid two");
    EXPECT_EQ(first.ca_positions().size(), 2);
    // Positions count from zero, so 1 is the second file name given to entry.
    EXPECT_EQ(first.ca_file(1), "intermediate.pem");

    // Position 0 gives the name stored in the record itself, byte for byte, with its embedded
    // zero.
    auto [der, name_error] = first.get_ca_name_from_cert_info(0);
    ASSERT_FALSE(name_error);
    EXPECT_EQ(Bytes(der.begin(), der.end()), kRootName);

    std::vector<std::string> names;
    for (cert_info_view r : records) names.emplace_back(r.short_text_1());
    EXPECT_EQ(names, (std::vector<std::string>{"device", "service"}));
    EXPECT_TRUE(records[1].methods().empty());
    EXPECT_TRUE(records[1].ca_positions().empty());
}

TEST_F(CertInfo, GetAllErrorsKeepTheirKind) {
    struct Row {
        const char *name;
        // Left empty for the row without an answer, where the call has to run into its timeout.
        std::function<void(const mts_standin_request &)> answer;
        uint32_t result;
        result_kind kind;
    };
    const Row rows[] = {
        {"service status", [](const mts_standin_request &req) { reply(req, reply_of({}, 0x1234)); }, 0x1234,
         result_kind::service},
        {"too many entries", [](const mts_standin_request &req) { reply(req, be_words({1, 0, 16, 17})); },
         CERT_ERR_BAD_DATA, result_kind::library},
        {"entry length off by one",
         [](const mts_standin_request &req) {
             Bytes r = reply_of({entry(1, 2, {}, {}, {"", "", "", "", ""}, {})});
             // Byte 19 is the low byte of the first entry's length, which follows the 16-byte
             // header; 49 becomes 50 while the entry itself is unchanged.
             r[19] = static_cast<uint8_t>(r[19] + 1);
             reply(req, r);
         },
         CERT_ERR_BAD_DATA, result_kind::library},
        {"no payload", reply_without_payload, CERT_RESULT_NONE, result_kind::none},
        {"no answer", nullptr, CERT_ERR_ERRNO(ETIMEDOUT), result_kind::messaging},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        on_request = row.answer;
        auto [records, error] = get_all_cert_info(ep);
        EXPECT_EQ(result_of(error), row.result);
        EXPECT_EQ(kind_of(error), row.kind);
        // An error must come with an empty array, and the response must be released whichever way
        // decoding ended.
        EXPECT_TRUE(records.empty());
        EXPECT_EQ(mts_standin_live_messages(), 0u);
    }
    on_request = [](const mts_standin_request &req) { reply(req, reply_of({}, 0x1234)); };
    // The status is printed as eight hex digits with leading zeros.
    EXPECT_EQ(get_all_cert_info(ep).error.message(), "certificate service status 0x00001234");

    on_request = [](const mts_standin_request &req) { reply(req, reply_of({})); };
    auto none = get_all_cert_info(ep);
    // A reply with no entries is a success, so an empty array alone does not tell a caller that
    // something failed.
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.value.empty());
}

TEST_F(CertInfo, RecordsAreReadFromResponsesAndNotificationsInTheCallbacks) {
    on_request = [](const mts_standin_request &req) { reply(req, two_records()); };
    auto request = create_get_all_cert_info_req();
    ASSERT_TRUE(request.ok());
    ASSERT_TRUE(send_cert_app_req(ep, request.value).ok());
    ASSERT_FALSE(cert_app_register(ep));
    // A header announcing 17 entries, one over the limit of 16, so the second notification fails
    // while the first can be read.
    const Bytes bad = be_words({1, 0, 16, 17});
    ASSERT_EQ(mts_standin_notify(CERT_OPC_NOTIFY_1, two_records().data(), static_cast<uint32_t>(two_records().size())),
              1);
    ASSERT_EQ(mts_standin_notify(CERT_OPC_NOTIFY_4, bad.data(), static_cast<uint32_t>(bad.size())), 1);

    // The outcomes are kept past the loop, and are read after their messages were dropped, so the
    // arrays must hold copies.
    std::vector<outcome<cert_info_array>> read;
    callbacks().on_response = [&](msg_handle *msg) { read.push_back(get_cert_info_from_reply(*msg)); };
    callbacks().on_notification = [&](msg_handle *msg) { read.push_back(get_cert_info_from_notification(*msg)); };
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 0);
    msg_handle msg;
    // The loop ends at the first failing receive, when the queue is empty. Dispatch only calls the
    // handlers; each message is still dropped here.
    while (mts_recv(ep, &msg, oldest) == 0) {
        EXPECT_TRUE(send_cert_dispatch(msg));
        mts_drop(ep, &msg);
    }
    // Results stand in order of arrival: the response, the good notification, then the bad one.
    ASSERT_EQ(read.size(), 3u);
    EXPECT_FALSE(read[0].error);
    EXPECT_EQ(read[0].value.size(), 2u);
    EXPECT_FALSE(read[1].error);
    EXPECT_EQ(read[1].value[1].short_text_1(), "service");
    EXPECT_EQ(read[2].error, errc::bad_data);
    EXPECT_TRUE(read[2].value.empty());
    EXPECT_EQ(callbacks().responses, 1);
    EXPECT_EQ(callbacks().notifications, 2);
}

TEST(Codec, PackAndUnpackRoundTrip) {
    auto decoded = unpack_cert_info_from_reply(two_records());
    ASSERT_FALSE(decoded.error) << decoded.error.message();
    auto [packed, error] = pack_cert_info_to_reply(decoded.value.records());
    ASSERT_FALSE(error) << error.message();
    // Byte equality is possible because unused method slots are 0 in the input and are written as
    // 0 again.
    EXPECT_EQ(Bytes(packed.begin(), packed.end()), two_records());

    auto empty = pack_cert_info_to_reply({});
    ASSERT_FALSE(empty.error);
    // No records still give a full header rather than an empty reply, and that header unpacks
    // without an error.
    EXPECT_EQ(Bytes(empty.value.begin(), empty.value.end()), be_words({1, 0, 16, 0}));
    auto none = unpack_cert_info_from_reply(empty.value);
    EXPECT_FALSE(none.error);
    EXPECT_TRUE(none.value.empty());
}

TEST(Codec, RefusalsAreErrorsWithNothingHandedOver) {
    // One more than the 16 entries a reply can hold. The records are zeroed and valid, so their
    // number is the sole reason to refuse.
    std::vector<kiv_cert_info> records(17);
    for (kiv_cert_info &r : records) std::memset(&r, 0, sizeof r);
    auto too_many = pack_cert_info_to_reply(records);
    EXPECT_EQ(too_many.error, errc::bad_data);
    EXPECT_TRUE(too_many.value.empty());

    records.resize(2);
    // Six exceeds the five slots. The bad record is the second, so the refusal comes after a good
    // one was accepted.
    records[1].revoke_check_methods.count = 6;
    EXPECT_EQ(pack_cert_info_to_reply(records).error, errc::bad_data);

    const Bytes status = be_words({1, 0x77, 16, 0});
    auto refused = unpack_cert_info_from_reply(status);
    EXPECT_EQ(result_of(refused.error), 0x77u);
    EXPECT_EQ(kind_of(refused.error), result_kind::service);

    const Bytes reply = two_records();
    // The view claims 4294967296 bytes over a buffer of 181. That size is one too large for 32
    // bits and would be cut to 0, so it must be refused before the bytes are read.
    EXPECT_EQ(unpack_cert_info_from_reply(byte_view(reply.data(), size_t{1} << 32)).error, errc::bad_data);
}

TEST_F(CertInfo, FailedAllocationsGiveNoMemoryAndLeaveNothing) {
    on_request = [](const mts_standin_request &req) { reply(req, two_records()); };
    const Bytes payload = two_records();
    std::vector<kiv_cert_info> records(2);
    for (kiv_cert_info &r : records) std::memset(&r, 0, sizeof r);
    struct Op {
        const char *name;
        std::function<std::error_code()> run;
    };
    // Each operation is run repeatedly, so its inputs must survive a run. Returning just the error
    // destroys the value at once, which releases the blocks of a run that succeeds.
    const Op ops[] = {
        {"get_all", [&] { return get_all_cert_info(ep).error; }},
        {"unpack_records", [&] { return unpack_cert_info_from_reply(payload).error; }},
        {"pack_records", [&] { return pack_cert_info_to_reply(records).error; }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        expect_no_memory_at_every_allocation([&] { return op.run(); });
    }
    // Checked after the sweep, so a response left behind by a get-all that failed midway would
    // show up here.
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
}  // namespace ostrel::test
