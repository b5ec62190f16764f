// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Calls as the log and the faults see them.  Each mts_* call begins here
// (logged, and counted against the faults under one lock, so the log and
// the faults agree on the order of calls), does its work elsewhere, and
// finishes here with its result written into its log entry.
#pragma once

#include <mts.h>
#include <mts_standin.h>

#include <cstddef>
#include <cstdint>

#include "call_log.h"
#include "faults.h"
#include "messages.h"

namespace mts_standin {

struct Call {
    uint64_t seq;  // its log entry, found again by this number
    bool fired;    // a fault takes this call
    Fault fault;
};

// Completes a new log entry of the call; |log| takes a payload copy
// (keep_payload).  Called under the log's lock.
using FillEntry = void (*)(void *ctx, CallLog &log, mts_standin_call &entry);

// Logs a call of |function|, lets |fill| (if any) complete its entry, and
// with |faults| counts it against the faults (the four readers of a
// message take none).
Call begin_with(const char *function, endpoint ep, const msg_handle *msg, bool faults, FillEntry fill, void *ctx);

inline Call begin(const char *function, endpoint ep, const msg_handle *msg, bool faults) {
    return begin_with(function, ep, msg, faults, nullptr, nullptr);
}

// The same with |fill|, a callable of (CallLog &, mts_standin_call &).
template <typename Fill>
Call begin(const char *function, endpoint ep, const msg_handle *msg, bool faults, Fill fill) {
    return begin_with(
        function, ep, msg, faults,
        [](void *ctx, CallLog &log, mts_standin_call &entry) { (*static_cast<Fill *>(ctx))(log, entry); }, &fill);
}
// Records |result| in the call's entry, if the log still holds it.
int finish(const Call &call, int result);
// Whether an injected fault makes the call fail without effect.
inline bool fails_now(const Call &call) { return call.fired && call.fault.result == -1; }
// The call's result: -1 with errno |err|; else the fault's value or 0.
int outcome(const Call &call, Err err);
// -1 with the fault's errno.
int fail_now(const Call &call);

// The lock of the log and the faults, held across fork() (fork_guard.cpp).
void lock_calls_for_fork();
void unlock_calls_after_fork();
// The log and the faults, each under the same lock.
size_t log_size();
size_t log_dropped();
bool log_get(size_t i, mts_standin_call *out);
size_t log_count(const char *function);
void inject(Fault f);
// Empties the log and drops every pending fault.
void reset_calls();

}  // namespace mts_standin
