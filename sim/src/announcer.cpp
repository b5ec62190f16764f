// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "announcer.h"

#include <algorithm>

namespace ostrel::sim::detail {

namespace {

// The first pause before a file is tried again, and the longest.
constexpr std::chrono::milliseconds kFirstRetry(50), kLongestRetry(5000);

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

// With no runtime store missing_ stays empty, so fill() reports success and changed() announces at
// once.
bool Announcer::fill(const Store &now) {
    missing_ = runtime_ ? runtime_->publish(now) : std::vector<std::string>();
    if (missing_.empty()) {
        retry_at_.reset();
        delay_ = std::chrono::milliseconds(0);
        return true;
    }
    // Doubles the pause: from 0 it becomes 50 ms, then 100, 200 and so on to 3200, then 5000,
    // where it stays until a fill() succeeds and sets it back to 0.
    delay_ = std::min(kLongestRetry, std::max(kFirstRetry, delay_ * 2));
    retry_at_ = Clock::now() + delay_;
    return false;
}

void Announcer::start(const Store &now) { (void)fill(now); }

bool Announcer::changed(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now,
                        const std::function<void()> &served) {
    const bool whole = fill(*now);
    served();
    // Only the first change of a hold sets these, so later ones are compared with the snapshot
    // last announced, and the longest hold runs from that first change.
    if (!held_from_) {
        held_from_ = before;
        held_since_ = Clock::now();
    }
    if (!whole && Clock::now() - held_since_ < longest_hold_) return false;
    announce(now);
    return true;
}

bool Announcer::retry(const std::shared_ptr<const Store> &now) {
    const bool whole = fill(*now);
    // After start(), or once a hold has run out, files may be missing with nothing held: the try
    // still publishes them but has nothing to announce.
    if (!held_from_ || (!whole && Clock::now() - held_since_ < longest_hold_)) return false;
    announce(now);
    return true;
}

void Announcer::announce(const std::shared_ptr<const Store> &now) {
    if (!missing_.empty() && tell_) tell_("announced while the runtime store misses " + joined(missing_));
    const std::shared_ptr<const Store> from = std::move(held_from_);
    held_from_.reset();
    if (send_)
        for (const Change &c : changes(from, now)) send_(c);
}

}  // namespace ostrel::sim::detail
