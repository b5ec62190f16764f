// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What time changes in the records of the store that a watcher serves: it
// tells the watcher's thread when to look next (the next time a status may
// change, by the service's clock) and wakes it when the clock moves; a look
// finds the records whose status changed since the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ostrel_sim_clock.hpp>

#include "store.h"

namespace ostrel::sim::detail {

class TimeWatch {
public:
    // Null, with |*error| set, when it cannot make its wake-up pipe.
    static std::unique_ptr<TimeWatch> start(std::shared_ptr<ServiceClock> clock, std::string *error);
    ~TimeWatch();
    TimeWatch(const TimeWatch &) = delete;
    TimeWatch &operator=(const TimeWatch &) = delete;

    // Readable after the clock moved; poll it beside the watcher's own.
    int fd() const { return pipe_[0]; }
    // Empties fd(): the move is noted for the next look.
    void heard();
    // |store| is served from time |at| on, its records as they are then.
    void rebase(std::shared_ptr<const Store> store, int64_t at);
    // The real milliseconds until a look is due (0: now); -1 for none.
    int64_t due_ms() const;
    // The records whose status changed since the last look (or rebase),
    // in the store served, as of |*at|, the time of this look; none when
    // no look is due.
    std::vector<CertId> look(int64_t *at);
    const std::shared_ptr<const Store> &store() const { return store_; }

private:
    TimeWatch() = default;
    std::shared_ptr<ServiceClock> clock_;
    uint64_t listener_ = 0;
    int pipe_[2] = {-1, -1};
    bool moved_ = false;
    std::shared_ptr<const Store> store_;
    int64_t last_ = 0;  // the time of the last look
};

}  // namespace ostrel::sim::detail
