// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The allocation probe of the tests.  Executables that link the
// ostrel_alloc_probe library are linked with -Wl,--wrap for malloc, calloc,
// realloc and free, so every allocation that the library's objects make
// passes through here; libcrypto's allocations are routed here too
// (CRYPTO_set_mem_functions).  The messaging stand-in, the C++ runtime and
// GoogleTest allocate past it.  While a Recording is alive each call is
// logged, the k-th allocation can be made to fail, and in guarded mode every
// block ends exactly where an inaccessible page begins, so a read or write
// one byte past any block faults; malloc can be made to hand out blocks
// full of garbage, so that a byte the caller relies on without writing it
// shows.  It works in every build: plain, sanitizers and valgrind.
#pragma once

#include <cstddef>
#include <vector>

namespace ostrel::test::alloc {

enum class Kind { malloc, calloc, realloc, free };

struct Event {
    Kind kind;
    size_t size;      // bytes asked for (calloc: count times size); 0 for free
    const void *ptr;  // the block returned (null when it failed), or the block freed
    const void *old;  // realloc: the block passed in
};

// A new block: malloc or calloc, whichever the code chose.
inline bool new_block(const Event &e) { return e.kind == Kind::malloc || e.kind == Kind::calloc; }

// The byte that fills every block malloc hands out with Options::garbage.
constexpr unsigned char kGarbage = 0xAA;

struct Options {
    unsigned fail_nth = 0;  // 1: the first allocation fails; 0: none fails
    bool guarded = false;
    bool garbage = false;  // malloc'd blocks come filled with kGarbage
};

inline Options failing(unsigned nth) {
    Options o;
    o.fail_nth = nth;
    return o;
}

inline Options guarded() {
    Options o;
    o.guarded = true;
    return o;
}

inline Options with_garbage(Options o = {}) {
    o.garbage = true;
    return o;
}

// Records from construction to destruction.  One at a time; not for
// several threads.
class Recording {
public:
    explicit Recording(Options options = {});
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // Stops recording; later calls pass through unlogged.
    void stop();
    std::vector<Event> events() const;
    // malloc, calloc and realloc calls, failed ones included.
    size_t allocations() const;
    // Blocks allocated while recording and not freed yet.
    size_t live() const;
    // Whether the allocation chosen to fail was reached.
    bool injected() const;
};

// While a Pause lives, allocations pass through unlogged and are never
// failed (test bookkeeping in the middle of an operation, such as a seam's
// dlsym).
class Pause {
public:
    Pause();
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
};

// Whether libcrypto's allocations pass through the probe (they do unless
// libcrypto had allocated before the probe could hook it).
bool sees_libcrypto();

// Runs |op| with the k-th allocation failing for k = 1, 2, ... until a run
// in which no allocation failed, calling |check(k, injected, live)| after
// each run once recording has stopped (|live|: blocks the run left behind).
// |op| and |check| own the cleanup of what the operation returned.
template <typename Op, typename Check>
void sweep(Op op, Check check) {
    for (unsigned k = 1; k < 100000; ++k) {
        Recording rec(failing(k));
        op();
        const bool failed = rec.injected();
        const size_t blocks = rec.live();
        rec.stop();
        check(k, failed, blocks);
        if (!failed) return;
    }
}

}  // namespace ostrel::test::alloc
