/* An allocation probe for the store tests: the test executable's own
 * malloc, calloc, realloc and free, forwarding to the C library's allocator.
 * Between start and stop it counts allocations, can make one of them fail,
 * and tracks which blocks are still live, so a test sees what a call leaked
 * and how it handled a failed allocation. */
#ifndef OSTREL_TEST_ALLOC_PROBE_H
#define OSTREL_TEST_ALLOC_PROBE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts tracking.  With |fail_at| > 0 the fail_at-th allocation from now
 * fails (null, errno ENOMEM); with 0 none fails. */
void alloc_probe_start(long fail_at);
/* Stops tracking and returns the number of blocks allocated since start that
 * are still live, or (size_t)-1 when there were too many to track. */
size_t alloc_probe_stop(void);
/* Whether the armed failure has happened since start. */
int alloc_probe_failed(void);
/* Allocations and releases between pause and resume are not counted (the
 * tests' own bookkeeping inside the other seams).  Pauses nest. */
void alloc_probe_pause(void);
void alloc_probe_resume(void);

#ifdef __cplusplus
}
#endif

#endif
