// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "in_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::test {
namespace {

// Writes all of |n| bytes at |data|; false when the pipe breaks.
bool write_all(int fd, const uint8_t *data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        // A pipe may take only part of the data, so the next round continues after the bytes
        // written.
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads |fd| to its end, waiting for at most |timeout_ms| between chunks.
Bytes read_until_end(int fd, int timeout_ms) {
    Bytes out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        // A timeout or a poll error ends the read and keeps what has arrived; with a timeout of 0
        // that is whatever the pipe already holds.
        if (rc <= 0) return out;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

[[noreturn]] void child_main(const std::function<Bytes()> &body, int stdin_fd, int answer_fd, int output_fd) {
    setsid();  // away from the test runner's terminal: /dev/tty cannot be opened
    const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(output_fd, STDOUT_FILENO) < 0 ||
        dup2(output_fd, STDERR_FILENO) < 0)
        _exit(3);
    const Bytes answer = body();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(write_all(answer_fd, answer.data(), answer.size()) ? 0 : 4);
}

}  // namespace

ChildRun run_in_child(const std::function<Bytes()> &body, int stdin_fd, std::chrono::seconds deadline) {
    ChildRun run;
    int answer[2], output[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return run;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(answer[0]);
        close(answer[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) child_main(body, stdin_fd, answer[1], output[1]);
    // While the parent held a write end, a child that died silently would cause no hang-up, and
    // the poll below would wait out the whole deadline.
    close(answer[1]);
    close(output[1]);
    if (pid > 0) {
        pollfd p{answer[0], POLLIN, 0};
        const int waited = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(deadline).count()));
        // Nothing arrived in time, so the kill makes sure that waitpid returns.
        if (waited <= 0) kill(pid, SIGKILL);
        int status = 0;
        const bool reaped = waitpid(pid, &status, 0) == pid;
        // The child is gone and its bytes are already in the pipe, so no waiting is needed.
        run.answer = read_until_end(answer[0], 0);
        // A crash also wakes the poll, through the hang-up, so WIFEXITED is needed to tell it from
        // an answer.
        run.answered = waited > 0 && reaped && WIFEXITED(status);
        run.exited_clean = run.answered && WEXITSTATUS(status) == 0;
        const Bytes out = read_until_end(output[0], 0);
        run.output.assign(out.begin(), out.end());
    }
    close(answer[0]);
    close(output[0]);
    return run;
}

}  // namespace ostrel::test
