// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "calls.h"

#include <cerrno>
#include <mutex>

namespace mts_standin {

namespace {

struct Record {
    std::mutex mu;
    CallLog log;
    Faults faults;
};

Record &record() {
    static Record r;
    return r;
}

}  // namespace

Call begin_with(const char *function, endpoint ep, const msg_handle *msg, bool faults, FillEntry fill, void *ctx) {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    mts_standin_call &c = r.log.append(function, ep, msg);
    if (fill != nullptr) fill(ctx, r.log, c);
    Call call{r.log.newest_seq(), false, {}};
    if (faults) call.fired = r.faults.take(function, &call.fault);
    return call;
}

void lock_calls_for_fork() { record().mu.lock(); }
void unlock_calls_after_fork() { record().mu.unlock(); }

int finish(const Call &call, int result) {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    if (mts_standin_call *c = r.log.find(call.seq)) c->result = result;
    return result;
}

int outcome(const Call &call, Err err) {
    if (err != 0) {
        finish(call, -1);
        errno = err;
        return -1;
    }
    return finish(call, call.fired ? call.fault.result : 0);
}

int fail_now(const Call &call) {
    finish(call, -1);
    errno = call.fault.err;
    return -1;
}

size_t log_size() {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.log.size();
}

size_t log_dropped() {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.log.dropped();
}

bool log_get(size_t i, mts_standin_call *out) {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    if (i >= r.log.size()) return false;
    *out = r.log.at(i);
    return true;
}

size_t log_count(const char *function) {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.log.count(function);
}

void inject(Fault f) {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    r.faults.add(std::move(f));
}

void reset_calls() {
    Record &r = record();
    std::lock_guard<std::mutex> lock(r.mu);
    r.log.clear();
    r.faults.clear();
}

}  // namespace mts_standin
