// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The options that the subcommands share, parsed in one place: the tool's
// own (--store, --quiet, ...), and per subcommand --json[=short|pretty]
// and --bus.  Under --json every failure of the run is the error object on
// standard output, whichever subcommand fails (app.h: fail).
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

#include "app.h"

namespace ostrel::tool {

// Which of the shared options a subcommand takes.
enum SharedOption : unsigned {
    kJsonOption = 1u << 0,  // --json[=short|pretty]: the result as JSON
    kBusOption = 1u << 1,   // --bus PATH: the service on that bus
};

// Adds the tool's own options to |app|, bound to |g|: --store, --no-sim,
// --vdc, --trace, -v/--verbose, -q/--quiet.
void add_tool_options(CLI::App &app, Globals &g);

// Adds the shared options |which| (SharedOption bits) to |sub|, bound to
// |g|; returns --json's option when it is one of them, so that its
// description can be changed, else null.
CLI::Option *add_shared_options(CLI::App *sub, Globals &g, unsigned which);

// Completes |g| once |app| has parsed the command line: whether --store
// was given, else the store that OSTREL_STORE names, made absolute.  The
// failure of an OSTREL_STORE that names no directory.
std::optional<Failure> settle_options(const CLI::App &app, Globals &g);

}  // namespace ostrel::tool
