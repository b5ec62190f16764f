// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The connection to the hub: which bus new endpoints and services go to,
// connecting with the hub's greeting, and sending a frame within a bound.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bus_client_impl.h"

namespace mts_bus {

namespace client_parts {

namespace {

// Waits until |deadline| for the hub's greeting on a new connection: 0, or
// the errno that says why there is none: the hub's refusal (EUSERS for its
// connection limit, EACCES for our user), EACCES when it closed on us
// without a word, ETIMEDOUT when it said nothing in time.
int greeting(int fd, Clock::time_point deadline) {
    if (!hub_trusted(fd)) return EPERM;  // our own user's or root's; any user's for root
    int rc;
    do {  // a signal of the application does not end the wait
        pollfd p{fd, POLLIN, 0};
        rc = poll(&p, 1, ms_until(deadline));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc == 0 ? ETIMEDOUT : errno;
    uint8_t buf[kHeaderSize + 1];
    const ssize_t n = recv_datagram(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || errno == ECONNRESET ? EACCES : errno;
    Frame f;
    if (static_cast<size_t>(n) > sizeof buf || !parse_frame(buf, static_cast<size_t>(n), &f) ||
        f.h.kind != Kind::ack || f.h.token != 0)
        return EPROTO;
    return static_cast<int>(f.h.value);
}

}  // namespace

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

int send_bounded(int fd, const Header &h, const void *payload) {
    const auto deadline = Clock::now() + kSendWait;
    for (;;) {
        if (send_frame(fd, h, payload, MSG_DONTWAIT) == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{fd, POLLOUT, 0};
        if (Clock::now() >= deadline || poll(&p, 1, ms_until(deadline)) == 0) return EAGAIN;
    }
}

Err connect_greeted(const std::string &path, int *fd) {
    const auto deadline = Clock::now() + kControlWait;
    *fd = connect_client(path.c_str(), static_cast<int>(kControlWait / std::chrono::milliseconds(1)));
    if (*fd < 0) return errno;
    const Err err = greeting(*fd, deadline);
    if (err == 0) return 0;
    close(*fd);
    *fd = -1;
    return err;
}

ChosenBus &chosen_bus() {
    static ChosenBus c;
    return c;
}

std::string bus_in_use(std::string *named_by) {
    ChosenBus &c = chosen_bus();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.chosen) {
            if (named_by != nullptr) *named_by = "chosen by the program with mts_standin_use_bus";
            return c.path;
        }
    }
    const char *env = std::getenv("MTS_STANDIN_BUS");
    if (named_by != nullptr) *named_by = env != nullptr ? std::string("MTS_STANDIN_BUS=") + env : "";
    return named_bus_path();
}

}  // namespace client_parts

using namespace client_parts;

Err use_bus(const char *path) {
    std::string chosen = path == nullptr ? "" : std::strcmp(path, "default") == 0 ? default_bus_path() : path;
    if (chosen.size() > kMaxSocketPath) return ENAMETOOLONG;
    ChosenBus &c = chosen_bus();
    std::lock_guard<std::mutex> lock(c.mu);
    c.chosen = true;
    c.path = std::move(chosen);
    return 0;
}

bool named() { return !bus_in_use().empty(); }

std::string bus_named(std::string *named_by) {
    std::string by;
    std::string path = bus_in_use(&by);
    if (named_by != nullptr) *named_by = by;
    return path;
}

}  // namespace mts_bus

// ---- the control interface's bus calls ---------------------------------------

// The stand-in is built with hidden visibility; these are its exports
// (libmts.sym).
#pragma GCC visibility push(default)
extern "C" {

int mts_standin_bus_default_path(char *buf, size_t size) {
    const std::string path = mts_bus::default_bus_path();
    if (buf == nullptr || path.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

int mts_standin_bus_served(const char *path) {
    int fd = -1;
    if (path == nullptr || mts_bus::client_parts::connect_greeted(path, &fd) != 0) return 0;
    close(fd);
    return 1;
}

}  // extern "C"
#pragma GCC visibility pop
