// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's receive block helper: its bytes, what mts_recv takes with
// it, and that it is the block the library's own exchange sends.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "fresh_standin.h"
#include <mts_standin.h>
#include <ostrel.h>

namespace {

// The receive block seen as ten 32-bit words, so tests can compare it with plain arrays.
struct Block {
    uint32_t words[MTS_STANDIN_RECV_OPTS_SIZE / 4];
};
static_assert(sizeof(Block) == 40);

Block block_of(uint32_t token, uint32_t wait_seconds) {
    Block b;
    // The fill is nonzero, so a word the helper forgot would show up where the tests expect zeros.
    std::memset(&b, 0xA5, sizeof b);  // every byte is written
    mts_standin_recv_opts(&b, token, wait_seconds);
    return b;
}

class RecvOpts : public FreshStandin {};

TEST(RecvOptsBlock, HoldsMatchWaitAndTokenAndZerosElsewhere) {
    // The token's four bytes all differ, so a swapped byte order would show. A nonzero token sets
    // word 0 to 1, the wait goes to word 2 and the token to word 3.
    const Block by_token = block_of(0x01020304, 10);
    const uint32_t expected[10] = {1, 0, 10, 0x01020304, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(by_token.words, expected, sizeof expected), 0);

    // Token 0 turns matching off: word 0 becomes 0 and just the wait remains.
    const Block oldest = block_of(0, 3);
    const uint32_t oldest_expected[10] = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(oldest.words, oldest_expected, sizeof oldest_expected), 0);
}

TEST_F(RecvOpts, TakesTheResponseWithItsTokenOrTheOldestMessage) {
    ASSERT_EQ(mts_standin_deliver(ep, 1, 0, 0, "n", 1, 1), 0);  // a notification, waiting first
    ASSERT_EQ(mts_standin_deliver(ep, 2, 1, 77, "r", 1, 1), 0);
    // Token 77 must be found behind the older notification, which stays queued for the next
    // receive.
    Block b = block_of(77, 0);
    msg_handle msg;
    ASSERT_EQ(mts_recv(ep, &msg, &b), 0);
    EXPECT_EQ(mts_opc_get(&msg), 2u);
    mts_drop(ep, &msg);
    b = block_of(0, 0);
    ASSERT_EQ(mts_recv(ep, &msg, &b), 0);
    EXPECT_EQ(mts_opc_get(&msg), 1u);
    mts_drop(ep, &msg);
    b = block_of(78, 0);
    EXPECT_EQ(mts_recv(ep, &msg, &b), -1);
}

// The block of the library's exchange: match, 10 seconds, the token.
void no_answer(void *token, const mts_standin_request *req) { *static_cast<uint32_t *>(token) = req->token; }

TEST_F(RecvOpts, IsTheBlockTheLibrarysExchangeSends) {
    const uint8_t service[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
    uint32_t token = 0;
    // Something must be attached here, or the request would fail with EHOSTUNREACH and not time
    // out. The handler never replies and just records the token.
    mts_standin_attach(service, no_answer, &token);
    // The cap ends the wait at once, yet the logged block must still hold the 10 seconds the
    // library asked for.
    mts_standin_set_wait_cap_ms(0);
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "g"), CERT_ERR_ERRNO(ETIMEDOUT));
    ASSERT_NE(token, 0u);
    mts_standin_call recv{};
    for (size_t i = 0; i < mts_standin_log_size(); ++i) {
        mts_standin_call c{};
        ASSERT_EQ(mts_standin_log_get(i, &c), 0);
        // A later receive replaces an earlier one, so the last in the log is compared.
        if (std::strcmp(c.function, "mts_recv") == 0) recv = c;
    }
    ASSERT_STREQ(recv.function, "mts_recv");
    const Block expected = block_of(token, 10);
    EXPECT_EQ(std::memcmp(recv.recv_opts, expected.words, sizeof expected.words), 0);
}

}  // namespace
