// An allocation probe for the certificate information tests.  Their
// executables link with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,
// --wrap=free, so every allocation that the library's objects make passes
// through here.  While a Recording is alive each call is logged, the k-th
// allocation can be made to fail, and in guarded mode every block ends
// exactly where an inaccessible page begins, so a read or write one byte
// past any block faults.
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

struct Options {
    unsigned fail_nth = 0;  // 1: the first allocation fails; 0: none fails
    bool guarded = false;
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
};

}  // namespace ostrel::test::alloc
