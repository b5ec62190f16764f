// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The requests that wait in ostrel-simd for a free worker.
//
// Peers (client processes, by pid) are served in turn: each pop takes the
// oldest request of the peer whose turn it is and sends that peer to the
// back, so a peer with a thousand requests waiting delays a newcomer by at
// most one request, and slows only itself.
//
// What waits is bounded in bytes (each payload and its bookkeeping): per
// peer, and in all.  The last |reserve| bytes of the whole are kept for
// peers that hold little, so greedy peers cannot shut out the rest.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace ostrel::simd {

struct QueueLimits {
    size_t total = 64u << 20;     // every peer's waiting requests together
    size_t per_peer = 8u << 20;   // one peer's
    size_t reserve = 16u << 20;   // the last of |total|, only for peers holding at most |modest|
    size_t modest = 1u << 20;
};

struct Job {
    uint32_t ref;
    uint32_t opcode;
    pid_t peer;
    std::vector<uint8_t> payload;
    bool has_payload;
    size_t keep = SIZE_MAX;  // the bytes of its reply to pass on: all, or a cut of them
};

class RequestQueue {
public:
    // What a waiting request costs beside its payload.
    static constexpr size_t kJobOverhead = 128;

    explicit RequestQueue(QueueLimits limits = {}) : limits_(limits) {}

    enum class Refusal { none, peer_full, queue_full };
    // Takes |job|, or leaves it and says why: its peer holds its bound, or
    // the queue holds all it may for that peer.
    [[nodiscard]] Refusal push(Job &&job);
    // The request whose turn it is; the queue must not be empty.
    const Job &front() const;
    // Removes front(); its peer's next request waits for the peer's next turn.
    void pop();
    // Sends the peer of front() to the back of the round, its request still
    // waiting.
    void pass();
    // Empties the queue into the result, in no particular order.
    std::vector<Job> take_all();

    bool empty() const { return turns_.empty(); }
    // The peers with a request waiting.
    size_t peers() const { return turns_.size(); }
    size_t size() const { return size_; }
    size_t bytes() const { return bytes_; }
    size_t bytes_of(pid_t peer) const;

    static size_t cost(const Job &job) { return job.payload.size() + kJobOverhead; }

private:
    struct Waiting {
        std::deque<Job> jobs;
        size_t bytes = 0;
    };
    QueueLimits limits_;
    std::unordered_map<pid_t, Waiting> peers_;
    std::deque<pid_t> turns_;  // the peers with a request waiting, next first
    size_t size_ = 0, bytes_ = 0;
};

}  // namespace ostrel::simd
