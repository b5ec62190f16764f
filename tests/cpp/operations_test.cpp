// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The operations of the C++ interface over the messaging stand-in, with the
// service answering as each case needs: what is sent, what comes back as
// value and as error code, and what is left behind.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel.hpp>

#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// Fills 1024 bytes with a pattern in steps of 13, modulo 256: seed 3 gives 3, 16, 29 and so on.
// Since 13 is odd, the pattern repeats only after 256 bytes, so a detail block copied from a
// slightly wrong offset would not compare equal.
Bytes detail_of(uint8_t seed) {
    Bytes d(1024);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i * 13);
    return d;
}

// A verification or revocation reply: 12 bytes the readers skip, then the
// result words and the detail.
Bytes result_reply(std::initializer_list<uint32_t> words, const Bytes &tail = {}) {
    // The prefix words are far from any expected value, so a reader that starts too early shows
    // up. One word and a 1024-byte tail make a verification reply of 12 + 4 + 1024 = 1040 bytes;
    // two words make a revocation reply of 12 + 8 = 20.
    return concat({be_words({0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC}), be_words(words), tail});
}

// Takes the response with |token| waiting at |ep| (0: the oldest message)
// without waiting.
bool receive(endpoint ep, msg_handle *msg, uint32_t token = 0) {
    // The token and a zero wait go into the options, so a missing message makes this return false
    // at once.
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, 0);
    return mts_recv(ep, msg, opts) == 0;
}

class Operations : public StandinTest {
protected:
    // The length of 100 is the base of the numbers in the expected headers: 100 + 20 = 120 for a
    // verification request and 100 + 16 = 116 for a revocation request.
    const Bytes cert = cert_of(100);
};

// ---- Verification and revocation ----------------------------------------

TEST_F(Operations, VerifySendsTheRequestAndReturnsTheServiceAnswer) {
    const Bytes detail = detail_of(3);
    // The handler answers while verify_cert is still running, so it has to be in place before the
    // call. It captures detail by reference, which lives until the end of the test.
    on_request = [&](const mts_standin_request &req) { reply(req, result_reply({7}, detail)); };
    auto [answer, error] = verify_cert(ep, cert, "DER", 0x10);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(answer.verify_status(), 7u);
    EXPECT_EQ(Bytes(answer.verify_detail().begin(), answer.verify_detail().end()), detail);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ);
    // The header words are the request code 3, the total length 20 + 100 = 120, 1 for DER, the
    // argument 0x10, and the length that follows the first two words, 120 - 8 = 112.
    EXPECT_EQ(served[0].payload, concat({be_words({3, 120, 1, 0x10, 112}), cert}));
    // A synchronous operation has to release both its request and its response before it returns.
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(Operations, AServiceStatusEqualToALibraryCodeStaysTheServiceStatus) {
    // The C result alone cannot tell these apart; the written result block
    // can.
    for (uint32_t status : {CERT_ERR_BAD_FORMAT, CERT_ERR_NO_MEMORY, CERT_RESULT_NONE, 0x80DB0005u}) {
        SCOPED_TRACE(status);
        // The handler is replaced on each turn, and again for the revocation half, because the two
        // replies differ in layout.
        on_request = [&](const mts_standin_request &req) {
            reply(req, result_reply({status}, Bytes(1024, 1)));
        };
        auto verified = verify_cert(ep, cert, "PEM");
        EXPECT_FALSE(verified.error) << verified.error.message();
        EXPECT_EQ(verified.value.verify_status(), status);

        // A revocation reply carries the info word first and the status second, so 9 has to come
        // back as revoke_info().
        on_request = [&](const mts_standin_request &req) { reply(req, result_reply({9, status})); };
        auto checked = revocation_check_cert(ep, cert, "pem");
        EXPECT_FALSE(checked.error) << checked.error.message();
        EXPECT_EQ(checked.value.revoke_status(), status);
        EXPECT_EQ(checked.value.revoke_info(), 9u);
    }
}

TEST_F(Operations, LibraryFailuresOfTheSynchronousOperationsAreErrors) {
    kiv_remote_names names = *make_remote_names("a", "b");
    using Run = std::function<std::error_code(endpoint, byte_view, const char *)>;
    // Wraps the three operations in one signature, so the same failures run against each. Only the
    // error is kept; the empty value is tested for every operation further down.
    const Run runs[] = {
        [](endpoint e, byte_view c, const char *f) { return verify_cert(e, c, f).error; },
        [&](endpoint e, byte_view c, const char *f) { return verify_cert_remote(e, c, f, 0, 0, names).error; },
        [](endpoint e, byte_view c, const char *f) { return revocation_check_cert(e, c, f).error; },
    };
    for (size_t i = 0; i < std::size(runs); ++i) {
        SCOPED_TRACE(i);
        // The previous turn left its requests and its handler behind. Without this reset, the
        // check below that nothing was served would see the old requests.
        served.clear();
        on_request = nullptr;

        EXPECT_EQ(runs[i](ep, cert, "Der"), errc::bad_format);
        // A certificate too long for a 32-bit request: refused before
        // anything is read, the format name still tested first.
        const byte_view huge(cert.data(), size_t{1} << 32);
        // The view claims 2^32 bytes over a buffer of 100, so the length has to be refused before
        // the data is touched. The shift needs a 64-bit size_t.
        EXPECT_EQ(runs[i](ep, huge, "DER"), errc::no_memory);
        EXPECT_EQ(runs[i](ep, huge, "DEr"), errc::bad_format);
        EXPECT_TRUE(served.empty());

        on_request = reply_without_payload;
        EXPECT_EQ(runs[i](ep, cert, "DER"), errc::none);
        // A revocation reply needs 20 bytes and a verification reply 1040, so 19 falls one short
        // of the smaller.
        on_request = [](const mts_standin_request &req) { reply(req, Bytes(19, 0)); };  // too short for either
        EXPECT_EQ(runs[i](ep, cert, "DER"), errc::none);

        // Makes the send fail with EIO, which is 5; the library code is then 0x80DB0000 + 5 =
        // 0x80DB0005 and also compares equal to std::errc::io_error.
        mts_standin_inject("mts_send", 1, -1, EIO);
        const std::error_code failed = runs[i](ep, cert, "DER");
        EXPECT_EQ(result_of(failed), 0x80DB0005u);
        EXPECT_EQ(failed, std::errc::io_error);
        EXPECT_EQ(mts_standin_live_messages(), 0u);
    }
}

TEST_F(Operations, VerifyRemoteSendsTheNamesUnderItsOwnOpcode) {
    on_request = [](const mts_standin_request &req) { reply(req, result_reply({0}, Bytes(1024, 0))); };
    // The second name fills its 64-byte field completely, which leaves no room for a terminator;
    // the first is short and has to be padded.
    const auto names = make_remote_names("ab", std::string(64, 'z'));
    ASSERT_TRUE(names.has_value());
    auto [answer, error] = verify_cert_remote(ep, cert, "der", 1, 4, *names);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(answer.verify_status(), 0u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_APP_REQ_REMOTE);
    // The expected first field is "ab" followed by 62 zero bytes.
    Bytes name_1(64, 0);
    name_1[0] = 'a';
    name_1[1] = 'b';
    // The two name fields come before the header and are not counted in it: the length word is
    // still 120. The arguments 1 and 4 travel as the single word 5.
    EXPECT_EQ(served[0].payload, concat({name_1, Bytes(64, 'z'), be_words({3, 120, 1, 5, 112}), cert}));
}

TEST(RemoteNames, RefusesNamesTheRequestCannotCarryWhole) {
    const auto full = make_remote_names(std::string(64, 'x'), "");
    ASSERT_TRUE(full.has_value());
    // The field is compared as 64 raw bytes because a full name has no terminator; string
    // functions would read past it.
    EXPECT_EQ(std::memcmp(full->remote_name_1, std::string(64, 'x').data(), 64), 0);
    EXPECT_EQ(full->remote_name_2[0], '\0');
    EXPECT_FALSE(make_remote_names(std::string(65, 'x'), "b").has_value());
    // The limit holds for each name separately, so 65 characters are tested in both places.
    EXPECT_FALSE(make_remote_names("a", std::string(65, 'y')).has_value());
    // The explicit length of 3 keeps the NUL inside the string. In a zero-padded field such a name
    // could not be told from "a", so it is refused.
    EXPECT_FALSE(make_remote_names(std::string("a\0b", 3), "b").has_value());
}

// ---- Builders -------------------------------------------------------------

TEST(Builders, ReturnTheRequestAsAnOwnedBuffer) {
    const Bytes c = cert_of(100);
    auto verify_req = create_verify_cert_req(c, format_der);
    ASSERT_TRUE(verify_req.ok());
    // Without a third argument the fourth header word is 0.
    EXPECT_EQ(Bytes(verify_req.value.begin(), verify_req.value.end()), concat({be_words({3, 120, 1, 0, 112}), c}));

    auto revocation_req = create_revocation_check_cert_req(c, "pem");
    ASSERT_TRUE(revocation_req.ok());
    // The revocation header has four words: code 2, total length 16 + 100 = 116, 2 for PEM, and
    // 116 - 8 = 108.
    EXPECT_EQ(Bytes(revocation_req.value.begin(), revocation_req.value.begin() + 16), be_words({2, 116, 2, 108}));
    EXPECT_EQ(revocation_req.value.size(), 116u);

    // PEM text straight from a string.
    const std::string pem = "-----BEGIN CERTIFICATE-----\n";
    auto pem_req = create_verify_cert_req(pem, format_pem, 2);
    ASSERT_TRUE(pem_req.ok());
    EXPECT_EQ(pem_req.value.size(), pem.size() + 20);
    EXPECT_EQ(std::string(pem_req.value.begin() + 20, pem_req.value.end()), pem);

    // A NUL-terminated text is viewed only when named so: an implicit
    // strlen would cut binary data at its first zero byte.
    static_assert(!std::is_convertible_v<const char *, byte_view>);
    // Together with the assertion above, this pins the constructor as explicit: callers can still
    // build the view, but only by writing its type.
    static_assert(std::is_constructible_v<byte_view, const char *>);
    EXPECT_EQ(create_verify_cert_req(byte_view(pem.c_str()), format_pem).value.size(), pem.size() + 20);
    // The length is given because the second byte is zero. The request then has 20 + 3 = 23 bytes;
    // a view that stopped at the zero would give 21.
    const std::string binary("\x30\x00\x01", 3);
    EXPECT_EQ(create_verify_cert_req(binary, format_der).value.size(), 23u);

    auto remote_req = create_verify_cert_req_remote(c, "PEM", 1, 2, *make_remote_names("n1", "n2"));
    ASSERT_TRUE(remote_req.ok());
    // Two names of 64 bytes, a 20-byte header and the 100-byte certificate add up to 248. The
    // header therefore starts at offset 128.
    EXPECT_EQ(remote_req.value.size(), 248u);
    EXPECT_EQ(Bytes(remote_req.value.begin() + 128, remote_req.value.begin() + 148), be_words({3, 120, 2, 3, 112}));

    // The whole format name has to match, so a trailing space is enough to refuse it.
    auto bad = create_verify_cert_req(c, "PEM ");
    EXPECT_EQ(bad.error, errc::bad_format);
    EXPECT_TRUE(bad.value.empty());
    EXPECT_EQ(create_revocation_check_cert_req(c, "").error, errc::bad_format);
    // A null format name is reported like any unknown one instead of being read.
    EXPECT_EQ(create_verify_cert_req_remote(c, nullptr, 0, 0, *make_remote_names("", "")).error, errc::bad_format);
}

// ---- LDAP group query -------------------------------------------------------

TEST_F(Operations, LdapGroupQueryTellsAnswersFromFailures) {
    // The LDAP answer is one big-endian word without the 12-byte prefix of the other replies.
    on_request = [](const mts_standin_request &req) { reply(req, be_words({1})); };
    auto in_use = is_ldap_server_group_in_use(ep, "group-a");
    EXPECT_FALSE(in_use.error);
    EXPECT_TRUE(in_use.value);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_LDAP_GROUP_IN_USE);
    // The request is the group name with its terminating NUL, so seven letters give eight bytes.
    EXPECT_EQ(served[0].payload, (Bytes{'g', 'r', 'o', 'u', 'p', '-', 'a', 0}));

    on_request = [](const mts_standin_request &req) { reply(req, be_words({0})); };
    // An answer of 0 also gives false, so a caller has to look at the error to tell "not in use"
    // from a failure.
    auto unused = is_ldap_server_group_in_use(ep, "group-b");
    EXPECT_FALSE(unused.error);
    EXPECT_FALSE(unused.value);

    served.clear();
    // A null name counts as a group that is not in use: the result is false without an error, and
    // no request goes out.
    auto no_name = is_ldap_server_group_in_use(ep, nullptr);
    EXPECT_FALSE(no_name.error);
    EXPECT_FALSE(no_name.value);
    EXPECT_TRUE(served.empty());

    // Three bytes cannot hold the answer word, so the reply counts as one without a result even
    // though its last byte is 1.
    on_request = [](const mts_standin_request &req) { reply(req, Bytes{0, 0, 1}); };
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "short").error, errc::none);
    on_request = reply_without_payload;
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "none").error, errc::none);

    on_request = nullptr;  // no answer: the receive times out
    auto timed_out = is_ldap_server_group_in_use(ep, "silent");
    EXPECT_EQ(timed_out.error, std::errc::timed_out);
    EXPECT_EQ(kind_of(timed_out.error), result_kind::messaging);
    EXPECT_FALSE(timed_out.value);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// ---- Asynchronous requests, readers, registration and dispatch -----------

TEST_F(Operations, AsyncVerifyIsDispatchedAndReadInTheResponseCallback) {
    const Bytes detail = detail_of(9);
    on_request = [&](const mts_standin_request &req) { reply(req, result_reply({4}, detail)); };
    auto request = create_verify_cert_req(cert, "DER");
    ASSERT_TRUE(request.ok());
    auto [token, error] = send_cert_app_req(ep, request.value);
    ASSERT_FALSE(error) << error.message();
    EXPECT_NE(token, 0u);
    EXPECT_EQ(served.at(0).token, token);
    EXPECT_EQ(served.at(0).payload, Bytes(request.value.begin(), request.value.end()));

    outcome<verify_result> read;
    // The reader runs inside the dispatch, while the message is still live. The result is kept in
    // read, which outlives the callback.
    callbacks().on_response = [&](msg_handle *msg) { read = get_verify_cert_from_reply(*msg); };
    msg_handle msg;
    ASSERT_TRUE(receive(ep, &msg));
    EXPECT_TRUE(send_cert_dispatch(msg));
    EXPECT_EQ(callbacks().responses, 1);
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.value.verify_status(), 4u);
    EXPECT_EQ(Bytes(read.value.verify_detail().begin(), read.value.verify_detail().end()), detail);
    EXPECT_EQ(mts_standin_live_messages(), 1u);  // the message stays the caller's
    // Neither the dispatch nor the reader releases the message, so it has to be dropped here.
    mts_drop(ep, &msg);
}

TEST_F(Operations, ReadersReportMessagesWithoutTheirPart) {
    ASSERT_EQ(mts_standin_deliver(ep, CERT_OPC_APP_REQ, 1, 5, nullptr, 0, 0), 0);
    // The status word equals CERT_ERR_BAD_INDEX, so the reader has to hand it over as a value and
    // not turn it into an error.
    const Bytes revocation_reply = result_reply({3, 0x40DB0026});
    ASSERT_EQ(mts_standin_deliver(ep, CERT_OPC_APP_REQ, 1, 6, revocation_reply.data(),
                                  static_cast<uint32_t>(revocation_reply.size()), 1),
              0);
    msg_handle empty, revoked;
    // With token 0 the oldest message comes first, so these two calls have to follow the order of
    // the deliveries above.
    ASSERT_TRUE(receive(ep, &empty));
    ASSERT_TRUE(receive(ep, &revoked));

    EXPECT_EQ(get_verify_cert_from_reply(empty).error, errc::none);
    EXPECT_EQ(get_revocation_check_cert_from_reply(empty).error, errc::none);
    EXPECT_EQ(get_verify_cert_from_reply(revoked).error, errc::none);  // 20 bytes, not 1040
    auto [answer, error] = get_revocation_check_cert_from_reply(revoked);
    EXPECT_FALSE(error);
    EXPECT_EQ(answer.revoke_info(), 3u);
    EXPECT_EQ(answer.revoke_status(), CERT_ERR_BAD_INDEX);  // the service's, not a lookup's
    mts_drop(ep, &empty);
    mts_drop(ep, &revoked);
}

TEST_F(Operations, SendersReportMessagingFailures) {
    // The senders treat the request as plain bytes, so the smallest builder serves for both.
    auto request = create_get_all_cert_info_req();
    ASSERT_TRUE(request.ok());

    auto sent = send_cert_app_req_remote(ep, request.value);
    ASSERT_FALSE(sent.error);
    EXPECT_EQ(calls("mts_send").back().opcode, CERT_OPC_APP_REQ_REMOTE);

    mts_standin_inject("mts_send", 1, -1, EAGAIN);
    auto refused = send_cert_app_req(ep, request.value);
    EXPECT_EQ(refused.error, std::errc::resource_unavailable_try_again);
    EXPECT_EQ(refused.value, 0u);

    // The send itself succeeds here and releasing the message fails afterwards. The caller gets
    // the error and no token.
    mts_standin_inject("mts_drop", 1, -1, EPERM);
    auto undropped = send_cert_app_req(ep, request.value);
    EXPECT_EQ(result_of(undropped.error), CERT_ERR_ERRNO(EPERM));
    EXPECT_EQ(undropped.value, 0u);  // a failure holds no value, though the request went out
    // The log counts attempts: the remote send, the one refused with EAGAIN, and the one whose
    // drop failed.
    EXPECT_EQ(calls("mts_send").size(), 3u);

    // As with the synchronous operations, a length of 2^32 is refused before the buffer of 8 bytes
    // is read.
    const byte_view huge(request.value.data(), size_t{1} << 32);
    EXPECT_EQ(send_cert_app_req(ep, huge).error, errc::no_memory);
}

TEST_F(Operations, RegistrationClassificationAndDispatchOfNotifications) {
    // The function returns an error code, so false means that the registration succeeded.
    EXPECT_FALSE(cert_app_register(ep));
    for (uint32_t opcode : {CERT_OPC_NOTIFY_1, CERT_OPC_NOTIFY_2, CERT_OPC_NOTIFY_3, CERT_OPC_NOTIFY_4})
        EXPECT_EQ(mts_standin_option(ep, opcode), CERT_NOTIFY_OPTION);

    // The third of the option calls fails. Registration reports this as errc::none, so the EINVAL
    // does not reach the caller.
    mts_standin_inject("mts_options_set", 3, -1, EINVAL);
    EXPECT_EQ(cert_app_register(ep), errc::none);

    struct Row {
        uint32_t opcode;
        int is_response;
        std::optional<int> type;
        bool dispatched;
        int notifications, responses;
    };
    // The opcode decides first: NOTIFY_3 goes to the notification callback even with the response
    // flag set. An application opcode is dispatched only as a response, and a response to the LDAP
    // query goes to neither callback.
    const Row rows[] = {
        {CERT_OPC_NOTIFY_1, 0, 1, true, 1, 0},        {CERT_OPC_NOTIFY_2, 0, 2, true, 1, 0},
        {CERT_OPC_NOTIFY_3, 1, 3, true, 1, 0},        {CERT_OPC_NOTIFY_4, 0, 4, true, 1, 0},
        {8457, 0, std::nullopt, false, 0, 0},         {CERT_OPC_APP_REQ, 1, std::nullopt, true, 0, 1},
        {CERT_OPC_APP_REQ, 0, std::nullopt, false, 0, 0}, {CERT_OPC_LDAP_GROUP_IN_USE, 1, std::nullopt, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.opcode);
        // Clearing the counters for each row lets the table hold counts for one message instead of
        // running totals.
        callbacks() = {};
        ASSERT_EQ(mts_standin_deliver(ep, row.opcode, row.is_response, 1, "x", 1, 1), 0);
        msg_handle msg;
        ASSERT_TRUE(receive(ep, &msg));
        EXPECT_EQ(get_cert_notify_type(msg), row.type);
        EXPECT_EQ(send_cert_dispatch(msg), row.dispatched);
        EXPECT_EQ(callbacks().notifications, row.notifications);
        EXPECT_EQ(callbacks().responses, row.responses);
        mts_drop(ep, &msg);
    }
}

// ---- What every failed operation holds -----------------------------------

// Whether an operation's value is the empty one, T{}.
bool is_empty(const buffer &b) { return b.empty() && b.data() == nullptr; }
// Besides having no records, an empty array must hold a null pointer, which shows that a failed
// call left no storage in it.
bool is_empty(const cert_info_array &a) { return a.empty() && a.records().data() == nullptr; }
bool is_empty(const c_string &s) { return s.empty(); }
bool is_empty(bool answer) { return !answer; }
bool is_empty(uint32_t token) { return token == 0; }
// Compares all 1024 detail bytes with zero as well as the status, so a partly filled result does
// not pass as empty.
bool is_empty(const verify_result &v) { return Bytes(v.verify_detail().begin(), v.verify_detail().end()) ==
                                               Bytes(1024, 0) && v.verify_status() == 0; }
bool is_empty(const revocation_result &r) { return r.revoke_status() == 0 && r.revoke_info() == 0; }

// Reduces an outcome of any value type to one common type, so that operations returning buffers,
// tokens or records fit in the same table.
struct Failed {
    std::error_code error;
    bool empty;
};

// Picks the is_empty overload for T. The overloads for bool and uint32_t have to be declared above
// this template, because built-in types belong to no namespace in which they could be found later.
template <typename T>
Failed failed(const outcome<T> &o) {
    return {o.error, is_empty(o.value)};
}

TEST_F(Operations, EveryFailedOperationHoldsItsErrorAndTheEmptyValue) {
    // Replies that every reader refuses: too short for a result block, or
    // with more entries than a reply carries.
    const Bytes odd = Bytes(19, 0);
    const Bytes too_many = be_words({1, 0, 16, 17});
    // The byte at index 3 is the low byte of the request code. In a remote request it lies in the
    // first name instead, where "a" is followed by zeros, so that request gets the short reply.
    on_request = [&](const mts_standin_request &req) {
        reply(req, req.payload[3] == CERT_REQ_GET_ALL_CERT_INFO ? too_many : odd);
    };
    const auto names = *make_remote_names("a", "b");
    // Delivers a payload as a message and runs one reader on it. The message is asked for by its
    // token 9, so others waiting at ep do not matter. It is dropped only after the reader has
    // finished, and the returned Failed refers to nothing inside it.
    auto read_message = [&](const Bytes &payload, auto read) {
        EXPECT_EQ(mts_standin_deliver(ep, CERT_OPC_NOTIFY_1, 1, 9, payload.data(),
                                      static_cast<uint32_t>(payload.size()), 1),
                  0);
        msg_handle msg;
        EXPECT_TRUE(receive(ep, &msg, 9));
        const Failed f = read(msg);
        mts_drop(ep, &msg);
        return f;
    };
    // A cleared record has no CA, so even position 0 lies outside its list; the CA name row at the
    // end of the table uses this.
    kiv_cert_info record;
    std::memset(&record, 0, sizeof record);
    const std::vector<kiv_cert_info> seventeen(17, record);
    // Each operation is stored as a function and runs only when the loop reaches its row. Injected
    // failures are set up inside it, directly before the call that should meet them.
    struct Row {
        const char *name;
        std::function<Failed()> run;
        uint32_t result;
    };
    const Row rows[] = {
        {"create_verify_cert_req", [&] { return failed(create_verify_cert_req(cert, "Der")); }, CERT_ERR_BAD_FORMAT},
        {"create_verify_cert_req_remote",
         [&] { return failed(create_verify_cert_req_remote(cert, "Der", 0, 0, names)); }, CERT_ERR_BAD_FORMAT},
        {"create_revocation_check_cert_req", [&] { return failed(create_revocation_check_cert_req(cert, "")); },
         CERT_ERR_BAD_FORMAT},
        {"create_get_all_cert_info_req",
         [] {
             // The object stays in scope while the return expression is evaluated, so the first
             // allocation of the builder is the one that fails.
             alloc::Recording no_memory(alloc::failing(1));
             return failed(create_get_all_cert_info_req());
         },
         CERT_ERR_NO_MEMORY},
        {"verify_cert", [&] { return failed(verify_cert(ep, cert, "DER")); }, CERT_RESULT_NONE},
        {"verify_cert_remote", [&] { return failed(verify_cert_remote(ep, cert, "DER", 0, 0, names)); },
         CERT_RESULT_NONE},
        {"revocation_check_cert", [&] { return failed(revocation_check_cert(ep, cert, "DER")); }, CERT_RESULT_NONE},
        {"get_verify_cert_from_reply",
         [&] { return read_message(odd, [](const msg_handle &m) { return failed(get_verify_cert_from_reply(m)); }); },
         CERT_RESULT_NONE},
        {"get_revocation_check_cert_from_reply",
         [&] {
             return read_message(odd, [](const msg_handle &m) {
                 return failed(get_revocation_check_cert_from_reply(m));
             });
         },
         CERT_RESULT_NONE},
        {"is_ldap_server_group_in_use",
         [&] {
             // The request goes out normally and the receive fails, so the EIO belongs to the
             // second half of the exchange.
             mts_standin_inject("mts_recv", 1, -1, EIO);
             return failed(is_ldap_server_group_in_use(ep, "group"));
         },
         CERT_ERR_ERRNO(EIO)},
        {"get_all_cert_info", [&] { return failed(get_all_cert_info(ep)); }, CERT_ERR_BAD_DATA},
        {"get_cert_info_from_reply",
         [&] {
             return read_message(too_many, [](const msg_handle &m) { return failed(get_cert_info_from_reply(m)); });
         },
         CERT_ERR_BAD_DATA},
        {"get_cert_info_from_notification",
         [&] {
             // The notification reader gets the same payload as the reply reader above and has to
             // refuse it with the same code.
             return read_message(too_many,
                                 [](const msg_handle &m) { return failed(get_cert_info_from_notification(m)); });
         },
         CERT_ERR_BAD_DATA},
        {"pack_cert_info_to_reply", [&] { return failed(pack_cert_info_to_reply(seventeen)); }, CERT_ERR_BAD_DATA},
        {"unpack_cert_info_from_reply", [&] { return failed(unpack_cert_info_from_reply(too_many)); },
         CERT_ERR_BAD_DATA},
        {"send_cert_app_req",
         [&] {
             mts_standin_inject("mts_drop", 1, -1, EPERM);  // after the token was stored
             return failed(send_cert_app_req(ep, cert));
         },
         CERT_ERR_ERRNO(EPERM)},
        {"send_cert_app_req_remote",
         [&] {
             // Here the token call returns 0 with EAGAIN set; the sender takes a zero token for a
             // failure and reports that errno.
             mts_standin_inject("mts_rr_token_get", 1, 0, EAGAIN);
             return failed(send_cert_app_req_remote(ep, cert));
         },
         CERT_ERR_ERRNO(EAGAIN)},
        {"get_cert_store_path",
         [] {
             alloc::Recording no_memory(alloc::failing(1));
             return failed(get_cert_store_path());
         },
         CERT_ERR_NO_MEMORY},
        {"get_ca_name_from_cert_info", [&] { return failed(get_ca_name_from_cert_info(record, 0)); },
         CERT_ERR_BAD_INDEX},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The row's name is already in the trace at this point, so a failure inside the operation
        // or its reader also shows which row it came from.
        const Failed f = row.run();
        EXPECT_EQ(result_of(f.error), row.result) << f.error.message();
        EXPECT_TRUE(f.empty);
    }
}

// ---- Certificate store -------------------------------------------------------

TEST(Store, PathsAreTheLibrarysOwnBuffers) {
    // Comparing the pointers shows that the view refers to the library's own array; equal text
    // alone would also fit a copy.
    EXPECT_EQ(get_cert_store_path_persistent().data(), kiv_cert_store_path_persistent);
    // The leading :: selects the C function, which has the same name as the C++ one in namespace
    // ostrel.
    EXPECT_EQ(get_cert_store_path_persistent(), std::string_view(::get_cert_store_path_persistent()));
    EXPECT_EQ(get_cert_store_path_runtime().data(), kiv_cert_store_path_runtime);
    EXPECT_EQ(get_cert_store_path_runtime().back(), '/');
}

}  // namespace
}  // namespace ostrel::test
