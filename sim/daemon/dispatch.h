// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// How ostrel-simd answers each request the bus hands it: LDAP queries on
// the bus's thread from the store's snapshot, the rest through the workers,
// unless a fault in force takes the request (faults.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ostrel_sim.hpp>

#include "answers.h"
#include "faults.h"
#include "hub.h"
#include "workers.h"

namespace ostrel::simd {

class Dispatch {
public:
    using Log = void (*)(const std::string &);
    Dispatch(Answers &hub, Workers &workers, Log log);
    // Delayed requests still waiting are forgotten.
    ~Dispatch();
    Dispatch(const Dispatch &) = delete;
    Dispatch &operator=(const Dispatch &) = delete;

    FaultTable &faults() { return faults_; }
    // The service over the store's watcher, once the store is read (null
    // until then, and again before it goes): LDAP queries are answered from
    // its snapshot, and the workers take them while there is none.
    void serve_from(sim::Service *service) { service_ = service; }
    // A request to the service's address.
    void service_request(const mts_bus::LocalRequest &r);

private:
    struct Held {
        uint32_t ref, opcode;
        std::vector<uint8_t> payload;
        bool has_payload;
        pid_t pid;
        std::optional<size_t> keep;  // a reply cut to this many bytes
    };
    void answer(const mts_bus::LocalRequest &r);
    void inject(const FaultSpec &f, const mts_bus::LocalRequest &r);
    void run_delayed();

    Answers &hub_;
    Workers &workers_;
    std::atomic<sim::Service *> service_{nullptr};
    Log log_;
    FaultTable faults_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, Held> delayed_;
    size_t delayed_bytes_ = 0;
    bool stop_ = false;
    std::thread timer_;
};

}  // namespace ostrel::simd
