// Allocation-failure injection for tests: this executable's malloc, calloc,
// realloc and free count the allocations made by the code under test (the
// library, libcrypto, libc) and fail the k-th one.  Allocations made from
// the C++ runtime, the messaging stand-in or GoogleTest are passed through
// untouched and uncounted, so the harness itself never fails.
#pragma once

#include <cstddef>

namespace ostrel::test::alloc {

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
