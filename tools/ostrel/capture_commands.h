// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel capture (the bus's traffic into a pcapng file) and ostrel chart
// (a sequence chart of a capture, as SVG).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "chart.h"

namespace ostrel::tool {

// --bus is in the Globals, as for every subcommand.
struct CaptureArgs {
    std::vector<uint32_t> opcodes;
    unsigned count = 0;    // packets, 0: no limit
    unsigned timeout = 0;  // seconds, 0: no limit
    std::string file;      // "-": standard output, never a terminal
    bool all = false;      // the tool's own control traffic too
};

// Where --from or --to sets the chart's window: a row's number (as the
// chart numbers them, from 1) or a time since the capture's first packet.
struct ChartMark {
    bool is_row = false;
    uint64_t value = 0;  // the row, or microseconds
};
// "12" (row 12), "1.5s", "300ms", "250us"; nullopt for anything else.
std::optional<ChartMark> parse_chart_mark(const std::string &text);

struct ChartArgs {
    std::string file;  // the capture, "-": standard input
    std::vector<uint32_t> opcodes;
    std::optional<ChartMark> from, to;
    bool all = false;          // the tool's own control traffic too
    bool merge_tools = false;  // one lifeline per client command for all its runs
};

int run_capture(const Globals &g, const CaptureArgs &a);
int run_chart(const Globals &g, const ChartArgs &a);

// The rows that ostrel chart draws of the capture |path| as |a| asks
// (times since its first packet), and in |*daemon| the daemon's lifeline;
// nullopt with |*why| when it is no capture.
std::optional<std::vector<chart::Row>> chart_rows(const ChartArgs &a, const std::string &path, std::string *daemon,
                                                  std::string *why);

// Adds both subcommands to |app|; the one parsed sets |*run|.
void add_capture_commands(CLI::App &app, Globals &g, std::function<int()> *run);

}  // namespace ostrel::tool
