// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel monitor: every message that crosses ostrel-simd's bus, decoded, as
// it crosses.  The tool connects as a bus monitor (bus_frame.h): the hub
// copies each routed frame to it and never waits for it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <ostrel_sim_control.hpp>

#include "bus_frame.h"
#include "control_traffic.h"
#include "monitor_decode.h"
#include "ops_commands.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// The handler does nothing but set this flag, as little else is allowed in a signal handler. The
// loop in run_monitor tests it before each frame.
volatile sig_atomic_t stop_monitor = 0;
extern "C" void on_monitor_signal(int) { stop_monitor = 1; }

constexpr int kAckWaitMs = 2000;

// Asks the hub on the greeted connection |fd| to take it as a monitor: 0,
// or the errno of its refusal or of the failed exchange.
int become_monitor(int fd) {
    // The connection must already be greeted. The request carries token 1, and only an ack with
    // that token counts as the answer; any other frame in its place gives EPROTO. The ack's value
    // is 0 or the hub's errno.
    mts_bus::Header h;
    h.kind = mts_bus::Kind::monitor;
    h.token = 1;
    if (mts_bus::send_frame(fd, h, nullptr, 0) != 0) return errno;
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    mts_bus::Frame f;
    if (!next_frame(fd, buf, kAckWaitMs, &f)) return errno;
    if (f.h.kind != mts_bus::Kind::ack || f.h.token != 1) return EPROTO;
    return static_cast<int>(f.h.value);
}

// Takes a process id, a command name or "conn:" with a connection number. For connection 3,
// process 412, command "app", the texts "412", "app" and "conn:3" match, but "3" does not.
bool side_matches(const json &s, const std::string &want) {
    return want == std::to_string(s["pid"].get<uint32_t>()) || want == s["command"].get<std::string>() ||
           want == "conn:" + std::to_string(s["conn"].get<uint32_t>());
}

// Whether |s| is to be shown: --opcode names the service's messages, so
// registrations are left out with it.
bool wanted(const MonitorArgs &a, const Seen &s) {
    if (!a.opcodes.empty() && (!s.opcode || std::find(a.opcodes.begin(), a.opcodes.end(), *s.opcode) == a.opcodes.end() ||
                               s.j["kind"] == "registration"))
        return false;
    if (a.endpoints.empty()) return true;
    for (const std::string &e : a.endpoints)
        if (side_matches(s.j["from"], e) || side_matches(s.j["to"], e)) return true;
    return false;
}

// Gives the wait in the form poll expects, where -1 means no limit. A deadline already past is
// raised to 0, since a negative number would make poll wait for ever.
int ms_left(std::chrono::steady_clock::time_point end, bool limited) {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

// False always comes with errno set: ETIMEDOUT when nothing came within ms, EINTR after a signal,
// ECONNRESET when the other side closed, EPROTO for a frame that does not parse. run_monitor tells
// a normal end from a lost bus by it.
bool next_frame(int fd, std::vector<uint8_t> &buf, int ms, mts_bus::Frame *f) {
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, ms);
    if (rc <= 0) return errno = rc == 0 ? ETIMEDOUT : errno, false;
    // MSG_DONTWAIT keeps the limit of ms: should the datagram be gone after poll, the call fails
    // instead of blocking.
    const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) errno = ECONNRESET;
    if (n <= 0) return false;
    // The size is compared first, so that parse_frame is never given a length beyond the buffer.
    if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), f))
        return errno = EPROTO, false;
    return true;
}

int connect_monitor(const std::string &path, Failure *failure) {
    int err = 0;
    const int fd = greeted_connection(path, &err);
    if (fd < 0) {
        *failure = plain_failure(kExitFailed, "cannot reach the bus at " + path + ": " + bus_problem(err, path));
        return -1;
    }
    err = become_monitor(fd);
    if (err == 0) return fd;
    close(fd);
    *failure = plain_failure(kExitFailed, "the bus at " + path + " refused to be monitored: " + std::strerror(err));
    return -1;
}

int run_monitor(const Globals &g, const MonitorArgs &a) {
    const char *cmd = "monitor";
    if (g.json()) g.out->configure(g.out->quiet(), JsonStyle::compact);  // a stream: one line each
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    const int fd = connect_monitor(road->bus, &failure);
    if (fd < 0) return fail(*g.out, cmd, failure);
    // What it listens to, as watch says it: --quiet alone silences the line.
    if (!g.out->quiet()) error(*g.out, "", "monitoring the bus at " + road->bus + " (" + road->why + ")");
    struct sigaction sa {};
    sa.sa_handler = on_monitor_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a.timeout);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    unsigned shown = 0;
    int rc = kExitOk;
    ControlTraffic controls;
    while (!stop_monitor && (a.count == 0 || shown < a.count) && g.out->good()) {
        mts_bus::Frame f;
        mts_bus::Copy c;
        if (!next_frame(fd, buf, ms_left(end, a.timeout != 0), &f)) {
            if (errno == EINTR || errno == ETIMEDOUT) break;
            rc = fail(*g.out, cmd, plain_failure(kExitFailed, "the bus at " + road->bus + " went away: " + std::strerror(errno)));
            break;
        }
        if (f.h.kind != mts_bus::Kind::copy || !mts_bus::parse_copy(f.payload, f.h.payload_len, &c)) continue;
        const bool control = controls.take(c);
        if (control && !a.all) continue;
        const Seen s = decode_copy(c, f.h.value, a.hex, g.out->table_width(), control);
        if (!wanted(a, s)) continue;
        ++shown;
        if (g.json())
            g.out->json_line(s.j);
        else
            g.out->write(s.line + "\n");
        g.out->flush();
    }
    close(fd);
    if (rc == kExitOk && a.count != 0 && shown < a.count) rc = kExitNo;
    return rc;
}

}  // namespace ostrel::tool
