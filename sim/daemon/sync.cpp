// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "sync.h"

#include <algorithm>
#include <cerrno>

namespace ostrel::simd {

std::vector<uint8_t> text_answer(uint32_t status, const std::string &text) {
    // Sized to the byte, with no terminating NUL: "ostrel-simd is stopping" has 23 characters and
    // makes 27 bytes, so the text's end follows from the length alone.
    std::vector<uint8_t> out(4 + text.size());
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(status);
    w.put_bytes(text.data(), text.size());
    return out;
}

std::vector<uint8_t> state_answer(const wire::StoreState &state) {
    std::vector<uint8_t> out(4 + wire::kStoreStateSize);
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    wire::encode(w, state);
    return out;
}

wire::StoreState store_state(const sim::StorePoint &point) {
    wire::StoreState s{};
    wire::split_u64(point.generation, s.generation);
    wire::split_u64(point.notifications, s.notifications);
    return s;
}

Syncs::Syncs(mts_bus::Hub &hub) : hub_(hub) {
    // Started in the body, once the members that run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

Syncs::~Syncs() { stop(); }

void Syncs::serve_from(const sim::StoreWatcher *watcher) {
    std::lock_guard<std::mutex> lock(mu_);
    watcher_ = watcher;
    // Wakes run() from its wait for a deadline, so that syncs already queued get their round
    // without sitting it out.
    cv_.notify_all();
}

bool Syncs::ask(uint32_t ref, std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> lock(mu_);
    // Counts only the syncs not yet in a round, since run() empties asked_ when it starts one.
    // Nothing is queued once stop_ is set, so the sweep at the end of run() misses none.
    if (stop_ || asked_.size() >= kMaxWaiting) return false;
    asked_.push_back(Asked{ref, Clock::now() + wait});
    cv_.notify_all();
    return true;
}

wire::StoreState Syncs::state() const {
    std::lock_guard<std::mutex> lock(mu_);
    return watcher_ != nullptr ? store_state(watcher_->point()) : wire::StoreState{};
}

void Syncs::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        // Meant for a watcher->sync() in progress, which runs without mu_; run() looks at stop_
        // only between rounds.
        cancel_ = true;
        cv_.notify_all();
    }
    // Joined after mu_ is released, because run() needs it to finish. A second call, as from the
    // destructor, finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

// Refuses the syncs whose wait ended before the store was read for the
// first time.  Caller holds mu_.
void Syncs::expire(Clock::time_point now) {
    const auto over = [now](const Asked &a) { return a.deadline <= now; };
    for (const Asked &a : asked_)
        if (over(a)) {
            const std::vector<uint8_t> out = text_answer(ETIMEDOUT, "the store was not read within the wait");
            hub_.reply(a.ref, out.data(), out.size(), true);
        }
    asked_.erase(std::remove_if(asked_.begin(), asked_.end(), over), asked_.end());
}

void Syncs::answer(const std::vector<Asked> &round, const std::optional<sim::StorePoint> &point) {
    // One answer serves the whole round. A point counts even if stop() came meanwhile; without
    // one, cancel_ tells a stop from a timeout.
    const std::vector<uint8_t> out =
        point ? state_answer(store_state(*point))
        : cancel_ ? text_answer(ESHUTDOWN, "ostrel-simd is stopping")
                  : text_answer(ETIMEDOUT, "the store's changes were not all read and announced within the wait");
    for (const Asked &a : round) hub_.reply(a.ref, out.data(), out.size(), true);
}

void Syncs::run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (asked_.empty()) {
            cv_.wait(lock);
            continue;
        }
        if (watcher_ == nullptr) {
            const auto first = std::min_element(asked_.begin(), asked_.end(), [](const Asked &a, const Asked &b) {
                return a.deadline < b.deadline;
            });
            cv_.wait_until(lock, first->deadline);
            expire(Clock::now());
            continue;
        }
        const std::vector<Asked> round = std::move(asked_);
        // A moved-from vector is only guaranteed to be valid, not empty.
        asked_.clear();
        const sim::StoreWatcher *watcher = watcher_;
        // sync() may wait until the deadline, and ask(), state() and stop() must be able to take
        // mu_ meanwhile.
        lock.unlock();
        Clock::time_point deadline = Clock::now();
        // The round waits as long as its most patient sync: waits of 100 ms and 5 s asked together
        // make one call bounded by the 5 s, and both get its answer.
        for (const Asked &a : round) deadline = std::max(deadline, a.deadline);
        answer(round, watcher->sync(deadline, &cancel_));
        lock.lock();
    }
    for (const Asked &a : asked_) {
        const std::vector<uint8_t> out = text_answer(ESHUTDOWN, "ostrel-simd is stopping");
        hub_.reply(a.ref, out.data(), out.size(), true);
    }
    asked_.clear();
}

}  // namespace ostrel::simd
