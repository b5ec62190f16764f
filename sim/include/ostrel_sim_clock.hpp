// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_clock.hpp - the clock of one simulated certificate service.
//
// Every answer of the simulator that depends on time reads its clock:
// verification (OpenSSL's own verification time, X509_VERIFY_PARAM_set_time),
// the validity of CRLs in revocation checks, and each record's status.
// Nothing outside the service is touched: the process's own time, and every
// other process's, stay real.
//
// A clock is real time, or real time moved by an offset (a clock set to a
// time runs on from there), or one time that stands still (frozen).  Its
// setting is one word, which may live in memory shared with other
// processes: ostrel-simd's worker processes read the daemon's clock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sim {

struct ClockSetting {
    enum class Mode : uint32_t {
        real = 0,    // real time
        offset = 1,  // real time and |value| seconds
        frozen = 2,  // |value|, seconds since 1970 (UTC), standing still
    };
    Mode mode = Mode::real;
    int64_t value = 0;
    bool operator==(const ClockSetting &) const = default;
};

// The setting of a clock set to |when| (a frozen one stands there).
ClockSetting clock_at(int64_t when, bool frozen);

class ServiceClock {
public:
    // A clock of this process alone, at |setting|.
    explicit ServiceClock(ClockSetting setting = {});
    // A clock whose setting lives in memory that other processes may map
    // (shared_fd()); null, with |*error| set, when it cannot be made.
    static std::shared_ptr<ServiceClock> make_shared(ClockSetting setting, std::string *error);
    // The clock whose shared memory is |fd| (another process's), read
    // only: set() changes nothing.  Null, with |*error| set, when |fd| is
    // not such memory.
    static std::shared_ptr<ServiceClock> attach(int fd, std::string *error);
    ~ServiceClock();
    ServiceClock(const ServiceClock &) = delete;
    ServiceClock &operator=(const ServiceClock &) = delete;

    // The time by this clock, seconds since 1970 (UTC).
    int64_t now() const;
    ClockSetting setting() const;
    // Changes the setting (values that would leave the years 1 to 9999 are
    // refused: false); each listener hears of it after.
    bool set(ClockSetting setting);
    // Moves the clock by |seconds|: an offset grows, a frozen clock moves
    // and stays frozen, a real one takes the offset.
    bool advance(int64_t seconds);
    // The real milliseconds until this clock shows |when| (0 when it
    // does); -1 for a frozen clock that never will.
    int64_t ms_until(int64_t when) const;
    // The shared memory's descriptor (-1 for a clock of one process).
    int shared_fd() const { return fd_; }

    // |fn| is called, on the thread that changed the setting, after each
    // change; it must not call set() or listen().  Returns its id.
    uint64_t listen(std::function<void()> fn);
    void unlisten(uint64_t id);

private:
    ServiceClock(std::atomic<int64_t> *word, int fd, bool writable);
    std::atomic<int64_t> own_{0};
    std::atomic<int64_t> *word_;
    int fd_ = -1;
    bool writable_ = true;
    std::mutex mu_;
    uint64_t next_id_ = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
};

// Real time, seconds since 1970.
int64_t real_now();

// RFC 3339 in UTC or with an offset ("2031-01-01T00:00:00Z",
// "2031-01-01T02:00:00+02:00", fractions of a second dropped), or the
// seconds since 1970 after "@" ("@1924992000"); nullopt otherwise.
std::optional<int64_t> parse_when(std::string_view text);
// A signed duration: a number and its unit, s, m, h or d ("90d", "36h",
// "-10m"), several in a row summed ("1h30m"); nullopt otherwise.
std::optional<int64_t> parse_duration(std::string_view text);
// "2031-01-01T00:00:00Z".
std::string when_text(int64_t when);
// "+90d", "-1h30m", "+0s".
std::string duration_text(int64_t seconds);
// How a setting reads: "real", "offset +90d (now 2031-...)", "frozen at
// 2031-...".
std::string setting_text(const ClockSetting &s);

}  // namespace ostrel::sim
