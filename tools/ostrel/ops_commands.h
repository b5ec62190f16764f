// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands that operate the bus of ostrel-simd rather than the
// certificate service: monitor, fault and sync.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "bus_frame.h"

namespace ostrel::tool {

// --bus and --json are in the Globals, as for every subcommand.
struct MonitorArgs {
    std::vector<uint32_t> opcodes;
    std::vector<std::string> endpoints;  // a pid, a command name or a connection number
    unsigned count = 0;
    unsigned timeout = 0;
    bool hex = false;
    bool all = false;  // the tool's own control traffic too
};

struct FaultArgs {
    std::string action;  // add, list or clear
    std::string spec;
};

inline constexpr unsigned kMaxSyncSeconds = 3600;  // wire::kMaxSyncWaitMs

struct SyncArgs {
    unsigned timeout = 10;  // seconds
};

int run_monitor(const Globals &g, const MonitorArgs &a);
int run_fault(const Globals &g, const FaultArgs &a);
int run_sync(const Globals &g, const SyncArgs &a);

// Adds the subcommands to |app|; the one parsed sets |*run|.
void add_ops_commands(CLI::App &app, Globals &g, std::function<int()> *run);

// A connection to the bus at |path| that the hub greeted and took as a
// monitor; -1 with |*failure| set when there is none.
int connect_monitor(const std::string &path, Failure *failure);
// The next frame on |fd| within |ms| (-1: no limit), read into |buf| of
// mts_bus::kMaxFrame bytes; false at its end, on a malformed frame, a
// timeout (errno ETIMEDOUT) or a signal (EINTR).
bool next_frame(int fd, std::vector<uint8_t> &buf, int ms, mts_bus::Frame *f);

}  // namespace ostrel::tool
