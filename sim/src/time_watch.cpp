// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "time_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel::sim::detail {

namespace {

// What a record's status is: its verification status and whether a usable
// CRL covers it.
bool same_status(const kiv_cert_info &a, const kiv_cert_info &b) {
    // The whole |methods| array is compared, entries past |count| included, so two records match
    // only when their unused entries match too.
    return a.info_word_1 == b.info_word_1 && a.revoke_check_methods.count == b.revoke_check_methods.count &&
           std::memcmp(a.revoke_check_methods.methods, b.revoke_check_methods.methods,
                       sizeof a.revoke_check_methods.methods) == 0;
}

}  // namespace

std::unique_ptr<TimeWatch> TimeWatch::start(std::shared_ptr<ServiceClock> clock, std::string *error) {
    std::unique_ptr<TimeWatch> t(new TimeWatch());
    // Neither end may block: heard() reads until the pipe is empty, and the listener writes even
    // when it is full.
    if (pipe2(t->pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot make the clock's wake-up pipe: ") + std::strerror(errno);
        return nullptr;
    }
    t->clock_ = std::move(clock);
    // The listener captures the descriptor, not the object, so it must be removed before that
    // descriptor is closed.
    const int wake = t->pipe_[1];
    t->listener_ = t->clock_->listen([wake] {
        const char one = 1;
        (void)!write(wake, &one, 1);  // a full pipe has woken the watcher already
    });
    return t;
}

TimeWatch::~TimeWatch() {
    // |clock_| is null when start() failed at the pipe; otherwise the listener goes first, since a
    // closed descriptor's number can be reused.
    if (clock_) clock_->unlisten(listener_);
    for (int fd : pipe_)
        if (fd >= 0) close(fd);
}

void TimeWatch::heard() {
    char buf[64];
    while (read(pipe_[0], buf, sizeof buf) > 0) {
    }
    moved_ = true;
}

void TimeWatch::rebase(std::shared_ptr<const Store> store, int64_t at) {
    store_ = std::move(store);
    last_ = at;
}

int64_t TimeWatch::due_ms() const {
    if (moved_) return 0;
    if (!store_) return -1;
    const std::optional<int64_t> next = store_->timeline().next_change(last_);
    return next ? clock_->ms_until(*next) : -1;
}

std::vector<CertId> TimeWatch::look(int64_t *at) {
    std::vector<CertId> changed;
    *at = clock_->now();
    // |*at| is set even when no look is due; due_ms() must run before |moved_| and |last_| change,
    // as it reads both.
    if (due_ms() != 0) return changed;
    moved_ = false;
    const int64_t before = last_;
    last_ = *at;
    if (!store_) return changed;
    // may_differ() only names candidates. Comparing the two end times means a status that changed
    // and changed back in between is not reported.
    for (const CertId &id : store_->timeline().may_differ(before, *at))
        if (!same_status(store_->record(id, before), store_->record(id, *at))) changed.push_back(id);
    return changed;
}

}  // namespace ostrel::sim::detail
