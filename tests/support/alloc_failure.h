// Allocation-failure injection for tests: an executable that links it gets
// its own malloc, calloc, realloc and free, which count the allocations made
// by the code under test (the library, libcrypto, libc) and fail the k-th
// one.  Allocations made from the C++ runtime, the messaging stand-in or
// GoogleTest, and any made while paused, pass through uncounted, so the
// harness itself never fails.  The sanitizer build has its own allocator:
// there available() is false and the sweeps skip.
#pragma once

#include <cstddef>

namespace ostrel::test::alloc {

// Whether injection works in this build.
bool available();
// Starts counting; the |fail_at|-th counted allocation from now fails (0:
// none fails).
void arm(unsigned fail_at);
// Stops counting and failing.
void disarm();
// Counted allocations attempted since arm().
unsigned attempts();
// Whether the armed failure has happened.
bool injected();
// Blocks counted since arm() that are not yet freed.
size_t live();
// Stops counting and returns live().
size_t stop();

// While a Pause lives, allocations are neither counted nor failed (for test
// bookkeeping in the middle of an operation, such as a seam's dlsym).
void pause();
void resume();
struct Pause {
    Pause() { pause(); }
    ~Pause() { resume(); }
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
};

// Runs |op| with the k-th allocation failing for k = 1, 2, ... until a run
// in which no allocation failed, calling |check(k, injected, live)| after
// each run, with counting stopped.  |op| and |check| own the cleanup.
template <typename Op, typename Check>
void sweep(Op op, Check check) {
    for (unsigned k = 1; k < 100000; ++k) {
        arm(k);
        op();
        const bool failed = injected();
        const size_t blocks = live();
        disarm();
        check(k, failed, blocks);
        if (!failed) return;
    }
}

}  // namespace ostrel::test::alloc
