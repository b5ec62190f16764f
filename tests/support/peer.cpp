// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// Runs a child process behind two pipes and talks to it in lines, with deadlines on a steady
// clock. The constructor spawns it and keeps the parent's pipe ends; line() serves from buffered_
// and reads more only when no whole line is there. finish(), which stop() also uses, and kill9()
// reap the child and set pid_ to -1, so it is never signalled or waited for again.
extern char **environ;

namespace bus_test {

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0, because a negative timeout would make poll wait without limit.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Peer::Peer(const std::vector<std::string> &argv, bool with_stderr) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the child, which would otherwise hold its
    // own input open and never see it end. The copies made by dup2 do not inherit the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0) return;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, from_child[1], STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop the child's ends, or reading would not reach end of file once the child
    // has exited.
    close(to_child[0]);
    close(from_child[1]);
    pid_ = pid;
    in_ = to_child[1];
    out_ = from_child[0];
    signal(SIGPIPE, SIG_IGN);  // a peer that died must not end the test
}

// The source is left without child or descriptors, so its destructor neither stops the process nor
// closes the pipes.
Peer::Peer(Peer &&o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_), buffered_(std::move(o.buffered_)) {
    o.pid_ = -1;
    o.in_ = o.out_ = -1;
}

Peer::~Peer() {
    if (pid_ > 0) stop(SIGTERM, 5);  // a daemon too ends on every path
    for (int fd : {in_, out_})
        if (fd >= 0) close(fd);
}

void Peer::say(const std::string &text) {
    const std::string l = text + "\n";
    if (in_ >= 0) (void)!write(in_, l.data(), l.size());
}

std::optional<std::string> Peer::line(double seconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        // Checked before any waiting, so a buffered line is returned even when no time is left.
        // Text behind the newline stays for the next call.
        const size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string l = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return l;
        }
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, ms_left(deadline)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        // End of file or an error; an unfinished last line stays in buffered_ and is not returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> Peer::line_starting(const std::string &prefix, double seconds) {
    // One deadline covers all skipped lines, so a chatty peer cannot extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        std::optional<std::string> l = line(left > 0 ? left : 0);
        if (!l || l->rfind(prefix, 0) == 0) return l;
    }
}

std::string Peer::ask(const std::string &text, double seconds) {
    say(text);
    return line(seconds).value_or("");
}

int Peer::finish(double seconds) {
    if (pid_ <= 0) return -1;
    if (in_ >= 0) close(in_);
    in_ = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int status = 0;
    // With WNOHANG, 0 means that the child is still running, so it is checked about every 2 ms.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // Waits without a limit to collect the killed child; its status is then no normal
            // exit, which gives -1.
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(2000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Peer::stop(int sig, double seconds) {
    if (pid_ > 0) kill(pid_, sig);
    return finish(seconds);
}

void Peer::kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace bus_test
