// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "request_queue.h"

#include <cassert>
#include <utility>

namespace ostrel::simd {

// Keeps each peer's jobs in arrival order in peers_ and the order of service in turns_, where a
// peer stands exactly once while it has jobs waiting. push checks every bound before it changes
// anything, so a refused job stays intact with the caller.
RequestQueue::Refusal RequestQueue::push(Job &&job) {
    const size_t c = cost(job);
    const auto it = peers_.find(job.peer);
    const size_t held = it == peers_.end() ? 0 : it->second.bytes;
    if (held + c > limits_.per_peer) return Refusal::peer_full;
    if (bytes_ + c > limits_.total) return Refusal::queue_full;
    // With the default limits, once the total would pass 64 - 16 = 48 MiB, only a peer ending at 1
    // MiB or less gets in.
    if (bytes_ + c > limits_.total - limits_.reserve && held + c > limits_.modest) return Refusal::queue_full;
    Waiting &w = peers_[job.peer];
    if (w.jobs.empty()) turns_.push_back(job.peer);
    w.bytes += c;
    w.jobs.push_back(std::move(job));
    bytes_ += c;
    ++size_;
    return Refusal::none;
}

const Job &RequestQueue::front() const {
    assert(!turns_.empty());
    return peers_.at(turns_.front()).jobs.front();
}

void RequestQueue::pop() {
    assert(!turns_.empty());
    const pid_t peer = turns_.front();
    turns_.pop_front();
    Waiting &w = peers_.at(peer);
    // Read before pop_front destroys the job.
    const size_t c = cost(w.jobs.front());
    w.jobs.pop_front();
    w.bytes -= c;
    bytes_ -= c;
    --size_;
    if (w.jobs.empty())
        peers_.erase(peer);
    else
        turns_.push_back(peer);
}

// Nothing leaves the queue, so a looping caller must count its passes, as dispatch_queued does.
void RequestQueue::pass() {
    assert(!turns_.empty());
    turns_.push_back(turns_.front());
    turns_.pop_front();
}

std::vector<Job> RequestQueue::take_all() {
    std::vector<Job> out;
    out.reserve(size_);
    for (auto &[peer, w] : peers_)
        for (Job &j : w.jobs) out.push_back(std::move(j));
    peers_.clear();
    turns_.clear();
    size_ = bytes_ = 0;
    return out;
}

// Zero means nothing waits, since each job costs at least kJobOverhead.
size_t RequestQueue::bytes_of(pid_t peer) const {
    const auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second.bytes;
}

}  // namespace ostrel::simd
