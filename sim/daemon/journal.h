// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's journal of calls (ostrel_sim_calls.hpp): the last calls to
// the certificate service's address, each noted when it comes and
// completed when it is answered, for a test to read, assert on and empty.
// A ring bounded both in calls and in the bytes they really take; the
// oldest go first.  Safe to use from every thread of the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <ostrel_sim_calls.hpp>

#include "hub.h"

namespace ostrel::simd {

class Journal {
public:
    static constexpr size_t kDefaultCalls = 10000;
    static constexpr size_t kMaxCalls = 1000000;
    // What the kept calls may take, whatever their number.
    static constexpr size_t kMaxBytes = size_t{8} << 20;
    // The certificate bytes a revocation check keeps, for the journal's
    // reader to name the subject: the daemon's threads other than the
    // store's watcher call no OpenSSL (a generation of workers is forked
    // from it).
    static constexpr size_t kMaxCertKept = wire::kCallCertMax;

    // Keeps the last |max_calls| calls (0: none) in at most |max_bytes|.
    explicit Journal(size_t max_calls, size_t max_bytes = kMaxBytes);
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // A request came (the bus's thread).
    void came(const mts_bus::LocalRequest &r);
    // The fault that took request |ref|.
    void struck(uint32_t ref, const std::string &fault);
    // How request |ref| ended.
    void answered(uint32_t ref, const void *payload, size_t len, bool has_payload);
    void failed(uint32_t ref, int err);
    void dropped(uint32_t ref);

    // The list-calls answer after its status word: the calls from |since|
    // on, in at most |room| bytes.
    std::vector<uint8_t> list(uint64_t since, size_t room) const;
    // Empties the journal; the calls dropped.
    size_t reset();

    size_t calls() const;
    // The bytes the kept calls take, as counted against max_bytes.
    size_t bytes() const;

private:
    struct Entry {
        wire::Call call;
        std::chrono::steady_clock::time_point came;
        uint32_t ref = 0;
        size_t cost = 0;
    };
    static size_t cost_of(const Entry &e);
    Entry *open_entry(uint32_t ref);
    void close(Entry &e, uint32_t outcome);
    void recount(Entry &e);
    void evict();

    const size_t max_calls_, max_bytes_;
    mutable std::mutex mu_;
    std::deque<Entry> ring_;  // ring_[i] is call first_ + i
    std::unordered_map<uint32_t, uint64_t> open_;  // request ref -> its call, while pending
    uint64_t first_ = 1;
    size_t bytes_ = 0;
};

}  // namespace ostrel::simd
