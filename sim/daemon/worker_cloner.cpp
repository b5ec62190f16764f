// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "worker_cloner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::simd {

WorkerCloner::WorkerCloner(size_t n, const std::shared_ptr<const sim::detail::Store> &snapshot,
                           const std::string &store, const std::shared_ptr<sim::ServiceClock> &clock)
    : n_(n), sockets_(n, {-1, -1}), deadline_(std::chrono::steady_clock::now() + kLongest) {
    pids_len_ = n * sizeof(pid_t);
    void *shared = mmap(nullptr, pids_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int pipe_fds[2] = {-1, -1};
    if (shared == MAP_FAILED || pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error_ = std::strerror(errno);
        if (shared != MAP_FAILED) munmap(shared, pids_len_);
        return;
    }
    pids_ = static_cast<pid_t *>(shared);  // zero-filled: nothing made yet
    for (size_t i = 0; i < n; ++i)
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets_[i].data()) != 0) {
            pids_[i] = -errno;
            sockets_[i] = {-1, -1};
        }
    cloner_ = fork();
    if (cloner_ == 0) {
        close(pipe_fds[0]);
        told_ = pipe_fds[1];
        clone_all(snapshot, store, clock);
    }
    if (cloner_ < 0) error_ = std::strerror(errno);
    close(pipe_fds[1]);
    told_ = pipe_fds[0];
    for (auto &s : sockets_)  // the cloner hands them on
        if (s[1] >= 0) close(std::exchange(s[1], -1));
}

// In the cloner, which has this thread alone: each worker is a clone of
// it, with the daemon as its parent, so that the daemon waits for it as
// for a worker it forked.
void WorkerCloner::clone_all(const std::shared_ptr<const sim::detail::Store> &snapshot, const std::string &store,
                             const std::shared_ptr<sim::ServiceClock> &clock) {
    for (size_t i = 0; i < n_; ++i) {
        if (sockets_[i][1] >= 0) {
            const long pid = syscall(SYS_clone, CLONE_PARENT | CLONE_PARENT_SETTID | SIGCHLD, nullptr, &pids_[i],
                                     nullptr, nullptr);
            if (pid == 0) {
                munmap(pids_, pids_len_);
                become_worker(sockets_[i][1], snapshot, store, clock);
            }
            if (pid < 0) pids_[i] = -errno;
            close(sockets_[i][1]);
        }
        const char one = 1;
        if (write(told_, &one, 1) != 1) _exit(1);
    }
    _exit(0);
}

bool WorkerCloner::told() {
    while (told_ >= 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
        pollfd p = {told_, POLLIN, 0};
        const int rc = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc < 0 && errno == EINTR) continue;
        char one;
        const ssize_t n = rc > 0 ? read(told_, &one, 1) : 0;
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        // Ended, or too slow: what it made is in the slots once it is gone.
        close(std::exchange(told_, -1));
        if (cloner_ > 0 && rc == 0) kill(cloner_, SIGKILL);
        if (cloner_ > 0) waitpid(std::exchange(cloner_, -1), nullptr, 0);
    }
    return false;
}

ForkedWorker WorkerCloner::next() {
    ForkedWorker f;
    if (taken_ >= n_) return f.error = "no more workers to make", f;
    const size_t i = taken_++;
    if (!error_.empty()) return f.error = error_, f;
    (void)told();
    const pid_t pid = __atomic_load_n(&pids_[i], __ATOMIC_ACQUIRE);
    if (pid <= 0) {
        f.error = pid < 0 ? std::strerror(-pid) : "its cloner ended before it was made";
        if (sockets_[i][0] >= 0) close(std::exchange(sockets_[i][0], -1));
        return f;
    }
    f.pid = pid;
    f.fd = std::exchange(sockets_[i][0], -1);
    return f;
}

WorkerCloner::~WorkerCloner() {
    // Told or not, every worker made is in its slot once the cloner is gone.
    while (told()) {
    }
    for (size_t i = 0; i < n_; ++i) {
        if (sockets_[i][0] < 0) continue;
        close(sockets_[i][0]);  // its input ends: it ends at once
        if (pids_ != nullptr && pids_[i] > 0) waitpid(pids_[i], nullptr, 0);
    }
    if (pids_ != nullptr) munmap(pids_, pids_len_);
}

}  // namespace ostrel::simd
