// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands that put time and evidence under a test's control:
// calls (ostrel-simd's journal of calls, and what a test expects of it),
// clock (the service's clock) and diff (a conversation compared with a
// golden one).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_sim_calls.hpp>

#include "app.h"

namespace ostrel::tool {

// --bus and --json are in the Globals, as for every subcommand.
struct CallsArgs {
    uint64_t since = 0;  // from this call on; 0: every call kept
    bool reset = false;
    std::vector<std::string> expect;  // terms, joined by blanks
};

struct ClockArgs {
    std::string action;  // show, set, advance or real
    std::string value;   // WHEN for set, DURATION for advance
    bool frozen = false;
};

struct DiffArgs {
    std::string expected, actual;  // captures or journals
    std::vector<std::string> masks;  // regular expressions taken out of each message
    std::string svg;                 // the side-by-side charts, when given
};

int run_calls(const Globals &g, const CallsArgs &a);
int run_clock(const Globals &g, const ClockArgs &a);
int run_diff(const Globals &g, const DiffArgs &a);

// A call as JSON, as `ostrel calls --json` prints it.
json call_json(const wire::Call &c);

// Adds the subcommands to |app|; the one parsed sets |*run|.
void add_evidence_commands(CLI::App &app, Globals &g, std::function<int()> *run);

}  // namespace ostrel::tool
