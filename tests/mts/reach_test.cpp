// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// In process, a request to an address that nothing serves fails at once, and
// a response that comes after its waiter gave up is dropped, never handed to
// the application's dispatch.
#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/callbacks.h"
#include "fresh_standin.h"
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel/wire/service.h>

namespace {

const uint8_t kNobody[8] = {0x7E, 1, 2, 3, 4, 5, 6, 7};
const uint8_t *const kService = ostrel::wire::kServiceAddress.bytes;

using Reach = FreshStandin;

TEST_F(Reach, ARequestNothingServesFailsAtOnceWithEhostunreach) {
    // No wait cap: before, each of these waited the exchange's full 10 s.
    kiv_verify_result result;
    EXPECT_EQ(kiv_verify_cert(ep, "x", "PEM", 1, 0, &result), CERT_ERR_ERRNO(EHOSTUNREACH));
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "g"), CERT_ERR_ERRNO(EHOSTUNREACH));

    // The sender's side as on the bus: the send succeeds, the response's
    // receive fails, and so does a receive of the oldest message.
    for (bool by_token : {true, false}) {
        msg_handle sent, got;
        ASSERT_EQ(mts_send(ep, kNobody, 1, "q", 1, &sent, 0, 0), 0);
        const uint32_t token = mts_rr_token_get(&sent);
        ASSERT_EQ(mts_drop(ep, &sent), 0);
        EXPECT_EQ(mts_standin_pending(ep), 1u);
        uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(opts, by_token ? token : 0, 30);
        EXPECT_EQ(mts_recv(ep, &got, opts), -1);
        EXPECT_EQ(errno, EHOSTUNREACH);
        EXPECT_EQ(mts_standin_pending(ep), 0u);
    }
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// A service that keeps each request to answer it later.
struct Late {
    std::vector<mts_standin_request> held;
    static void keep(void *ctx, const mts_standin_request *req) {
        auto *self = static_cast<Late *>(ctx);
        mts_standin_request copy = *req;
        copy.payload = nullptr;
        copy.payload_len = 0;
        self->held.push_back(copy);
    }
};

TEST_F(Reach, AResponseWhoseWaiterGaveUpIsDropped) {
    Late late;
    ASSERT_EQ(mts_standin_attach(kService, Late::keep, &late), 0);
    mts_standin_set_wait_cap_ms(0);
    kiv_verify_result result;
    EXPECT_EQ(kiv_verify_cert(ep, "x", "PEM", 1, 0, &result), CERT_ERR_ERRNO(ETIMEDOUT));
    ASSERT_EQ(late.held.size(), 1u);

    // An asynchronous request's response still arrives; the late one not.
    msg_handle sent;
    ASSERT_EQ(mts_send(ep, kService, CERT_OPC_APP_REQ, "y", 1, &sent, 0, 0), 0);
    ASSERT_EQ(mts_drop(ep, &sent), 0);
    ASSERT_EQ(late.held.size(), 2u);
    const uint8_t answer[4] = {0, 0, 0, 0};
    EXPECT_EQ(mts_standin_reply(&late.held[0], answer, sizeof answer), 0);
    EXPECT_EQ(mts_standin_reply(&late.held[1], answer, sizeof answer), 0);
    EXPECT_EQ(mts_standin_pending(ep), 1u);

    ostrel::test::callbacks() = {};
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 0);
    msg_handle got;
    ASSERT_EQ(mts_recv(ep, &got, oldest), 0);
    EXPECT_EQ(mts_rr_token_get(&got), late.held[1].token);
    kiv_send_cert_dispatch(&got);
    EXPECT_EQ(ostrel::test::callbacks().responses, 1);
    EXPECT_EQ(mts_drop(ep, &got), 0);
    EXPECT_EQ(mts_recv(ep, &got, oldest), -1);  // nothing else: the late answer went
    EXPECT_EQ(errno, ETIMEDOUT);

    // A receive that only looks (wait 0) gives nothing up.
    ASSERT_EQ(mts_send(ep, kService, CERT_OPC_APP_REQ, "z", 1, &sent, 0, 0), 0);
    const uint32_t token = mts_rr_token_get(&sent);
    ASSERT_EQ(mts_drop(ep, &sent), 0);
    uint8_t look[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(look, token, 0);
    EXPECT_EQ(mts_recv(ep, &got, look), -1);
    EXPECT_EQ(mts_standin_reply(&late.held[2], answer, sizeof answer), 0);
    ASSERT_EQ(mts_recv(ep, &got, look), 0);
    EXPECT_EQ(mts_drop(ep, &got), 0);
    EXPECT_EQ(mts_standin_detach(kService), 0);
}

}  // namespace
