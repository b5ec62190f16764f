// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Tables of text that fit a given width.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::tool {

// The shortest a shrinkable column gets (or its heading, if longer).
inline constexpr size_t kMinShrunkColumn = 8;

// Lays |rows| out (the first is the heading), one line each, with the
// columns two blanks apart and each as wide as its widest cell.  With a
// nonzero |width| and lines wider than that, the columns marked in
// |shrinkable| give up room, the widest first, down to kMinShrunkColumn,
// until the lines fit; a cell cut short ends in "...".  Widths count
// characters (UTF-8 sequences), not bytes.  Control characters in a cell
// are written out (\n, \x1b: ostrel::sim::printable), so every row is one
// line.
std::string layout_table(const std::vector<std::vector<std::string>> &rows, const std::vector<bool> &shrinkable,
                         size_t width);

}  // namespace ostrel::tool
