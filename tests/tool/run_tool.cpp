// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_paths.h"

namespace ostrel::test {

namespace {

// argv for the child: the wrapper's words (if any, and |wrapped|), the
// tool, the arguments.
std::vector<std::string> command(const std::vector<std::string> &args, bool wrapped) {
    std::vector<std::string> argv;
    for (const char *w : kToolWrapper)
        if (*w != '\0' && wrapped) argv.push_back(w);
    argv.push_back(kToolPath);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// One standard stream of the child: the child's end and the harness's end
// (-1 when the stream is a file that the harness does not touch).
struct Ends {
    int child = -1, harness = -1;
};

Ends stream(const std::string &path, int flags, bool harness_reads) {
    Ends e;
    if (!path.empty()) {
        e.child = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);  // a terminal stays the child's
        return e;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return e;
    e.child = harness_reads ? p[1] : p[0];
    e.harness = harness_reads ? p[0] : p[1];
    return e;
}

pid_t spawn(const std::vector<std::string> &args, const Redirect &redirect, bool wrapped, int *in, int *out, int *err) {
    const Ends ends[3] = {stream(redirect.stdin_path, O_RDONLY, false), stream(redirect.stdout_path, O_WRONLY, true),
                          stream("", 0, true)};
    const std::vector<std::string> argv_s = command(args, wrapped);
    std::vector<char *> argv;
    for (const std::string &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const bool ready = ends[0].child >= 0 && ends[1].child >= 0 && ends[2].child >= 0;
    const pid_t pid = ready ? fork() : -1;
    if (pid == 0) {
        for (int fd = 0; fd < 3; ++fd) dup2(ends[fd].child, fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (const Ends &e : ends)
        if (e.child >= 0) close(e.child);
    // The harness writes the input as the pipe takes it, never waiting on it.
    if (ends[0].harness >= 0) fcntl(ends[0].harness, F_SETFL, O_NONBLOCK);
    *in = ends[0].harness;
    *out = ends[1].harness;
    *err = ends[2].harness;
    return pid;
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::chrono::milliseconds wait_limit() { return std::chrono::milliseconds(kToolWrapper[0][0] != '\0' ? 300000 : 60000); }

ToolProcess::ToolProcess(const std::vector<std::string> &args, const std::string &input, const Redirect &redirect,
                         bool wrapped)
    : input_(input) {
    signal(SIGPIPE, SIG_IGN);  // a tool that stops reading its input ends the feed, not the harness
    pid_ = spawn(args, redirect, wrapped, &in_, &out_, &err_);
    feed();
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

// Writes what the input pipe takes now; closes it after the last byte, or
// when the tool has closed its end.
void ToolProcess::feed() {
    while (in_ >= 0 && fed_ < input_.size()) {
        const ssize_t n = write(in_, input_.data() + fed_, input_.size() - fed_);
        if (n > 0) {
            fed_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            return;  // full: poll tells when it has room
        } else if (!(n < 0 && errno == EINTR)) {
            break;
        }
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
}

// Reads what is there within |timeout_ms|; false when both streams ended.
bool ToolProcess::pump(int timeout_ms) {
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const int rc = poll(fds, 3, timeout_ms);
    if (rc <= 0) return rc < 0 ? errno == EINTR : true;
    if (fds[2].revents != 0) feed();
    int *fd[2] = {&out_, &err_};
    std::string *to[2] = {&run_.out, &run_.err};
    for (int i = 0; i < 2; ++i) {
        if (*fd[i] < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(*fd[i], buf, sizeof buf);
        if (n > 0) {
            to[i]->append(buf, static_cast<size_t>(n));
        } else {
            close(*fd[i]);
            *fd[i] = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool ToolProcess::wait_for_err(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (run_.err.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || !pump(100)) return run_.err.find(text) != std::string::npos;
    }
    return true;
}

ToolRun ToolProcess::finish() {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit();
    while (pump(100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            run_.err += "\n[killed: the tool did not finish in time]";
            break;
        }
    }
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) run_.exit = exit_code(status);
    pid_ = -1;
    return run_;
}

ToolRun run_tool(const std::vector<std::string> &args, const std::string &input, const Redirect &redirect) {
    return ToolProcess(args, input, redirect).finish();
}

ToolRun run_tool_plain(const std::vector<std::string> &args) { return ToolProcess(args, "", {}, false).finish(); }

Terminal::Terminal(unsigned short columns) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char *name = ptsname(master_);
    if (name == nullptr) return;
    path_ = name;
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 24;
    ioctl(master_, TIOCSWINSZ, &ws);
    // The harness keeps the slave open, so that the master reads what the
    // tool wrote after the tool has gone.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (slave_ >= 0 && tcgetattr(slave_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(slave_, TCSANOW, &raw);
    }
}

Terminal::~Terminal() {
    for (int fd : {slave_, master_})
        if (fd >= 0) close(fd);
}

std::string Terminal::drain() {
    std::string out;
    char buf[4096];
    pollfd ready = {master_, POLLIN, 0};
    while (master_ >= 0 && poll(&ready, 1, 0) > 0) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace ostrel::test
