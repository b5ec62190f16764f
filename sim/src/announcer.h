// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The announcement of store changes, held until the runtime store holds
// the CA files their records name: a file that cannot be written for now
// (no space, an I/O error) is tried again, each time later, and the
// changes since the last announcement go out once it is written.  One
// that stays unwritten past the longest hold does not stop them: they go
// out, and the files still missing are told.  Used on the watcher's
// thread alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "changes.h"
#include "runtime_store.h"
#include "store.h"

namespace ostrel::sim::detail {

class Announcer {
public:
    using Clock = std::chrono::steady_clock;
    using Send = std::function<void(const Change &)>;
    using Tell = std::function<void(const std::string &)>;

    // |runtime| (null: none kept) outlives it; |send| (none: nothing is
    // announced) sends one change's notifications; |tell| hears of files
    // announced without.
    Announcer(RuntimeStore *runtime, std::chrono::milliseconds longest_hold, Send send, Tell tell)
        : runtime_(runtime), longest_hold_(longest_hold), send_(std::move(send)), tell_(std::move(tell)) {}

    // Fills the runtime store from the first snapshot; nothing is announced.
    void start(const Store &now);
    // Fills the runtime store from |now|, before anyone hears of it; call
    // |served| then (|now| is served from there on), and announces what
    // changed since the last announcement once the files are there.  True
    // when it announced (every change up to |now| has gone out).
    bool changed(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now,
                 const std::function<void()> &served);
    // When the files missing are to be tried again, if any are.
    std::optional<Clock::time_point> retry_at() const { return retry_at_; }
    // Tries them again, against |now|, the snapshot served; true when it
    // announced what it held.
    bool retry(const std::shared_ptr<const Store> &now);

private:
    // Whether the runtime store holds what |now| names; schedules the next
    // try when it does not.
    bool fill(const Store &now);
    void announce(const std::shared_ptr<const Store> &now);

    RuntimeStore *runtime_;
    const std::chrono::milliseconds longest_hold_;
    Send send_;
    Tell tell_;
    std::vector<std::string> missing_;
    std::optional<Clock::time_point> retry_at_;
    std::chrono::milliseconds delay_{0};
    // The snapshot last announced, while an announcement is held, and since
    // when it is held.
    std::shared_ptr<const Store> held_from_;
    Clock::time_point held_since_;
};

}  // namespace ostrel::sim::detail
