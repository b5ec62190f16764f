// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel run [--store DIR] [--workers N] [--fault SPEC]... [--keep] -- CMD:
// a command with a private, ready ostrel-simd around it (private_service.h).
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "app.h"

namespace ostrel::tool {

struct RunArgs {
    std::string store;  // empty: a fresh copy of the demo store (or the tool's own --store)
    unsigned workers = 0;
    std::vector<std::string> faults;
    bool keep = false;
    std::vector<std::string> command;
};

// Runs the command; its exit code is the command's (128+N for signal N),
// or the run's own failure: 2 for the command line, 4 (or the daemon's own
// status) for a service that did not become ready, 126 or 127 for a
// command that cannot be run.
int run_run(const Globals &g, const RunArgs &a);

// Adds the subcommand to |app|; when parsed it sets |*run|.
void add_run_command(CLI::App &app, Globals &g, std::function<int()> *run);

}  // namespace ostrel::tool
