// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's injected faults (mts_standin_inject): the nth call of an
// mts_* function returns a given result and errno instead of doing its
// work.  It holds no lock: calls.h keeps it under one lock with the log.
#pragma once

#include <string>
#include <vector>

namespace mts_standin {

struct Fault {
    std::string function;
    unsigned remaining;  // the calls until it fires, this one included
    int result;
    int err;
};

class Faults {
public:
    // Whether |name| is one of the nine mts_* calls, the ones that take faults.
    static bool known_function(const char *name);

    void add(Fault f) { pending_.push_back(std::move(f)); }
    // Counts one call of |function| against the pending faults; false, or
    // true with the one that fires in |*out|.
    bool take(const char *function, Fault *out);
    void clear() { pending_.clear(); }

private:
    std::vector<Fault> pending_;
};

}  // namespace mts_standin
