// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A worker process of ostrel-simd: forked from the daemon with the
// snapshot of a reading, it answers requests from that snapshot alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <ostrel_sim.hpp>

#include "bus_frame.h"
#include "worker_process.h"
#include "workers.h"

namespace ostrel::simd {

namespace {

using mts_bus::Frame;
using mts_bus::Header;
using mts_bus::Kind;

constexpr int kWorkerFd = 3;  // where a worker keeps its socket

void say(const std::string &line) {
    const std::string l = "ostrel-simd: worker " + std::to_string(getpid()) + " " + line + "\n";
    (void)!write(STDERR_FILENO, l.data(), l.size());
}

// The forked copy keeps standard input, output and error and its socket
// (at kWorkerFd): the daemon's other descriptors (the bus, its clients,
// the store's watch, the other workers) are not its own.  It starts with
// no signal blocked and SIGPIPE as the default, as a program of its own.
bool settle_in(int fd) {
    if (fd != kWorkerFd && dup2(fd, kWorkerFd) != kWorkerFd) return false;
    if (close_range(kWorkerFd + 1, ~0u, 0) != 0) return false;
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    return true;
}

}  // namespace

Header frame_header(Kind kind, uint32_t opcode, uint32_t token, const uint8_t *payload, size_t len) {
    Header h;
    h.kind = kind;
    h.opcode = opcode;
    h.token = token;
    h.flags = payload != nullptr ? mts_bus::kFlagPayload : 0;
    h.payload_len = payload != nullptr ? static_cast<uint32_t>(len) : 0;
    return h;
}

void become_worker(int fd, const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                   const std::shared_ptr<sim::ServiceClock> &clock) {
    _exit(settle_in(fd) ? run_worker(kWorkerFd, snapshot, store, clock) : 1);  // no destructor runs
}

ForkedWorker fork_worker(const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                         const std::shared_ptr<sim::ServiceClock> &clock) {
    ForkedWorker f;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return f.error = std::strerror(errno), f;
    const pid_t pid = fork();
    if (pid == 0) become_worker(sv[1], snapshot, store, clock);
    const int err = errno;
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        return f.error = std::strerror(err), f;
    }
    f.pid = pid;
    f.fd = sv[0];
    return f;
}

int run_worker(int fd, const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
               const std::shared_ptr<sim::ServiceClock> &clock) {
    // A worker starts only over a store directory that is there: one that
    // went away may be why the worker before it ended.
    const int dir = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return say("cannot start: cannot read the store " + store + ": " + std::strerror(errno)), 1;
    close(dir);
    sim::Service service(snapshot, store, clock);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (;;) {
        const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // its generation is over, or the daemon closed: done
        Frame f;
        if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) ||
            f.h.kind != Kind::request)
            return 1;
        const sim::Reply reply = service.answer(f.h.opcode, f.payload, f.h.payload_len);
        const Header h = frame_header(Kind::reply, f.h.opcode, f.h.token, reply ? reply->data() : nullptr,
                                      reply ? reply->size() : 0);
        if (mts_bus::send_frame(fd, h, reply ? reply->data() : nullptr, 0) != 0) return 1;
    }
}

}  // namespace ostrel::simd
