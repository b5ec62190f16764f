// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A worker process of ostrel-simd, forked from the daemon (workers.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <ostrel_sim.hpp>

#include "bus_frame.h"

namespace ostrel::simd {

struct ForkedWorker {
    pid_t pid = -1;
    int fd = -1;        // the daemon's end of its socket
    std::string error;  // why it could not be forked
};

// Forks a worker that answers from |snapshot| of |store| by |clock|
// (shared memory: the worker sees each later move), through the socket
// whose other end is returned.  Only where no other thread of the process
// is inside OpenSSL: the copy has this thread alone.
ForkedWorker fork_worker(const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                         const std::shared_ptr<sim::ServiceClock> &clock);

// The worker's side in a copy of the daemon made for it: keeps its socket
// |fd| and closes the daemon's other descriptors, answers (run_worker),
// and exits.
[[noreturn]] void become_worker(int fd, const std::shared_ptr<const sim::detail::Store> &snapshot,
                                const std::string &store, const std::shared_ptr<sim::ServiceClock> &clock);

// The worker's side: answers requests on |fd| from |snapshot| by |clock|
// until its input ends.  The exit status of the worker.
int run_worker(int fd, const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
               const std::shared_ptr<sim::ServiceClock> &clock);

// A bus frame's header, with a payload or none.
mts_bus::Header frame_header(mts_bus::Kind kind, uint32_t opcode, uint32_t token, const uint8_t *payload,
                             size_t len);

}  // namespace ostrel::simd
