// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The workers of a generation after its first, made by a cloner: a
// single-threaded fork of the daemon that clones each of them as a child
// of the daemon (CLONE_PARENT) and ends.  A fork stalls every thread of
// the process that forks while it copies the memory map, and leaves each
// page shared with the copy, so that the next write to it copies the page
// first.  Made so, a generation costs the daemon two forks whatever its
// size (its first worker's and the cloner's), and the daemon's threads,
// the bus's above all, pay that twice per change instead of once per
// worker.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <ostrel_sim.hpp>

#include "worker_process.h"

namespace ostrel::simd {

class WorkerCloner {
public:
    // The longest the cloner may take for all of its workers; then it is
    // killed, and those it did not make are told as not made.
    static constexpr std::chrono::milliseconds kLongest{2000};

    // Starts the cloner of |n| workers that answer from |snapshot| of
    // |store| by |clock|.  Only where fork_worker may be called.
    WorkerCloner(size_t n, const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                 const std::shared_ptr<sim::ServiceClock> &clock);
    // Ends the workers made and not taken, and reaps the cloner.
    ~WorkerCloner();
    WorkerCloner(const WorkerCloner &) = delete;
    WorkerCloner &operator=(const WorkerCloner &) = delete;

    // The next worker, in turn, once the cloner has made it; or why it
    // could not be made.
    ForkedWorker next();

private:
    // Waits for the cloner to tell that one more worker is made; false
    // once it has ended or took too long.
    bool told();
    [[noreturn]] void clone_all(const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                                const std::shared_ptr<sim::ServiceClock> &clock);

    const size_t n_;
    size_t taken_ = 0;
    std::vector<std::array<int, 2>> sockets_;  // the daemon's end, the worker's (-1: none)
    // Shared with the cloner, a slot per worker: the kernel writes the
    // pid of each clone there before it runs, so that none goes unknown;
    // -errno when it could not be made, 0 while it is not.
    pid_t *pids_ = nullptr;
    size_t pids_len_ = 0;
    int told_ = -1;  // the cloner writes a byte there after each worker
    pid_t cloner_ = -1;
    std::string error_;  // why the cloner did not start
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace ostrel::simd
