// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The asynchronous senders.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

using Sender = uint32_t (*)(endpoint, const void *, uint32_t, uint32_t *);

// Both senders share one signature, so a case is a function pointer with the opcode that both the
// request and its response must carry.
struct SenderCase {
    const char *name;
    Sender send;
    uint32_t opcode;
};

class SenderTest : public StandinTest, public ::testing::WithParamInterface<SenderCase> {
protected:
    const Bytes request = {0, 0, 0, 1, 0, 0, 0, 8};
    // Starts as a nonzero marker, so the tests can tell three outcomes apart: untouched
    // (0xDEADBEEF), stored as zero, and stored from a real send.
    uint32_t token = 0xDEADBEEF;
    uint32_t send() { return GetParam().send(ep, request.data(), static_cast<uint32_t>(request.size()), &token); }
};

TEST_P(SenderTest, SendsUnderItsOpcodeAndHandsBackTheToken) {
    on_request = [](const mts_standin_request &req) { reply(req, {42}); };
    ASSERT_EQ(send(), 0u);
    auto sends = calls("mts_send");
    ASSERT_EQ(sends.size(), 1u);
    const uint8_t fe[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(sends[0].dest, fe, 8));
    EXPECT_EQ(sends[0].opcode, GetParam().opcode);
    EXPECT_EQ(Bytes(sends[0].payload, sends[0].payload + sends[0].payload_len), request);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(token, served[0].token);
    EXPECT_NE(token, 0u);
    // The sent message is released; nothing is received.
    auto drops = calls("mts_drop");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].msg, sends[0].msg);
    EXPECT_EQ(calls("mts_recv").size(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);

    // The response waits for the application's own receive loop.
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    // Wait 0 makes this receive a mere look, so it succeeds because the response is already
    // queued.
    mts_standin_recv_opts(opts, token, 0);
    msg_handle response;
    ASSERT_EQ(mts_recv(ep, &response, opts), 0);
    EXPECT_EQ(mts_opc_get(&response), GetParam().opcode);
    mts_drop(ep, &response);
}

TEST_P(SenderTest, FailedSendLeavesTheTokenUntouched) {
    // Errno 4097 is 0x1001, but the expected code ends in 0001: the 0x1000 bit must not reach the
    // result. A failed send returns before a token is read or a message dropped.
    mts_standin_inject("mts_send", 1, -1, 4097);
    EXPECT_EQ(send(), 0x80DB0001u);
    EXPECT_EQ(token, 0xDEADBEEFu);
    EXPECT_EQ(calls("mts_rr_token_get").size(), 0u);
    EXPECT_EQ(calls("mts_drop").size(), 0u);
}

TEST_P(SenderTest, ZeroTokenIsStoredAndReported) {
    // A zero token is an error with errno 0, hence 0x80DB0000. It is still written over the
    // marker, and the sender returns before its drop.
    mts_standin_inject("mts_rr_token_get", 1, 0, 0);
    EXPECT_EQ(send(), 0x80DB0000u);
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(calls("mts_drop").size(), 0u);
}

TEST_P(SenderTest, FailedDropKeepsTheStoredToken) {
    // The token is stored before the drop, so the caller can still receive the response although
    // the call reports an error.
    mts_standin_inject("mts_drop", 1, -1, EINVAL);
    EXPECT_EQ(send(), CERT_ERR_ERRNO(EINVAL));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(token, served[0].token);
}

TEST_P(SenderTest, OtherNegativeResultsAreSuccess) {
    // Just -1 counts as failure. A result of -2 passes as success even with errno set to EIO.
    mts_standin_inject("mts_send", 1, -2, EIO);
    mts_standin_inject("mts_drop", 1, -2, EIO);
    EXPECT_EQ(send(), 0u);
    EXPECT_NE(token, 0xDEADBEEFu);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, SenderTest,
                         ::testing::Values(SenderCase{"app_req", kiv_send_cert_app_req, 8438},
                                           SenderCase{"app_req_remote", kiv_send_cert_app_req_remote, 7946}),
                         [](const auto &row) { return std::string(row.param.name); });

}  // namespace
}  // namespace ostrel::test
