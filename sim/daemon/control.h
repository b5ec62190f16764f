// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's control service on the bus (ostrel_sim_control.hpp): the
// faults that `ostrel fault` adds, lists and clears, the identity that
// tells the tool who serves the bus, the syncs of `ostrel sync`, the
// journal of calls that `ostrel calls` reads and empties, and the
// service's clock that `ostrel clock` shows and moves.
// Every request but a sync is answered at once, on the hub's thread; a
// sync goes to the Syncs (sync.h), which answer it later.
#pragma once

#include <atomic>

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel_sim_clock.hpp>

#include "faults.h"
#include "hub.h"
#include "journal.h"
#include "sync.h"

namespace ostrel::simd {

class Control {
public:
    using Log = void (*)(const std::string &);
    // |store| is the store directory the daemon serves, |runtime_store|
    // the runtime store it keeps, |clock| the clock it answers by;
    // |store_gone| tells, while it is set, that the store directory is gone
    // (the identity says so).
    Control(mts_bus::Hub &hub, FaultTable &faults, Syncs &syncs, Journal &journal, sim::ServiceClock &clock,
            const std::string &store, const std::string &runtime_store, Log log,
            const std::atomic<bool> *store_gone = nullptr);

    // A request to the control address.
    void request(const mts_bus::LocalRequest &r);

private:
    void reply(uint32_t ref, const std::vector<uint8_t> &answer);
    void reply_text(uint32_t ref, uint32_t status, const std::string &text);
    std::vector<uint8_t> identity() const;
    std::vector<uint8_t> fault_list() const;
    void sync(const mts_bus::LocalRequest &r);
    void list_calls(const mts_bus::LocalRequest &r);
    void clock_request(const mts_bus::LocalRequest &r);
    void reply_clock(uint32_t ref);

    mts_bus::Hub &hub_;
    FaultTable &faults_;
    Syncs &syncs_;
    Journal &journal_;
    sim::ServiceClock &clock_;
    std::string store_;
    std::string runtime_store_;
    Log log_;
    const std::atomic<bool> *store_gone_;
};

}  // namespace ostrel::simd
