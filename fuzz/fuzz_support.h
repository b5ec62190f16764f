// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Shared bits of the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <ostrel/wire/be32.h>

// A property that must hold for every input; a violation is a finding.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace ostrel::fuzz {

// The codec writes trace lines; a fuzz run needs none of them.
inline void silence_stdout() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
}

}  // namespace ostrel::fuzz
