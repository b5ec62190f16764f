// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// In process as on the bus, an endpoint's inbox is bounded: it takes a
// response only to a request it sent and awaits, once; notifications up to
// 4 MiB, the oldest giving way to new ones, counted.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_standin.h"
#include <mts.h>
#include <mts_standin.h>

namespace {

const uint8_t kHostile[8] = {0x6B, 1, 2, 3, 4, 5, 6, 7};

using Inbox = FreshStandin;

// Sends |text| to |addr| and receives its response by token: its payload,
// or "errno E".
std::string exchange(endpoint ep, const uint8_t addr[8], const std::string &text) {
    msg_handle sent, got;
    if (mts_send(ep, addr, 1, text.data(), static_cast<uint32_t>(text.size()), &sent, 0, 0) != 0)
        return "errno " + std::to_string(errno);
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, mts_rr_token_get(&sent), 5);
    mts_drop(ep, &sent);
    if (mts_recv(ep, &got, opts) != 0) return "errno " + std::to_string(errno);
    const std::string out(static_cast<const char *>(mts_payload_get(&got)), mts_payload_size(&got));
    mts_drop(ep, &got);
    return out;
}

// A service that answers each request a thousand times, with its own token
// and with tokens it makes up: only the first answer is asked for.
TEST_F(Inbox, ResponsesNobodyAskedForAreDropped) {
    const auto hostile = [](void *, const mts_standin_request *req) {
        const std::string big(4000, 'x');
        mts_standin_reply(req, "first", 5);
        for (uint32_t i = 1; i < 1000; ++i) {
            mts_standin_request forged = *req;
            forged.token = i % 2 == 0 ? req->token : req->token + i;
            mts_standin_reply(&forged, big.data(), static_cast<uint32_t>(big.size()));
        }
    };
    ASSERT_EQ(mts_standin_attach(kHostile, hostile, nullptr), 0);
    for (int call = 0; call < 200; ++call) {
        ASSERT_EQ(exchange(ep, kHostile, "q"), "first") << call;
        ASSERT_EQ(mts_standin_pending(ep), 0u) << call;
    }
    EXPECT_EQ(mts_standin_live_messages(), 0u);
    // The harness may still put any message into an inbox.
    ASSERT_EQ(mts_standin_deliver(ep, 1, 1, 77, "made", 4, 1), 0);
    EXPECT_EQ(mts_standin_pending(ep), 1u);
}

TEST_F(Inbox, PastFourMebibytesTheOldestNotificationsAreDroppedAndCounted) {
    ASSERT_EQ(mts_options_set(ep, 8455, 1), 0);
    constexpr int kSent = 3000;
    for (int i = 0; i < kSent; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%06d", i);
        const std::string note = head + std::string(2000, 'n');
        ASSERT_EQ(mts_standin_notify(8455, note.data(), static_cast<uint32_t>(note.size())), 1) << i;
    }
    const size_t kept = mts_standin_pending(ep);
    EXPECT_LT(kept * 2000, size_t{4} << 20);
    EXPECT_GT(kept, 1000u);
    EXPECT_EQ(mts_standin_notifications_lost(ep), kSent - kept);
    // The newest are kept, in order.
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 0);
    for (size_t i = kSent - kept; i < kSent; ++i) {
        msg_handle m;
        ASSERT_EQ(mts_recv(ep, &m, oldest), 0) << i;
        char head[16];
        std::snprintf(head, sizeof head, "%06zu", i);
        EXPECT_EQ(std::string(static_cast<const char *>(mts_payload_get(&m)), 6), head);
        mts_drop(ep, &m);
    }
    EXPECT_EQ(mts_standin_pending(ep), 0u);
}

}  // namespace
