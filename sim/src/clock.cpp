// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The service's clock: one word, the mode in its low two bits and the
// value above them, so that a reader in another process never sees half a
// change.
#include <ostrel_sim_clock.hpp>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace ostrel::sim {

namespace {

// Supplies the time a service goes by, which follows the system clock, runs at an offset from it
// or stands still, and converts times and durations to and from text. The setting is packed into
// one atomic word, kept in the ServiceClock itself or in a memfd mapping that another process can
// attach to for reading. Readers load and unpack that word at each call. set() checks the range,
// stores the new word and then calls the listeners, and advance() goes through it too.
static_assert(std::atomic<int64_t>::is_always_lock_free, "the clock's word is read across processes");

// Seconds of 0001-01-01 and of 9999-12-31T23:59:59, the years a time may take.
constexpr int64_t kFirstSecond = -62135596800;
constexpr int64_t kLastSecond = 253402300799;
// The widest gap between two allowed times, 315537897599 seconds. Four times that still fits in 64
// bits, so pack() loses nothing of a value in range.
constexpr int64_t kMaxOffset = kLastSecond - kFirstSecond;

int64_t pack(const ClockSetting &s) {
    // The shift leaves the low two bits clear for the mode. A value of -1 becomes -4 before the
    // mode is added, and unpack() shifts it back to -1 whatever the mode.
    return static_cast<int64_t>(static_cast<uint64_t>(s.value) << 2) | static_cast<int64_t>(s.mode);
}

ClockSetting unpack(int64_t word) {
    ClockSetting s;
    s.mode = static_cast<ClockSetting::Mode>(word & 3);
    s.value = word >> 2;  // arithmetic: the sign stays
    if (s.mode != ClockSetting::Mode::offset && s.mode != ClockSetting::Mode::frozen) s = ClockSetting{};
    return s;
}

bool in_range(const ClockSetting &s) {
    switch (s.mode) {
    case ClockSetting::Mode::real: return s.value == 0;
    case ClockSetting::Mode::offset: return s.value >= -kMaxOffset && s.value <= kMaxOffset;
    case ClockSetting::Mode::frozen: return s.value >= kFirstSecond && s.value <= kLastSecond;
    }
    // Reached when the mode holds a number that is none of the three, as a cast can produce.
    return false;
}

int64_t real_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Reads |n| decimal digits at |*at|.
bool digits(std::string_view t, size_t *at, size_t n, int *out) {
    // The position and the result are written only once all the digits are read, so a failed read
    // leaves both as they were.
    if (*at + n > t.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = t[*at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *at += n;
    *out = v;
    return true;
}

bool expect(std::string_view t, size_t *at, char c) {
    // A lower-case t is taken for the T between date and time.
    if (*at >= t.size() || (t[*at] != c && !(c == 'T' && t[*at] == 't'))) return false;
    ++*at;
    return true;
}

// The days from 1970-01-01 to |y|-|m|-|d| (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last, so January and February belong
    // to the year before. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// |m| must be 1 to 12, as it indexes the table.
unsigned days_in_month(int y, int m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

ClockSetting clock_at(int64_t when, bool frozen) {
    if (frozen) return {ClockSetting::Mode::frozen, when};
    // Keeps the distance to the real time, so the clock shows |when| now and runs on from there.
    return {ClockSetting::Mode::offset, when - real_now()};
}

int64_t real_now() { return real_ns() / 1000000000; }

ServiceClock::ServiceClock(ClockSetting setting) : word_(&own_) {
    // A setting out of range is dropped without an error, and own_ keeps its initial value.
    if (in_range(setting)) own_ = pack(setting);
}

// Takes over the mapping and the descriptor; the destructor unmaps the one and closes the other.
ServiceClock::ServiceClock(std::atomic<int64_t> *word, int fd, bool writable)
    : word_(word), fd_(fd), writable_(writable) {}

std::shared_ptr<ServiceClock> ServiceClock::make_shared(ClockSetting setting, std::string *error) {
    const int fd = memfd_create("ostrel-clock", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(sizeof(std::atomic<int64_t>))) != 0) {
        *error = std::string("cannot make the clock's shared memory: ") + std::strerror(errno);
        // Closed only after the message is built, since close() may change errno.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map the clock's shared memory: ") + std::strerror(errno);
        close(fd);
        return nullptr;
    }
    auto *word = new (p) std::atomic<int64_t>(in_range(setting) ? pack(setting) : 0);
    return std::shared_ptr<ServiceClock>(new ServiceClock(word, fd, true));
}

std::shared_ptr<ServiceClock> ServiceClock::attach(int fd, std::string *error) {
    struct stat st;
    // The size is checked because touching a mapped page that lies wholly beyond the end of the
    // file raises SIGBUS.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(sizeof(std::atomic<int64_t>))) {
        *error = "descriptor " + std::to_string(fd) + " is not a clock's shared memory";
        // On failure the descriptor stays open and with the caller; on success the new clock
        // closes it.
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = std::string("cannot map the clock's shared memory: ") + std::strerror(errno);
        return nullptr;
    }
    // The mapping is read-only and a store to it would fault, so writable_ is false and set()
    // returns before it stores.
    return std::shared_ptr<ServiceClock>(new ServiceClock(static_cast<std::atomic<int64_t> *>(p), fd, false));
}

ServiceClock::~ServiceClock() {
    if (word_ != &own_) munmap(word_, sizeof(std::atomic<int64_t>));
    if (fd_ >= 0) close(fd_);
}

// The acquire load pairs with the release store in set().
ClockSetting ServiceClock::setting() const { return unpack(word_->load(std::memory_order_acquire)); }

int64_t ServiceClock::now() const {
    const ClockSetting s = setting();
    switch (s.mode) {
    case ClockSetting::Mode::frozen: return s.value;
    case ClockSetting::Mode::offset: return real_now() + s.value;
    case ClockSetting::Mode::real: break;
    }
    return real_now();
}

int64_t ServiceClock::ms_until(int64_t when) const {
    const ClockSetting s = setting();
    // A frozen clock reaches |when| only through a new setting, so -1 says that no wait can be
    // given; 0 means that |when| is reached.
    if (s.mode == ClockSetting::Mode::frozen) return s.value >= when ? 0 : -1;
    const int64_t offset = s.mode == ClockSetting::Mode::offset ? s.value : 0;
    // The clock shows |when| from the real instant when - offset on.
    const int64_t left_ns = (when - offset) * 1000000000 - real_ns();
    // Rounds up, so that a wait of this length does not end early: 1500000 ns left give 2 ms, not
    // 1.
    return left_ns <= 0 ? 0 : (left_ns + 999999) / 1000000;
}

bool ServiceClock::set(ClockSetting setting) {
    if (!writable_ || !in_range(setting)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    word_->store(pack(setting), std::memory_order_release);
    // The listeners run with mu_ held, so one that calls set(), listen() or unlisten() on this
    // clock would deadlock. Only those registered on this object are called, not those of a clock
    // attached elsewhere.
    for (const auto &[id, fn] : listeners_) fn();
    return true;
}

bool ServiceClock::advance(int64_t seconds) {
    const ClockSetting s = setting();
    if (s.mode == ClockSetting::Mode::frozen) return set({s.mode, s.value + seconds});
    // A clock that follows the real time turns into an offset one here, while a frozen one stays
    // frozen.
    return set({ClockSetting::Mode::offset, s.value + seconds});
}

uint64_t ServiceClock::listen(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.emplace_back(next_id_, std::move(fn));
    return next_id_++;
}

void ServiceClock::unlisten(uint64_t id) {
    // Waits for a set() that is calling the listeners, so once this returns the removed one is
    // neither running nor called again.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(listeners_, [id](const auto &l) { return l.first == id; });
}

std::optional<int64_t> parse_when(std::string_view t) {
    // After the @ come seconds since 1970, a minus sign allowed: @-1 is 1969-12-31T23:59:59Z.
    if (t.starts_with("@")) {
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), v);
        if (t.size() == 1 || ec != std::errc() || end != t.data() + t.size() || v < kFirstSecond || v > kLastSecond)
            return std::nullopt;
        return v;
    }
    size_t at = 0;
    int y, mo, d, h, mi, s;
    if (!digits(t, &at, 4, &y) || !expect(t, &at, '-') || !digits(t, &at, 2, &mo) || !expect(t, &at, '-') ||
        !digits(t, &at, 2, &d) || !expect(t, &at, 'T') || !digits(t, &at, 2, &h) || !expect(t, &at, ':') ||
        !digits(t, &at, 2, &mi) || !expect(t, &at, ':') || !digits(t, &at, 2, &s))
        return std::nullopt;
    // The month is tested before days_in_month() uses it. A second of 60 passes, for leap seconds.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo) || h > 23 || mi > 59 ||
        s > 60)
        return std::nullopt;
    if (at < t.size() && t[at] == '.') {  // a fraction of a second, dropped
        const size_t from = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == from) return std::nullopt;
    }
    int64_t zone = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        const int sign = t[at++] == '-' ? -1 : 1;
        int zh, zm;
        if (!digits(t, &at, 2, &zh) || !expect(t, &at, ':') || !digits(t, &at, 2, &zm) || zh > 23 || zm > 59)
            return std::nullopt;
        // The zone is how far local time is ahead of UTC and is subtracted below: 12:00:00+02:00
        // gives 7200, hence 10:00:00Z.
        zone = sign * (zh * 3600 + zm * 60);
    } else {
        // A time without a zone is refused, as it would not name one instant.
        return std::nullopt;
    }
    if (at != t.size()) return std::nullopt;
    // A leap second counts as the second before it, so 23:59:60 and 23:59:59 give the same result.
    const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                         h * 3600 + mi * 60 + std::min(s, 59) - zone;
    // Checked again because the zone can push a valid date out of range: 0001-01-01T00:00:00+01:00
    // lies an hour before the first second.
    if (secs < kFirstSecond || secs > kLastSecond) return std::nullopt;
    return secs;
}

std::optional<int64_t> parse_duration(std::string_view t) {
    int sign = 1;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        sign = t[0] == '-' ? -1 : 1;
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    int64_t total = 0;
    // Each round takes a number and its unit: 1h30m adds 3600, then 1800, for 5400.
    while (!t.empty()) {
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // A number that ends the text has no unit, so a bare 90 is refused and *end is not read
        // past the text.
        if (ec != std::errc() || end == t.data() || end == t.data() + t.size()) return std::nullopt;
        int64_t unit = 0;
        switch (*end) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return std::nullopt;
        }
        if (n > kMaxOffset / unit || total + n * unit > kMaxOffset) return std::nullopt;
        total += n * unit;
        t.remove_prefix(static_cast<size_t>(end - t.data()) + 1);
    }
    return sign * total;
}

std::string when_text(int64_t when) {
    // Division truncates towards zero, so a time before 1970 needs a day less: -1 gives day -1 and
    // rest 86399, which is 23:59:59 on 1969-12-31.
    const int64_t days = when / 86400 - (when % 86400 < 0 ? 1 : 0);
    const int64_t rest = when - days * 86400;
    // civil_from_days
    const int64_t z = days + 719468;
    // The reverse of days_from_civil(), again with years from March: day 0 gives era 4, doe
    // 135080, yoe 369, doy 306 and mp 10, which is January 1, and the year goes up by one to 1970.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    char buf[64];
    const auto hms = static_cast<unsigned>(rest);  // 0 to 86399
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m % 100, d % 100,
                  hms / 3600 % 100, hms / 60 % 60, hms % 60);
    return buf;
}

std::string duration_text(int64_t seconds) {
    std::string out = seconds < 0 ? "-" : "+";
    // Negated as unsigned, because the lowest int64_t has no positive counterpart.
    uint64_t left = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
    // Zero would skip each unit below and leave a bare sign.
    if (left == 0) return "+0s";
    // Units with a count of zero are left out: 90000 becomes +1d1h, and -5400 becomes -1h30m.
    for (const auto &[unit, mark] : {std::pair<uint64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}}) {
        if (left < unit) continue;
        out += std::to_string(left / unit) + mark;
        left %= unit;
    }
    return out;
}

std::string setting_text(const ClockSetting &s) {
    switch (s.mode) {
    case ClockSetting::Mode::frozen: return "frozen at " + when_text(s.value);
    case ClockSetting::Mode::offset:
        // The time in brackets is worked out at the call, so the same offset reads differently a
        // second later.
        return "offset " + duration_text(s.value) + " (now " + when_text(real_now() + s.value) + ")";
    case ClockSetting::Mode::real: break;
    }
    return "real";
}

}  // namespace ostrel::sim
