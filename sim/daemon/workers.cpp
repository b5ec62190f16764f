// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The worker processes of ostrel-simd and the daemon's side of them.
#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ostrel_sim.hpp>

#include "bus_frame.h"

extern char **environ;

namespace ostrel::simd {

namespace {

using mts_bus::Frame;
using mts_bus::Header;
using mts_bus::Kind;

// Requests a worker holds at once; the rest wait in the daemon, so that a
// free worker takes the next one.
constexpr unsigned kWindow = 2;
constexpr int kWorkerFd = 3;  // where a worker finds its socket

Header frame_header(Kind kind, uint32_t opcode, uint32_t token, const uint8_t *payload, size_t len) {
    Header h;
    h.kind = kind;
    h.opcode = opcode;
    h.token = token;
    h.flags = payload != nullptr ? mts_bus::kFlagPayload : 0;
    h.payload_len = payload != nullptr ? static_cast<uint32_t>(len) : 0;
    return h;
}

}  // namespace

Workers::Workers(mts_bus::Hub &hub, const std::string &program, const std::string &store, unsigned n, Log log)
    : hub_(hub), program_(program), store_(store), log_(log), workers_(n) {
    for (Worker &w : workers_) spawn(w);
    if (pipe2(stop_, O_CLOEXEC) == 0) reader_ = std::thread([this] { read_replies(); });
}

Workers::~Workers() {
    if (reader_.joinable()) {
        const char one = 1;
        (void)!write(stop_[1], &one, 1);
        reader_.join();
    }
    for (Worker &w : workers_) retire(w);  // each ends at the end of its input
    for (int fd : stop_)
        if (fd >= 0) close(fd);
}

unsigned Workers::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned n = 0;
    for (const Worker &w : workers_) n += w.pid > 0 ? 1 : 0;
    return n;
}

bool Workers::spawn(Worker &w) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], kWorkerFd);  // the copy is open across exec
    std::string fd_text = std::to_string(kWorkerFd);
    const char *argv[] = {program_.c_str(), "--worker", fd_text.c_str(), "--store", store_.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = sv[1] == kWorkerFd ? EBADF
                                      : posix_spawn(&pid, program_.c_str(), &fa, nullptr,
                                                    const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        log_("cannot start a worker: " + std::string(std::strerror(rc)));
        return false;
    }
    w = Worker{pid, sv[0], 0};
    return true;
}

void Workers::retire(Worker &w) {
    if (w.fd >= 0) close(w.fd);
    if (w.pid > 0) waitpid(w.pid, nullptr, 0);
    w = Worker{};
}

bool Workers::hand(Worker &w, const Job &job) {
    const Header h = frame_header(Kind::request, job.opcode, job.ref, job.payload.data(), job.payload.size());
    if (mts_bus::send_frame(w.fd, h, job.payload.data(), MSG_DONTWAIT) != 0) return false;
    ++w.in_flight;
    return true;
}

// Hands queued requests to workers with room.  Caller holds mu_.
void Workers::dispatch_queued() {
    while (!queued_.empty()) {
        Worker *best = nullptr;
        for (Worker &w : workers_)
            if (w.pid > 0 && w.in_flight < kWindow && (best == nullptr || w.in_flight < best->in_flight)) best = &w;
        if (best == nullptr || !hand(*best, queued_.front())) return;
        queued_.pop_front();
    }
}

void Workers::post(const mts_bus::LocalRequest &r) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queued_.push_back(Job{r.ref, r.opcode, std::vector<uint8_t>(r.payload, r.payload + r.len)});
        dispatch_queued();
        for (const Worker &w : workers_)
            if (w.pid > 0) return;
        queued_.pop_back();  // no worker at all: the request cannot be served
    }
    hub_.reply(r.ref, nullptr, 0, false);
}

// One reply from |w|; false when the worker is gone or broke the protocol.
bool Workers::take_reply(Worker &w) {
    static thread_local std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    const ssize_t n = mts_bus::recv_datagram(w.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    Frame f;
    if (n <= 0 || static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) ||
        f.h.kind != Kind::reply)
        return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (w.in_flight > 0) --w.in_flight;
    }
    hub_.reply(f.h.token, f.payload, f.h.payload_len, (f.h.flags & mts_bus::kFlagPayload) != 0);
    return true;
}

void Workers::read_replies() {
    for (;;) {
        std::vector<pollfd> p = {{stop_[0], POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (const Worker &w : workers_) p.push_back({w.fd, POLLIN, 0});  // -1 for a worker that is gone
        }
        if (poll(p.data(), p.size(), -1) < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i].revents == 0 || take_reply(workers_[i - 1])) continue;
            std::lock_guard<std::mutex> lock(mu_);  // its requests are lost: their clients time out
            log_("worker " + std::to_string(workers_[i - 1].pid) + " ended; starting another");
            retire(workers_[i - 1]);
            spawn(workers_[i - 1]);
        }
        std::lock_guard<std::mutex> lock(mu_);
        dispatch_queued();
    }
}

int run_worker(int fd, const std::string &store) {
    // The worker's one watcher reads each change once; it announces
    // nothing (the daemon's own watcher does).
    ostrel::sim::Options options;
    options.store_dir = store;
    std::string error;
    const std::unique_ptr<ostrel::sim::StoreWatcher> watcher = ostrel::sim::StoreWatcher::start(options, &error);
    if (!watcher) return 1;
    ostrel::sim::Service service(*watcher);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (;;) {
        const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the daemon closed: done
        Frame f;
        if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) ||
            f.h.kind != Kind::request)
            return 1;
        const ostrel::sim::Reply reply = service.answer(f.h.opcode, f.payload, f.h.payload_len);
        const Header h = frame_header(Kind::reply, f.h.opcode, f.h.token, reply ? reply->data() : nullptr,
                                      reply ? reply->size() : 0);
        if (mts_bus::send_frame(fd, h, reply ? reply->data() : nullptr, 0) != 0) return 1;
    }
}

}  // namespace ostrel::simd
