// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The benchmark's workloads: each is one call of an operation, or of the
// floor or peer it is compared with.  Every workload is timed (Google
// Benchmark, repetitions interleaved) and its instructions counted
// (callgrind.sh), and each operation is reported as ratios to its floor.
#pragma once

#include <string>
#include <vector>

namespace ostrel::bench {

struct Workload {
    std::string name;      // "decode/largest/16"
    std::string baseline;  // the floor or peer it is compared with; empty for a floor itself
    double aim;            // the most the median time ratio may be; 0 for a floor
    void (*run)(const void *ctx);
    const void *ctx;  // lives as long as the process
};

// Encoding and decoding of certificate information replies beside their
// floor: one memcpy of the payload and one memset of the record array.
std::vector<Workload> codec_workloads();

// A synchronous verification over the messaging stand-in beside a bare
// round trip through it, with the same handler answering.
std::vector<Workload> exchange_workloads();

// Sends standard output to /dev/null for its lifetime: the codec's trace
// lines are written while it is measured, but not shown.
class QuietStdout {
public:
    QuietStdout();
    ~QuietStdout();
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_;
};

}  // namespace ostrel::bench
