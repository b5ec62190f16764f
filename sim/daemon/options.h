// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's command line: what it reads, the help it prints, and the
// one-line refusal of a bad option or value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace ostrel::simd {

inline constexpr unsigned kMinWorkers = 1, kMaxWorkers = 64;
// Without --workers: one worker per CPU that the process may run on, at
// most this many.
inline constexpr unsigned kMaxDefaultWorkers = 16;

struct Settings {
    std::string store;  // empty: the demo store
    std::string bus;    // empty: MTS_STANDIN_BUS, else the stand-in's default
    std::string runtime_store;  // empty: the served socket's path and ".runtime-store"
    unsigned workers = 0;  // 0: default_workers()
    std::vector<FaultSpec> faults;
    size_t journal = 10000;      // calls the journal keeps, 0: none
    std::optional<int64_t> time;  // the service's clock set to this time; none: real time
    bool frozen = false;          // the clock stands still at |time|
};

enum class Parsed {
    run,      // |settings| holds what to serve
    help,     // print usage_text() on standard output, exit 0
    version,  // print version_text() on standard output, exit 0
    refused,  // |*why| is the one-line reason, exit 2
};

// Reads argv[1..argc-1]: --store DIR, --bus PATH, --runtime-store DIR,
// --workers N, --fault SPEC (repeatable), --journal N, --time WHEN, each
// also as --name=value; --frozen (with --time); -h/--help, -V/--version.
// Settings not given keep their value in |*settings|.
Parsed parse_options(int argc, const char *const *argv, Settings *settings, std::string *why);

// The CPUs this process may run on (its affinity), 1 to kMaxDefaultWorkers.
unsigned default_workers();

std::string usage_text();
std::string version_text();

}  // namespace ostrel::simd
