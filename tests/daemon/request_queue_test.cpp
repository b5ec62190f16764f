// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The queue of requests that wait for a worker: peers served in turn, each
// in its own order, and the bounds of what may wait.
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "request_queue.h"

namespace ostrel::simd {
namespace {

Job job(pid_t peer, uint32_t ref, size_t len = 0) { return Job{ref, 8438, peer, std::vector<uint8_t>(len), true}; }

// The peers of the next |n| requests, popped.
std::vector<std::pair<pid_t, uint32_t>> take(RequestQueue &q, size_t n) {
    std::vector<std::pair<pid_t, uint32_t>> out;
    for (; n > 0 && !q.empty(); --n) {
        out.emplace_back(q.front().peer, q.front().ref);
        q.pop();
    }
    return out;
}

TEST(RequestQueue, AGreedyPeerDelaysANewcomerByOneRequestAtMost) {
    RequestQueue q;
    for (uint32_t i = 1; i <= 1000; ++i) ASSERT_EQ(RequestQueue::Refusal::none, q.push(job(100, i)));
    ASSERT_EQ(RequestQueue::Refusal::none, q.push(job(200, 5001)));  // a normal client's one request
    EXPECT_EQ(take(q, 3), (std::vector<std::pair<pid_t, uint32_t>>{{100, 1}, {200, 5001}, {100, 2}}));

    // Peers that come later join the round behind those that wait.
    ASSERT_EQ(RequestQueue::Refusal::none, q.push(job(300, 7001)));
    ASSERT_EQ(RequestQueue::Refusal::none, q.push(job(300, 7002)));
    ASSERT_EQ(RequestQueue::Refusal::none, q.push(job(400, 8001)));
    EXPECT_EQ(take(q, 6), (std::vector<std::pair<pid_t, uint32_t>>{
                              {100, 3}, {300, 7001}, {400, 8001}, {100, 4}, {300, 7002}, {100, 5}}));
    // A peer that passes its turn (no worker may take its request now)
    // keeps its request and goes to the back of the round.
    EXPECT_EQ(q.front().peer, 100);
    q.pass();
    EXPECT_EQ(q.peers(), 1u);
    EXPECT_EQ(q.front().ref, 6u);
    // The greedy peer's own requests keep their order.
    const auto rest = take(q, 2000);
    ASSERT_EQ(rest.size(), 995u);
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], (std::pair<pid_t, uint32_t>{100, 6 + i}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
}

TEST(RequestQueue, WhatWaitsIsBoundedPerPeerAndInAllWithRoomKeptForModestPeers) {
    // Sizes in whole requests: each costs one unit.
    const size_t unit = RequestQueue::kJobOverhead + 1000;
    QueueLimits limits;
    limits.total = 10 * unit;
    limits.per_peer = 4 * unit;
    limits.reserve = 4 * unit;
    limits.modest = 1 * unit;
    RequestQueue q(limits);
    uint32_t ref = 1;
    const auto push = [&](pid_t peer) { return q.push(job(peer, ref++, 1000)); };
    using R = RequestQueue::Refusal;

    for (int i = 0; i < 4; ++i) ASSERT_EQ(push(1), R::none);
    EXPECT_EQ(push(1), R::peer_full);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(push(2), R::none);
    EXPECT_EQ(push(2), R::queue_full) << "into the reserve while holding more than a modest share";
    EXPECT_EQ(q.bytes(), 6 * unit);
    for (pid_t newcomer = 3; newcomer <= 6; ++newcomer) EXPECT_EQ(push(newcomer), R::none) << newcomer;
    EXPECT_EQ(push(7), R::queue_full) << "past the whole";
    EXPECT_EQ(q.bytes(), limits.total);
    EXPECT_EQ(q.size(), 10u);

    q.pop();  // peer 1's first: a unit of room again
    EXPECT_EQ(q.bytes_of(1), 3 * unit);
    EXPECT_EQ(push(1), R::queue_full) << "peer 1 still holds more than a modest share";
    EXPECT_EQ(push(7), R::none);
    const std::vector<Job> all = q.take_all();
    EXPECT_EQ(all.size(), 10u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(push(1), R::none);
}

// Whatever the peers push and the workers take, no bound is ever passed, the
// books add up, and each peer's requests come out in the order they went in.
TEST(RequestQueue, BoundsAndOrderHoldUnderAnyMixOfPushesAndPops) {
    QueueLimits limits;
    limits.total = 1u << 20;
    limits.per_peer = 256u << 10;
    limits.reserve = 256u << 10;
    limits.modest = 32u << 10;
    RequestQueue q(limits);
    std::mt19937 random(7);
    std::map<pid_t, uint32_t> last_out;
    uint32_t ref = 1;
    for (int step = 0; step < 20000; ++step) {
        if (random() % 3 != 0) {
            (void)q.push(job(static_cast<pid_t>(random() % 12), ref++, random() % 65536));
        } else if (!q.empty()) {
            const Job &j = q.front();
            EXPECT_GT(j.ref, last_out[j.peer]);
            last_out[j.peer] = j.ref;
            q.pop();
        }
        ASSERT_LE(q.bytes(), limits.total);
        size_t sum = 0;
        for (pid_t p = 0; p < 12; ++p) {
            ASSERT_LE(q.bytes_of(p), limits.per_peer);
            sum += q.bytes_of(p);
        }
        ASSERT_EQ(sum, q.bytes());
    }
}

}  // namespace
}  // namespace ostrel::simd
