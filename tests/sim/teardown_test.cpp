// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Destroying the simulator while other threads are inside requests to it:
// its handler state must outlive every request in progress.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace ostrel::test {
namespace {

using TeardownTest = SimTest;

constexpr uint32_t kTimedOut = 0x80DB0000u | ETIMEDOUT;
constexpr uint32_t kUnreachable = 0x80DB0000u | EHOSTUNREACH;  // sent after the detach

// Loops get-all on its own endpoint until |stop|; counts answered requests
// and flags any result other than an answer or an unanswered request.
void loop_get_all(const std::atomic<bool> &stop, std::atomic<unsigned> &answered, std::atomic<bool> &odd) {
    const endpoint own = mts_standin_open();
    while (!stop) {
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        const uint32_t rc = kiv_get_all_cert_info(own, &records, &n);
        if (rc == 0) ++answered;
        if (rc != 0 && rc != kTimedOut && rc != kUnreachable) odd = true;
        free(records);
    }
    mts_standin_close(own);
}

TEST_F(TeardownTest, DestroyedWhileFourThreadsLoopGetAll) {
    mts_standin_set_wait_cap_ms(0);  // requests in flight at the detach fail at once
    sim::Options options;
    options.store_dir = store().string();
    options.watch = false;
    for (int round = 0; round < 20; ++round) {
        if (!simulator) simulator = sim::Simulator::start(options, nullptr);
        ASSERT_NE(simulator, nullptr);
        std::atomic<bool> stop{false}, odd{false};
        std::atomic<unsigned> answered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(loop_get_all, std::cref(stop), std::ref(answered), std::ref(odd));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered < 8 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        simulator.reset();  // while the threads are in requests
        const unsigned at_detach = answered;
        EXPECT_GE(at_detach, 8u);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        for (auto &t : threads) t.join();
        EXPECT_FALSE(odd);
        EXPECT_LE(answered - at_detach, 4u);  // answers already on their way back, one a thread
        EXPECT_EQ(mts_standin_live_messages(), 0u);
    }
}

}  // namespace
}  // namespace ostrel::test
