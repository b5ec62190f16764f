// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's verification workers: processes of their own, each with
// its own OpenSSL and its own watcher of the store (which reads each change
// once), since OpenSSL serialises parts of every signature check across the
// threads of one process.
//
// The daemon and its workers speak bus frames (bus_frame.h) over one
// SOCK_SEQPACKET socket pair each: a request (token = the hub's request id)
// goes out, a reply with the same token comes back.  A worker is this same
// program, started as "ostrel-simd --worker 3 --store DIR".
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"

namespace ostrel::simd {

class Workers {
public:
    using Log = void (*)(const std::string &);
    // Starts |n| worker processes of |program| over |store|; their answers
    // go back through |hub|.
    Workers(mts_bus::Hub &hub, const std::string &program, const std::string &store, unsigned n, Log log);
    // Ends the workers (they finish what they hold) and waits for them.
    ~Workers();
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    unsigned running() const;
    // Hands a request to the least busy worker, or queues it.  Never blocks.
    void post(const mts_bus::LocalRequest &r);

private:
    struct Job {
        uint32_t ref;
        uint32_t opcode;
        std::vector<uint8_t> payload;
    };
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        unsigned in_flight = 0;
    };

    bool spawn(Worker &w);
    void retire(Worker &w);
    bool hand(Worker &w, const Job &job);
    void dispatch_queued();
    void read_replies();
    bool take_reply(Worker &w);

    mts_bus::Hub &hub_;
    std::string program_, store_;
    Log log_;
    mutable std::mutex mu_;
    std::vector<Worker> workers_;
    std::deque<Job> queued_;
    int stop_[2] = {-1, -1};
    std::thread reader_;
};

// The worker's side: answers requests on |fd| until it closes.
int run_worker(int fd, const std::string &store);

}  // namespace ostrel::simd
