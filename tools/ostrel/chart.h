// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What ostrel chart draws, and the drawing: rows of messages between
// lifelines, laid out as plain SVG.
//
// The layout is computed, not left to the viewer: every text is set in a
// monospace font whose advance is at most kCharWidth, so each label's box
// is known; a label stands above its arrow with a gap to the arrowhead and
// to the row above, and the lifelines' names repeat at the head of every
// screen of rows.  The capture test reads this geometry back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::tool::chart {

inline constexpr int kFontSize = 12;
inline constexpr double kCharWidth = 0.62 * kFontSize;  // a monospace advance is 0.6 em
inline constexpr int kRowsPerScreen = 20;

enum class RowKind { request, reply, notification, unreachable, registration, fault, note, dropped };

struct Row {
    RowKind kind = RowKind::note;
    size_t number = 0;     // in the whole chart, from 1: what --from and --to name
    uint64_t time_us = 0;  // since the first packet of the capture
    std::string from, to;  // lifelines; none for dropped copies
    std::string label;
    bool marked = false;  // drawn in the fault colour
};

struct Picture {
    std::string title;
    std::vector<std::string> lifelines;  // in the order drawn, left to right
    std::vector<Row> rows;               // each row's sides are among the lifelines
    std::vector<std::string> foot;       // what the chart left out, in red below it
};

// The chart as an SVG document.
std::string svg(const Picture &p);

}  // namespace ostrel::tool::chart
