// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "table.h"

#include <algorithm>
#include <numeric>

#include <ostrel_sim_text.hpp>

namespace ostrel::tool {

namespace {

constexpr size_t kGap = 2;
constexpr const char *kCutMark = "...";
constexpr size_t kCutMarkSize = 3;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t columns_of(const std::string &s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continues(c); }));
}

// |s| cut to |width| columns, ending in the cut mark when it was longer.
std::string fitted(const std::string &s, size_t width) {
    if (columns_of(s) <= width) return s;
    const size_t keep = width > kCutMarkSize ? width - kCutMarkSize : 0;
    size_t at = 0;  // the first byte of character |keep|
    for (size_t kept = 0; at < s.size(); ++at) {
        if (continues(s[at])) continue;
        if (kept == keep) break;
        ++kept;
    }
    return s.substr(0, at) + std::string(kCutMark).substr(0, std::min(width, kCutMarkSize));
}

// The natural width of each column, then shrunk to fit |width|.
std::vector<size_t> column_widths(const std::vector<std::vector<std::string>> &rows,
                                  const std::vector<bool> &shrinkable, size_t width) {
    std::vector<size_t> w(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < w.size(); ++c) w[c] = std::max(w[c], columns_of(row[c]));
    auto total = [&] { return std::accumulate(w.begin(), w.end(), size_t{0}) + kGap * (w.size() - 1); };
    while (width != 0 && total() > width) {
        size_t widest = w.size();
        for (size_t c = 0; c < w.size(); ++c) {
            const size_t floor = std::max(kMinShrunkColumn, columns_of(rows.front()[c]));
            if (c < shrinkable.size() && shrinkable[c] && w[c] > floor && (widest == w.size() || w[c] > w[widest]))
                widest = c;
        }
        if (widest == w.size()) break;  // as narrow as it gets: the terminal wraps the rest
        --w[widest];
    }
    return w;
}

}  // namespace

std::string layout_table(const std::vector<std::vector<std::string>> &cells, const std::vector<bool> &shrinkable,
                         size_t width) {
    if (cells.empty()) return "";
    // A cell is data: a newline or an escape sequence in it must not make
    // a row of its own or move the columns.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(cells.size());
    for (const auto &row : cells) {
        rows.emplace_back();
        for (const std::string &cell : row) rows.back().push_back(ostrel::sim::printable(cell));
    }
    const std::vector<size_t> w = column_widths(rows, shrinkable, width);
    std::string out;
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string cell = fitted(row[c], w[c]);
            out += cell;
            if (c + 1 < row.size()) out += std::string(w[c] - columns_of(cell) + kGap, ' ');
        }
        out += '\n';
    }
    return out;
}

}  // namespace ostrel::tool
