// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Which copies from the bus are control traffic: requests to ostrel-simd's
// control address (ostrel_sim_control.hpp), which every run of the tool
// sends to learn who serves the bus and `ostrel fault` sends to change the
// faults, and their answers.  monitor, capture and chart leave it out
// unless --all asks for it, so that what they show is the application's
// own traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include <ostrel_sim_control.hpp>

#include "bus_frame.h"

namespace ostrel::tool {

// The control requests seen and not yet answered, by the client's
// connection and token, so that their answers read as control answers.
class ControlTraffic {
public:
    // Whether |c| is control traffic: a control request (remembered), or
    // the answer to one or its unreachable (forgotten).
    bool take(const mts_bus::Copy &c) {
        const mts_bus::Header &h = c.frame.h;
        if (c.head.what != mts_bus::kCopyFrame) return false;
        if (h.kind == mts_bus::Kind::send) {
            if (std::memcmp(h.addr, wire::kControlAddress.bytes, sizeof h.addr) != 0) return false;
            if (open_.size() >= kMost) open_.erase(open_.begin());  // a bound, should answers never come
            open_.insert({c.head.from_conn, h.token});
            return true;
        }
        if (h.kind != mts_bus::Kind::deliver && h.kind != mts_bus::Kind::unreachable) return false;
        return open_.erase({c.head.to_conn, h.token}) != 0;
    }

private:
    static constexpr size_t kMost = 1024;
    std::set<std::pair<uint32_t, uint32_t>> open_;
};

}  // namespace ostrel::tool
