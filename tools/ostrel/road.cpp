// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The order in which the tool picks the certificate service, and the look
// at a bus that tells whether a hub serves it.
#include "road.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bus_dirs.h"
#include "bus_frame.h"

namespace ostrel::tool {

namespace {

constexpr int kGreetWaitMs = 2000;

// The hub's greeting on the new connection |fd|: 0, or why there is none.
int await_greeting(int fd) {
    if (!mts_bus::hub_trusted(fd)) return EPERM;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGreetWaitMs);
    int rc;
    do {  // a signal does not end the wait
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc == 0 ? ETIMEDOUT : errno;
    uint8_t buf[mts_bus::kHeaderSize + 1];
    const ssize_t n = mts_bus::recv_datagram(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || errno == ECONNRESET ? EACCES : errno;  // closed on us: refused
    mts_bus::Frame f;
    if (static_cast<size_t>(n) > sizeof buf || !mts_bus::parse_frame(buf, static_cast<size_t>(n), &f) ||
        f.h.kind != mts_bus::Kind::ack || f.h.token != 0)
        return EPROTO;
    return 0;
}

// The demo store, after a look at the default bus |path| that found no
// hub there (|err|): silent when there is no socket at all, else a note.
Road demo_road(const Output &out, const std::string &path, int err) {
    const bool nothing_there = err == ENOENT || err == ENOTDIR;
    if (!nothing_there)
        note(out, "ostrel: the default bus at " + path + " cannot be used (" + bus_problem(err, path) +
             "); answering from the simulator in process on the demo store");
    return {"", "the demo store: no bus or store named, and " +
                    (nothing_there ? "nothing serves the default bus at " + path
                                   : "the default bus at " + path + " cannot be used")};
}

}  // namespace

std::string named_bus() { return mts_bus::named_bus_path(); }  // "default": the default socket

int greeted_connection(const std::string &path, int *err) {
    const int fd = mts_bus::connect_client(path.c_str());
    if (fd < 0) return *err = errno, -1;
    *err = await_greeting(fd);
    if (*err == 0) return fd;
    close(fd);
    return -1;
}

std::string bus_problem(int err, const std::string &path) {
    std::string text = std::strerror(err);
    // A directory on the way that the walk refuses is named.
    if (err == ELOOP || err == ENOTDIR || err == EPERM)
        if (const mts_bus::DirProblem p = mts_bus::walk_socket_dirs(path, false); p.err == err)
            return text + ": " + p.text();
    switch (err) {
    case EPERM: return text + ": its hub runs as another user";
    case EACCES: return text + ": its hub refused this user";
    case EUSERS: return "connection limit reached: its hub serves as many peers as it may; try again later";
    case ECONNREFUSED: return text + ": nothing serves the socket; is ostrel-simd running?";
    case ENOENT: return text + ": is ostrel-simd running?";
    case ETIMEDOUT: return text + ": its hub did not greet within 2 s";
    case EPROTO: return text + ": what answers there is no bus hub";
    default: return text;
    }
}

std::optional<Road> choose_road(const Globals &g, bool bus_only, Failure *failure) {
    if (g.store_named && !g.bus.empty() && !bus_only) {
        *failure = plain_failure(kExitUsage, "--store and --bus name two services; give one of them");
        return std::nullopt;
    }
    if (!g.bus.empty()) return Road{g.bus, "named by --bus"};
    if (g.store_named && !bus_only) return Road{"", "named by --store"};
    if (const std::string env = named_bus(); !env.empty()) return Road{env, "named by MTS_STANDIN_BUS"};
    if (g.store_from_env && !bus_only) return Road{"", "named by OSTREL_STORE"};
    const std::string fallback = mts_bus::default_bus_path();
    if (bus_only) return Road{fallback, "the default bus"};
    if (g.no_sim) return Road{"", "--no-sim: whatever serves the service address in process"};
    int err = 0;
    const int fd = greeted_connection(fallback, &err);
    if (fd < 0) return demo_road(*g.out, fallback, err);
    close(fd);
    return Road{fallback, "the default bus: a hub serves it"};
}

}  // namespace ostrel::tool
