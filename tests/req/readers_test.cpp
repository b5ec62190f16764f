// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The verification and revocation check reply readers: on messages handed
// to them directly, and from the response callback on the asynchronous road.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// Checks the two functions that copy a verification or revocation result out of a received
// message. Each test gets a message into msg, calls a reader on it and compares the result block,
// prefilled with 0x5A, with the expected words or with a copy taken beforehand. The direct tests
// deliver the message through receive(); the last two send a request, receive its answer by token
// and let the dispatcher's callback call the reader. A reader leaves the message live, so the test
// drops msg itself at its end.
class ReaderTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        std::memset(&verify, 0x5A, sizeof verify);
        std::memset(&revocation, 0x5A, sizeof revocation);
        // Copying with memcpy carries padding bytes along, so the untouched checks can compare
        // whole blocks with memcmp.
        std::memcpy(&verify_before, &verify, sizeof verify);
        std::memcpy(&revocation_before, &revocation, sizeof revocation);
    }

    // Delivers a message to the endpoint and takes it into |msg|, as an
    // application's receive loop would.
    void receive(uint32_t opcode, bool is_response, const Bytes &payload, bool has_payload = true) {
        // The size and the payload mark are passed separately, because a payload of zero bytes and
        // no payload at all are different messages.
        ASSERT_EQ(mts_standin_deliver(ep, opcode, is_response, 0, payload.data(),
                                      static_cast<uint32_t>(payload.size()), has_payload),
                  0);
        uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(oldest, 0, 0);
        ASSERT_EQ(mts_recv(ep, &msg, oldest), 0);
    }

    bool verify_untouched() const { return std::memcmp(&verify, &verify_before, sizeof verify) == 0; }
    bool revocation_untouched() const {
        return std::memcmp(&revocation, &revocation_before, sizeof revocation) == 0;
    }

    msg_handle msg;
    kiv_verify_result verify, verify_before;
    kiv_revocation_result revocation, revocation_before;
};

// Since 31 is odd, 256 successive bytes all differ (5, 36, 67 and so on), so a read from a
// slightly wrong offset shows up.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 5);
    return b;
}

TEST_F(ReaderTest, VerificationReaderTakesStatusAndDetailFromOffsetTwelve) {
    Bytes payload = pattern(1040);
    // The status replaces pattern bytes 12 to 15, and bytes 16 to 1039 stay as the detail: 12 + 4
    // + 1024 = 1040, the smallest payload this reader takes. The four status bytes differ, so a
    // wrong byte order would fail.
    std::memcpy(payload.data() + 12, be_words({0x01020304}).data(), 4);
    // Opcode and response mark play no part in reading.
    receive(4242, false, payload);
    EXPECT_EQ(kiv_get_verify_cert_from_reply(&msg, &verify), 0x01020304u);
    EXPECT_EQ(verify.verify_status, 0x01020304u);
    EXPECT_EQ(0, std::memcmp(verify.verify_detail, payload.data() + 16, 1024));
    // The message stays the caller's.
    EXPECT_EQ(calls("mts_drop").size(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    EXPECT_EQ(mts_drop(ep, &msg), 0);
}

TEST_F(ReaderTest, RevocationReaderTakesTheWordsAtTwelveAndSixteen) {
    // 12 + 4 + 4 = 20 bytes, exactly the part read. The reader returns the second word, not the
    // first.
    Bytes payload = concat({pattern(12), be_words({0xFFFFFFFE, 0x80000001})});
    receive(CERT_OPC_APP_REQ, true, payload);
    EXPECT_EQ(kiv_get_revocation_check_cert_from_reply(&msg, &revocation), 0x80000001u);
    EXPECT_EQ(revocation.revoke_info, 0xFFFFFFFEu);
    EXPECT_EQ(revocation.revoke_status, 0x80000001u);
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    mts_drop(ep, &msg);
}

// A payload shorter than the part a reader takes is refused like a missing
// one; a longer one is read up to that part.
struct SizeCase {
    size_t size;
    bool has_payload;
    // The verification reader needs 1040 bytes and the revocation reader 20, so sizes 20 to 1039
    // satisfy only the second.
    bool verify_reads, revocation_reads;
};

class ReaderSizeTest : public ReaderTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ReaderSizeTest, ReadsOnlyAWholePartInsideThePayload) {
    const SizeCase &c = GetParam();
    Bytes payload(c.size, 0);
    // The word at 16 is the revocation status, but for the verification reader it is the start of
    // the detail, so that reader still returns the 0 at offset 12. The guard is 20 because the
    // copy fills bytes 16 to 19.
    if (c.size >= 20) std::memcpy(payload.data() + 16, be_words({3}).data(), 4);
    receive(CERT_OPC_APP_REQ, true, payload, c.has_payload);

    // Both readers run on the same message: reading does not use it up, and a refusal by the first
    // does not hinder the second.
    EXPECT_EQ(kiv_get_verify_cert_from_reply(&msg, &verify), c.verify_reads ? 0u : CERT_RESULT_NONE);
    EXPECT_EQ(verify_untouched(), !c.verify_reads);
    EXPECT_EQ(kiv_get_revocation_check_cert_from_reply(&msg, &revocation), c.revocation_reads ? 3u : CERT_RESULT_NONE);
    EXPECT_EQ(revocation_untouched(), !c.revocation_reads);
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    mts_drop(ep, &msg);
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderSizeTest,
                         ::testing::Values(SizeCase{0, false, false, false},  // no payload at all
                                           SizeCase{0, true, false, false}, SizeCase{12, true, false, false},
                                           SizeCase{16, true, false, false}, SizeCase{19, true, false, false},
                                           SizeCase{20, true, false, true}, SizeCase{1039, true, false, true},
                                           SizeCase{1040, true, true, true}, SizeCase{4096, true, true, true}),
                         [](const auto &row) {
                             // Test names must be unique, and two rows have size 0, so the row
                             // without a payload gets its own name.
                             return (row.param.has_payload ? "size_" + std::to_string(row.param.size)
                                                            : std::string("no_payload"));
                         });

// The asynchronous road: build, send, free; the application's receive loop
// hands the response to the dispatcher, whose response callback reads it.
TEST_F(ReaderTest, ReaderInTheResponseCallbackReadsAnAsynchronousResponse) {
    const Bytes detail = pattern(1024);
    on_request = [&](const mts_standin_request &req) {
        reply(req, concat({Bytes(12, 0), be_words({11}), detail}));
    };
    const kiv_remote_names names = {};
    uint8_t *req = nullptr;
    uint32_t req_len = 0;
    ASSERT_EQ(create_kiv_verify_cert_req_remote("c", "DER", 1, 0, &req, &req_len, 0, &names), 0u);
    uint32_t token = 0;
    ASSERT_EQ(kiv_send_cert_app_req_remote(ep, req, req_len, &token), 0u);
    // The builder allocates the request and the caller frees it, which may happen right after the
    // send, before the response is received.
    std::free(req);

    uint8_t by_token[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(by_token, token, 0);
    ASSERT_EQ(mts_recv(ep, &msg, by_token), 0);
    uint32_t seen_status = 0;
    msg_handle *seen = nullptr;
    callbacks().on_response = [&](msg_handle *m) {
        seen = m;
        seen_status = kiv_get_verify_cert_from_reply(m, &verify);
    };
    // The callback has run by the time this returns. The 0 is the dispatcher's own result; the
    // status 11 reaches the test only through the callback.
    EXPECT_EQ(kiv_send_cert_dispatch(&msg), 0);
    EXPECT_EQ(seen, &msg);
    EXPECT_EQ(seen_status, 11u);
    EXPECT_EQ(verify.verify_status, 11u);
    EXPECT_EQ(Bytes(verify.verify_detail, verify.verify_detail + 1024), detail);
    // Neither the dispatcher nor the reader released it; the application does.
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    EXPECT_EQ(mts_drop(ep, &msg), 0);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(ReaderTest, RevocationReaderInTheResponseCallback) {
    on_request = [](const mts_standin_request &req) { reply(req, concat({Bytes(12, 0), be_words({4, 1})})); };
    uint8_t *req = nullptr;
    uint32_t req_len = 0;
    ASSERT_EQ(create_kiv_revocation_check_cert_req("c", "pem", 1, &req, &req_len), 0u);
    uint32_t token = 0;
    ASSERT_EQ(kiv_send_cert_app_req(ep, req, req_len, &token), 0u);
    std::free(req);

    uint8_t by_token[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(by_token, token, 0);
    ASSERT_EQ(mts_recv(ep, &msg, by_token), 0);
    uint32_t seen_status = 0;
    // No handle is captured here, because the fixture keeps the one passed to the callback in
    // last_response.
    callbacks().on_response = [&](msg_handle *m) { seen_status = kiv_get_revocation_check_cert_from_reply(m, &revocation); };
    EXPECT_EQ(kiv_send_cert_dispatch(&msg), 0);
    EXPECT_EQ(callbacks().last_response, &msg);
    EXPECT_EQ(seen_status, 1u);
    EXPECT_EQ(revocation.revoke_info, 4u);
    EXPECT_EQ(revocation.revoke_status, 1u);
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    mts_drop(ep, &msg);
}

}  // namespace
}  // namespace ostrel::test
