// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands that operate the bus of ostrel-simd rather than the
// certificate service: monitor and fault.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "bus_frame.h"

namespace ostrel::tool {

struct MonitorArgs {
    bool verbose = false;  // say on standard error which bus, once monitoring
    std::string bus;  // empty: MTS_STANDIN_BUS, else the default socket
    std::vector<uint32_t> opcodes;
    std::vector<std::string> endpoints;  // a pid, a command name or a connection number
    unsigned count = 0;
    unsigned timeout = 0;
    bool hex = false;
    bool json = false;
};

struct FaultArgs {
    std::string bus;
    std::string action;  // add, list or clear
    std::string spec;
    bool json = false;
};

int run_monitor(const MonitorArgs &a);
int run_fault(const FaultArgs &a);

// Adds both subcommands to |app|; the one parsed sets |*run|.
void add_ops_commands(CLI::App &app, const Globals &g, std::function<int()> *run);

// The bus the subcommands use: |named|, else MTS_STANDIN_BUS, else the
// default socket.
std::string bus_of(const std::string &named);

// A connection to the bus at |path| that the hub greeted and took as a
// monitor; -1 after an error message for |command|.
int connect_monitor(const std::string &path, const char *command);
// The next frame on |fd| within |ms| (-1: no limit), read into |buf| of
// mts_bus::kMaxFrame bytes; false at its end, on a malformed frame, a
// timeout (errno ETIMEDOUT) or a signal (EINTR).
bool next_frame(int fd, std::vector<uint8_t> &buf, int ms, mts_bus::Frame *f);

}  // namespace ostrel::tool
