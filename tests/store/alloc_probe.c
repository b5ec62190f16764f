/* The store tests' allocator: the C library's, seen through a probe. */
#include "alloc_probe.h"

#include <errno.h>
#include <stdint.h>

/* Stands in for the process's malloc, calloc, realloc and free and passes the work to glibc's
   __libc_ entry points. While tracking is on and no pause is open, an allocation call first takes
   a number, which may make it fail, and the block it returns enters a hash table that free and
   realloc remove it from. Starting resets the table and counters; stopping reports what is left.
   This state is static and has no lock, so counts assume one thread at a time. */
extern void *__libc_malloc(size_t n);
extern void *__libc_calloc(size_t count, size_t n);
extern void *__libc_realloc(void *p, size_t n);
extern void __libc_free(void *p);

enum { kSlots = 16384 };

static int tracking;
static int paused;
static long fail_at;
static long allocations;
static int failed;
static int overflow;
static size_t live;
static void *slots[kSlots]; /* open addressing; null is empty, kTombstone was freed */
static char tombstone;
#define kTombstone ((void *)&tombstone)

/* Drops the low four bits, which 16-byte alignment leaves zero, then scatters neighbours: 0x10
   goes to slot 14769, 0x20 to 13154. */
static size_t slot_of(const void *p) { return (size_t)(((uintptr_t)p >> 4) * 2654435761u) % kSlots; }

static void remember(void *p) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
        if (slots[i] == NULL || slots[i] == kTombstone) {
            slots[i] = p;
            ++live;
            return;
        }
    }
    overflow = 1;
}

static void forget(const void *p) {
    size_t i = slot_of(p);
    for (size_t n = 0; n < kSlots && slots[i] != NULL; ++n, i = (i + 1) % kSlots) {
        if (slots[i] == p) {
            /* Null here would cut the probe chain: with two blocks hashed to slot 5, the second
               sits in 6 and could no longer be found. */
            slots[i] = kTombstone;
            --live;
            return;
        }
    }
}

static int counting(void) { return tracking && !paused; }

/* Counts one allocation; returns nonzero when it is the one to fail. */
static int must_fail(void) {
    if (!counting()) return 0;
    ++allocations;
    if (fail_at > 0 && allocations == fail_at) {
        failed = 1;
        return 1;
    }
    return 0;
}

void *malloc(size_t n) {
    if (must_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_malloc(n);
    if (p != NULL && counting()) remember(p);
    return p;
}

void *calloc(size_t count, size_t n) {
    if (must_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_calloc(count, n);
    if (p != NULL && counting()) remember(p);
    return p;
}

void *realloc(void *old, size_t n) {
    if (must_fail()) {
        errno = ENOMEM;
        return NULL;
    }
    void *p = __libc_realloc(old, n);
    if (counting()) {
        /* A null result with n above 0 is a failure that leaves old allocated, so it stays in the
           table. */
        if (old != NULL && (p != NULL || n == 0)) forget(old); /* moved, or released by a size of 0 */
        if (p != NULL) remember(p);
    }
    return p;
}

void free(void *p) {
    if (p != NULL && counting()) forget(p);
    __libc_free(p);
}

void alloc_probe_start(long fail_at_allocation) {
    for (size_t i = 0; i < kSlots; ++i) slots[i] = NULL;
    live = 0;
    overflow = 0;
    allocations = 0;
    failed = 0;
    paused = 0;
    fail_at = fail_at_allocation;
    tracking = 1;
}

size_t alloc_probe_stop(void) {
    tracking = 0;
    fail_at = 0;
    return overflow ? (size_t)-1 : live;
}

int alloc_probe_failed(void) { return failed; }

void alloc_probe_pause(void) { ++paused; }

void alloc_probe_resume(void) { --paused; }
