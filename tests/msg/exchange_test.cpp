// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The synchronous exchange with the certificate service.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "msg/exchange.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

class ExchangeTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // Both handles start with the same byte pattern, so comparing them after a failed exchange
        // shows whether anything was written to reply_msg.
        std::memset(&reply_msg, 0xAB, sizeof reply_msg);
        std::memset(&untouched, 0xAB, sizeof untouched);
    }
    msg_handle reply_msg;
    msg_handle untouched;
    const Bytes request = {1, 2, 3, 4, 5};

    uint32_t exchange(uint32_t opcode = CERT_OPC_APP_REQ) {
        return kiv_send_cert_req_and_recv(ep, request.data(), static_cast<uint32_t>(request.size()), &reply_msg,
                                          opcode);
    }
};

TEST_F(ExchangeTest, SendsToTheServiceAndReceivesTheResponseByToken) {
    on_request = [](const mts_standin_request &req) { reply(req, {9, 8, 7}); };
    ASSERT_EQ(exchange(), 0u);

    auto sends = calls("mts_send");
    ASSERT_EQ(sends.size(), 1u);
    // The service's address is eight bytes, 0xFE followed by seven zeros.
    const uint8_t fe[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(sends[0].dest, fe, 8));
    EXPECT_EQ(sends[0].ep, ep);
    EXPECT_EQ(sends[0].opcode, CERT_OPC_APP_REQ);
    EXPECT_EQ(Bytes(sends[0].payload, sends[0].payload + sends[0].payload_len), request);
    EXPECT_EQ(sends[0].flags, 0u);
    EXPECT_EQ(sends[0].reserved, 0u);
    ASSERT_EQ(served.size(), 1u);

    // The sent message is released before the receive, and the block asks
    // for the token of that message.
    auto all = calls();
    std::vector<std::string> order;
    for (const auto &c : all) order.emplace_back(c.function);
    EXPECT_EQ(order, (std::vector<std::string>{"mts_send", "mts_rr_token_get", "mts_drop", "mts_recv"}));
    // Handles are compared by address: the token is read from, and the drop applied to, the very
    // message that was sent, while the receive fills the caller's handle.
    EXPECT_EQ(all[1].msg, sends[0].msg);
    EXPECT_EQ(all[2].msg, sends[0].msg);
    EXPECT_EQ(all[3].msg, &reply_msg);

    // The receive options are compared as ten 32-bit words. Word 3 must be the token of the
    // request just served; the other nine are fixed.
    uint32_t words[10];
    std::memcpy(words, all[3].recv_opts, sizeof words);
    const uint32_t expected[10] = {1, 0, 10, served[0].token, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(words, expected, sizeof words));

    // The reply is the caller's to read and release.
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    ASSERT_NE(mts_payload_get(&reply_msg), nullptr);
    EXPECT_EQ(mts_payload_size(&reply_msg), 3u);
    EXPECT_TRUE(mts_is_response(&reply_msg));
    EXPECT_EQ(mts_drop(ep, &reply_msg), 0);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(ExchangeTest, CarriesEachOpcode) {
    on_request = [](const mts_standin_request &req) { reply(req, {}); };
    for (uint32_t opcode : {CERT_OPC_APP_REQ, CERT_OPC_APP_REQ_REMOTE, CERT_OPC_LDAP_GROUP_IN_USE}) {
        ASSERT_EQ(exchange(opcode), 0u);
        EXPECT_EQ(served.back().opcode, opcode);
        EXPECT_EQ(mts_opc_get(&reply_msg), opcode);
        // The same handle is reused for the next opcode, so each reply is released before the loop
        // goes on.
        mts_drop(ep, &reply_msg);
    }
}

TEST_F(ExchangeTest, NullPayloadAndZeroLengthReachTheMessagingLayerUntested) {
    on_request = [](const mts_standin_request &req) { reply(req, {}); };
    // The exchange passes pointer and length on unchecked: null with length 0 succeeds, and null
    // with length 5 is still logged as a send before it fails.
    ASSERT_EQ(kiv_send_cert_req_and_recv(ep, nullptr, 0, &reply_msg, CERT_OPC_APP_REQ), 0u);
    mts_drop(ep, &reply_msg);
    // The stand-in refuses a null payload with a length: its errno comes back.
    EXPECT_EQ(kiv_send_cert_req_and_recv(ep, nullptr, 5, &reply_msg, CERT_OPC_APP_REQ), CERT_ERR_ERRNO(EFAULT));
    auto sends = calls("mts_send");
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_TRUE(sends[1].payload_null);
    EXPECT_EQ(sends[1].payload_len, 5u);
}

// One failing call and its outcome. The two counts tell how far the exchange got: a failed drop,
// for instance, is itself counted and no receive follows.
struct ExchangeFault {
    const char *function;
    int err;
    uint32_t expected;
    size_t drops;  // mts_drop calls made by the exchange
    size_t recvs;
};

class ExchangeFaultTest : public ExchangeTest, public ::testing::WithParamInterface<ExchangeFault> {};

TEST_P(ExchangeFaultTest, FailureEndsTheExchangeWithTheErrnoCode) {
    const ExchangeFault &f = GetParam();
    on_request = [](const mts_standin_request &req) { reply(req, {1}); };
    // The first call of the named function returns -1 with errno set to err; the handler stays
    // ready to answer, so the failure comes from the injected call.
    ASSERT_EQ(mts_standin_inject(f.function, 1, -1, f.err), 0);
    EXPECT_EQ(exchange(), f.expected);
    EXPECT_EQ(calls("mts_drop").size(), f.drops);
    EXPECT_EQ(calls("mts_recv").size(), f.recvs);
    // No reply exists: the handle is not filled.
    EXPECT_EQ(0, std::memcmp(&reply_msg, &untouched, sizeof reply_msg));
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, ExchangeFaultTest,
    ::testing::Values(ExchangeFault{"mts_send", 5, 0x80DB0005u, 0, 0},
                      ExchangeFault{"mts_send", 0, 0x80DB0000u, 0, 0},       // errno 0 is still a failure
                      ExchangeFault{"mts_rr_token_get", 4097, 0x80DB0001u, 0, 0},  // bits above 12 dropped
                      ExchangeFault{"mts_drop", 16, 0x80DB0010u, 1, 0},
                      ExchangeFault{"mts_recv", ETIMEDOUT, CERT_ERR_ERRNO(ETIMEDOUT), 1, 1}),
    [](const auto &row) { return std::string(row.param.function) + "_errno" + std::to_string(row.param.err); });

TEST_F(ExchangeTest, OnlyMinusOneIsAFailure) {
    on_request = [](const mts_standin_request &req) { reply(req, {1}); };
    for (const char *fn : {"mts_send", "mts_drop", "mts_recv"}) {
        // Return values of -2 and, further down, 1 count as success even with errno set to EIO:
        // the exchange compares with -1 and does not test the sign.
        ASSERT_EQ(mts_standin_inject(fn, 1, -2, EIO), 0);
        EXPECT_EQ(exchange(), 0u) << fn;
        EXPECT_EQ(mts_drop(ep, &reply_msg), 0) << fn;
    }
    ASSERT_EQ(mts_standin_inject("mts_send", 1, 1, EIO), 0);
    EXPECT_EQ(exchange(), 0u);
    mts_drop(ep, &reply_msg);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(ExchangeTest, MissingResponseFailsInTheReceive) {
    // No handler is set, so nothing answers and the receive times out. No message is left, since
    // the request was dropped before the receive.
    EXPECT_EQ(exchange(), CERT_ERR_ERRNO(ETIMEDOUT));
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
}  // namespace ostrel::test
