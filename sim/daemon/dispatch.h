// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// How ostrel-simd answers each request the bus hands it: LDAP queries on
// the bus's thread, the rest through the workers, unless a fault in force
// takes the request (faults.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ostrel_sim.hpp>

#include "faults.h"
#include "hub.h"
#include "workers.h"

namespace ostrel::simd {

class Dispatch {
public:
    using Log = void (*)(const std::string &);
    Dispatch(mts_bus::Hub &hub, Workers &workers, sim::Service &service, Log log);
    // Delayed requests still waiting are forgotten.
    ~Dispatch();
    Dispatch(const Dispatch &) = delete;
    Dispatch &operator=(const Dispatch &) = delete;

    FaultTable &faults() { return faults_; }
    // A request to the service's address.
    void service_request(const mts_bus::LocalRequest &r);

private:
    struct Held {
        uint32_t ref, opcode;
        std::vector<uint8_t> payload;
        bool has_payload;
        pid_t pid;
    };
    void answer(const mts_bus::LocalRequest &r);
    void inject(const FaultSpec &f, const mts_bus::LocalRequest &r);
    void run_delayed();

    mts_bus::Hub &hub_;
    Workers &workers_;
    sim::Service &service_;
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
