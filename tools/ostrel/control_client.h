// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Requests to ostrel-simd's control service (ostrel_sim_control.hpp)
// through an endpoint on its bus: the faults of `ostrel fault`, and the
// question of who serves the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <ostrel_sim_control.hpp>

#include "app.h"

namespace ostrel::tool {

struct ControlAnswer {
    uint32_t status = 0;  // 0, or the errno of the refusal
    Bytes body;           // what follows the status word
};

// One request with |opcode| and |payload| through |ep|, its answer awaited
// at most |seconds|; nullopt with errno set when none came (EPROTO for an
// answer without its status word).
std::optional<ControlAnswer> control_request(endpoint ep, uint32_t opcode, const std::string &payload,
                                             uint32_t seconds);

// Who serves the bus of |ep|, as it says, and in |*clock| (when given) how
// its clock stands, when it says; nullopt for a service that does not say
// (another service than ostrel-simd).
std::optional<wire::Identity> ask_identity(endpoint ep, std::optional<wire::ClockState> *clock = nullptr);
// How a clock that is not real time reads beside an identity: ", clock
// offset +90d" or ", clock frozen at 2031-01-01T00:00:00Z"; "" for real time.
std::string clock_note(const std::optional<wire::ClockState> &clock);

// True when |id| is our simulator, whose answers read as they do in process.
bool is_simulator(const wire::Identity &id);

// How long the tool waits for an answer of the control service that comes
// at once.
inline constexpr uint32_t kControlWait = 5;  // seconds

// One control request over the bus at |path| through an endpoint of its
// own, its answer awaited at most |seconds|; the failure when it got no
// answer of ostrel-simd's.
std::optional<Failure> control_on_bus(const std::string &path, uint32_t opcode, const std::string &payload,
                                      uint32_t seconds, ControlAnswer *out);

// The failure that a refusal |answer| (a status other than 0) tells.
Failure refusal(const ControlAnswer &answer);

}  // namespace ostrel::tool
