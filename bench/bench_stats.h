// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the benchmarks share: the bytes of a file, and the min and median of
// the ratios a run measured, round by round.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

struct Ratios {
    double min, median;
};

// Zeros for a run that measured nothing.
inline Ratios summarize(std::vector<double> r) {
    if (r.empty()) return {0, 0};
    std::sort(r.begin(), r.end());
    return {r.front(), r[r.size() / 2]};
}

inline std::string file_text(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace bench
