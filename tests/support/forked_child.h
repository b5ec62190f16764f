// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The result of a child of fork() that runs test code, told on a pipe.  A
// child of a test with threads holds, by design, memory of threads that it
// does not have, and a memory checker would count it as lost when the child
// exits; so the child writes its result and ends by SIGKILL, which no
// checker waits for.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace ostrel::test {

class ForkedChild {
public:
    ForkedChild() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ForkedChild() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    // Forks: 0 in the child, the child's pid in the parent, -1 when it failed.
    pid_t start() { return pid_ = fds_[0] >= 0 ? fork() : -1; }
    // In the child: tells |result| and ends.
    [[noreturn]] void end(uint8_t result) {
        (void)!write(fds_[1], &result, 1);
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    // In the parent: the child's result, or -1 when it told none within
    // |timeout_ms| (it is then killed).  Reaps the child either way.
    int result(int timeout_ms = 10000) {
        close(fds_[1]);
        fds_[1] = -1;
        pollfd p{fds_[0], POLLIN, 0};
        uint8_t r = 0;
        const bool told = poll(&p, 1, timeout_ms) == 1 && read(fds_[0], &r, 1) == 1;
        if (pid_ > 0) {
            if (!told) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        return told ? r : -1;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace ostrel::test
