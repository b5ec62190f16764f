// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's answer to the control request sync (ostrel_sim_control.hpp),
// the point that a test waits on instead of a sleep: a thread of its own
// waits until the store's watcher has read every change made before the
// syncs it holds and handed every notification they caused to the bus,
// then answers each sync with where the store stands.  The workers need no
// wait of their own: each reading forks the generation of workers that
// serves it in the watcher's on_read, before the change's notifications go
// out (workers.h), so once a change is announced every worker that takes
// a request has read it.  Syncs asked while a round runs wait for the next
// one, which starts after they came.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <ostrel_sim_control.hpp>
#include <ostrel_sim.hpp>

#include "hub.h"

namespace ostrel::simd {

class Syncs {
public:
    using Clock = std::chrono::steady_clock;
    // The most syncs that wait at once; more are refused with EAGAIN.
    static constexpr size_t kMaxWaiting = 256;

    explicit Syncs(mts_bus::Hub &hub);
    // stop().
    ~Syncs();
    Syncs(const Syncs &) = delete;
    Syncs &operator=(const Syncs &) = delete;

    // The watcher of the store, once it is read; syncs asked before then
    // wait for it.  Set once.
    void serve_from(const sim::StoreWatcher *watcher);
    // Takes sync request |ref| with its longest wait; false when kMaxWaiting
    // wait already.  Never blocks.
    bool ask(uint32_t ref, std::chrono::milliseconds wait);
    // Where the store stands now (zero before it is read), never waiting.
    wire::StoreState state() const;
    // Ends the thread: a round in progress gives up, and every sync still
    // waiting is refused with ESHUTDOWN.  Before the watcher goes.
    void stop();

private:
    struct Asked {
        uint32_t ref;
        Clock::time_point deadline;
    };
    void run();
    void expire(Clock::time_point now);
    void answer(const std::vector<Asked> &round, const std::optional<sim::StorePoint> &point);

    mts_bus::Hub &hub_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    const sim::StoreWatcher *watcher_ = nullptr;
    std::vector<Asked> asked_;
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

// A control answer: the status word, then |text|.
std::vector<uint8_t> text_answer(uint32_t status, const std::string &text);
// The status word 0, then |state|.
std::vector<uint8_t> state_answer(const wire::StoreState &state);
// The StoreState of |point|.
wire::StoreState store_state(const sim::StorePoint &point);

}  // namespace ostrel::simd
