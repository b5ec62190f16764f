// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in across fork().  The forking thread takes every lock of the
// stand-in before the fork and lets go of them after it, in the parent and
// in the child alike, so that the child finds none held by a thread that it
// does not have; the child then forgets the parent's bus service.  (The
// parent's bus endpoints know their owner and fail in the child with
// EBADF: bus_endpoints.cpp.)  The locks are taken in the order in which the
// stand-in nests them, the message table's last.
#include <pthread.h>

#include "bus_client.h"
#include "calls.h"
#include "local_backend.h"
#include "messages.h"

namespace mts_standin {

namespace {

void before_fork() {
    lock_calls_for_fork();
    local::lock_for_fork();
    mts_bus::lock_for_fork();
    messages().lock_for_fork();
}

void after_fork_in_parent() {
    messages().unlock_after_fork();
    mts_bus::unlock_after_fork();
    local::unlock_after_fork();
    unlock_calls_after_fork();
}

void after_fork_in_child() {
    mts_bus::forget_parent_service();
    after_fork_in_parent();
}

// Registered as the library is loaded, before any call can hold a lock.
[[maybe_unused]] const bool g_watched = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;

}  // namespace

}  // namespace mts_standin
