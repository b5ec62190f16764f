// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "private_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <ostrel_sim.hpp>

#include "app.h"

// Runs ostrel-simd as a child of the command and takes it away again. start() makes the directory
// and the notification socket, settles the store, spawns the daemon and waits for it, in that
// order, since the later steps use the paths set by the earlier ones. A step that fails fills
// |*why| and returns; the destructor of the half-built object then cleans up. pid_ ties the rest
// together: it is -1 unless there is a child still to be waited for, so await_ready(), reap() and
// stop() set it back once the daemon's status is taken.
extern char **environ;

namespace ostrel::tool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One byte of sun_path is kept for the terminating NUL: the 108 bytes on Linux leave 107 for the
// path.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr size_t kMaxNotifyMessage = 4096;  // sd_notify's own messages are far shorter
constexpr size_t kMaxLogRead = 64 * 1024;   // of the log's end, for its last lines

// Rounds up, so that 0.2 ms left gives 1 and a loop does not spin on zero timeouts just before the
// deadline. A deadline already past gives 0, not a negative number, which poll() would take as no
// limit.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
}

// The next signal on |signal_fd| within |ms|; 0 when none came.
int next_signal(int signal_fd, int ms) {
    pollfd p{signal_fd, POLLIN, 0};
    // A timeout, an interrupted poll() and a failed one all count as no signal, so callers check
    // their own condition again.
    if (poll(&p, 1, ms) <= 0) return 0;
    signalfd_siginfo si;
    return read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si) ? static_cast<int>(si.ssi_signo) : 0;
}

// The exit code that a wait status gives: the code, or 128+N for signal N.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Whether the datagram |text| holds the line READY=1.
bool says_ready(const std::string &text) {
    size_t at = 0;
    while (at <= text.size()) {
        // The last line needs no newline: find() then gives npos, which min() turns into the end
        // of the text. For "READY=1\nX=2" the first line ends at 7 and the next starts at 8.
        const size_t end = std::min(text.find('\n', at), text.size());
        // The whole line is compared, so "READY=10" does not match.
        if (text.compare(at, end - at, "READY=1") == 0) return true;
        at = end + 1;
    }
    return false;
}

// The caller's environment for the daemon: no socket handed in, and the
// notification socket |notify| to say READY=1 on.
std::vector<std::string> daemon_environment(const std::string &notify) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        // An inherited NOTIFY_SOCKET has to go too, or the daemon would get two entries of that
        // name.
        if (name != "NOTIFY_SOCKET" && name != "LISTEN_FDS" && name != "LISTEN_PID" && name != "LISTEN_FDNAMES")
            env.push_back(v);
    }
    env.push_back("NOTIFY_SOCKET=" + notify);
    return env;
}

// The pointers lead into the strings of |v|, which must outlive them unchanged. The null at the
// end is how exec finds the end of the list.
std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (std::string &s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

std::string simd_program() {
    char self[4096];
    // readlink() writes no terminating NUL, so the string is built from the length |n|.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const fs::path beside = fs::path(std::string(self, static_cast<size_t>(n))).parent_path() / "ostrel-simd";
        if (access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    return OSTREL_TOOL_BUILD_SIMD;
}

std::unique_ptr<PrivateService> PrivateService::start(const ServiceSettings &s, int signal_fd, std::string *why,
                                                      int *exit) {
    std::unique_ptr<PrivateService> p(new PrivateService());
    // stop() polls this descriptor, from the destructor too, so the caller must keep it open as
    // long as the object lives.
    p->signal_fd_ = signal_fd;
    *exit = kExitFailed;
    if (!p->make_dir(why)) return nullptr;
    p->store_ = s.store.empty() ? p->dir_ + "/store" : s.store;
    if (s.store.empty()) {
        std::error_code ec;
        // The copy lies inside the private directory, so it goes when remove() deletes that.
        fs::copy(sim::demo_store_dir(), p->store_, fs::copy_options::recursive, ec);
        if (ec) return *why = "cannot copy the demo store to " + p->store_ + ": " + ec.message(), nullptr;
    }
    // await_ready() replaces the kExitFailed set above when the daemon's own end or a stop signal
    // gives a more exact code.
    if (!p->spawn(s, why) || !p->await_ready(signal_fd, why, exit)) return nullptr;
    return p;
}

PrivateService::~PrivateService() {
    // The daemon goes first, as its socket, stores and log lie in the directory that remove()
    // deletes.
    stop();
    remove();
}

bool PrivateService::make_dir(std::string *why) {
    dir_ = private_dir("ostrel-run-");
    if (dir_.empty())
        return *why = "cannot make a directory in " + private_base_dir() + ": " + std::strerror(errno), false;
    bus_ = dir_ + "/bus";
    runtime_store_ = dir_ + "/runtime-store";
    log_ = dir_ + "/simd.log";
    notify_ = dir_ + "/notify";
    // "/notify" is the longer of the two names: with 7 bytes of the 107, it leaves 100 for the
    // directory.
    if (bus_.size() > kMaxSocketPath || notify_.size() > kMaxSocketPath)
        return *why = "the directory " + dir_ + " is too long a path for a socket; set TMPDIR to a shorter one", false;
    // Bound before spawn() runs, so that READY=1 finds its receiver however early it is sent.
    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, notify_.c_str(), notify_.size() + 1);
    const int on = 1;
    // SO_PASSCRED has the kernel attach the sender's pid to each datagram; await_ready() accepts
    // none without it.
    if (notify_fd_ < 0 || bind(notify_fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
        setsockopt(notify_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return *why = "cannot make the notification socket " + notify_ + ": " + std::strerror(errno), false;
    return true;
}

// Starts the daemon in a process group of its own, so that the terminal's
// Ctrl-C reaches the command and not the service it still needs.
bool PrivateService::spawn(const ServiceSettings &s, std::string *why) {
    const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (log < 0) return *why = "cannot make " + log_ + ": " + std::strerror(errno), false;
    std::vector<std::string> argv = {simd_program(), "--store", store_, "--bus", bus_, "--runtime-store",
                                     runtime_store_};
    if (s.workers != 0) argv.insert(argv.end(), {"--workers", std::to_string(s.workers)});
    for (const std::string &f : s.faults) argv.insert(argv.end(), {"--fault", f});
    std::vector<std::string> env = daemon_environment(notify_);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The log descriptor itself closes on exec, but the duplicate made here does not inherit that
    // flag and stays open as standard error.
    posix_spawn_file_actions_adddup2(&fa, log, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    // The signal mask and ignored signals pass through exec. The caller holds the stop signals
    // blocked, so without an empty mask the SIGTERM of stop() would just stay pending in the
    // daemon.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // 0 makes the child's pid its group id, which lets stop() address the whole group as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, &attr, pointers(argv).data(), pointers(env).data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(log);
    // posix_spawn() returns its error number instead of setting errno, and pid_ is unspecified
    // after a failure, so it is put back to -1.
    if (rc != 0) {
        pid_ = -1;
        return *why = "cannot start " + argv[0] + ": " + std::strerror(rc), false;
    }
    return true;
}

// Waits for READY=1 from the daemon itself (its credentials say so), its
// end, a stop signal or the deadline, whichever comes first.
bool PrivateService::await_ready(int signal_fd, std::string *why, int *exit) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReadyWaitMs);
    while (Clock::now() < deadline) {
        pollfd p[2] = {{notify_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
        // After EINTR both revents are still 0, so the loop just goes round again.
        if (poll(p, 2, ms_until(deadline)) < 0 && errno != EINTR) break;
        // Readiness is looked at before signals. If the daemon said READY=1 and then ended, this
        // returns true and leaves SIGCHLD unread for the caller.
        if (p[0].revents & POLLIN) {
            char buf[kMaxNotifyMessage];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
            iovec iov{buf, sizeof buf};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(notify_fd_, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            const cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr;
            // Zeroed, so that a datagram without credentials has pid 0, which is never the
            // daemon's.
            ucred cred{};
            if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            if (n > 0 && cred.pid == pid_ && says_ready(std::string(buf, static_cast<size_t>(n)))) return true;
        }
        if (!(p[1].revents & POLLIN)) continue;
        const int sig = next_signal(signal_fd, 0);
        int status = 0;
        // SIGCHLD may tell of another child, so waitpid() decides; WNOHANG keeps it from blocking
        // when the daemon still runs.
        if (sig == SIGCHLD && waitpid(pid_, &status, WNOHANG) == pid_) {
            // The pid is free for reuse once waited for; -1 keeps the destructor from signalling a
            // stranger.
            pid_ = -1;
            *exit = exit_code_of(status);
            // Read now, because the log disappears with the directory when start() drops the
            // object. The text ends in a newline, cut off below.
            const std::string last = log_tail(1);
            *why = "ostrel-simd ended before it was ready" +
                   (last.empty() ? std::string() : ": " + last.substr(0, last.size() - 1));
            return false;
        }
        // pid_ stays set here, so the destructor still stops the daemon. SIGINT, number 2, gives
        // 130.
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            *exit = 128 + sig;
            *why = std::string("stopped by SIG") + sigabbrev_np(sig) + " before ostrel-simd was ready";
            return false;
        }
    }
    *why = "ostrel-simd was not ready within " + std::to_string(kReadyWaitMs / 1000) + " s (its log: " + log_ + ")";
    return false;
}

// Waits for nothing itself: the caller has already collected |status|. With pid_ back at -1, a
// later stop() does nothing.
bool PrivateService::reap(pid_t pid, int status) {
    if (pid != pid_ || pid_ < 0) return false;
    pid_ = -1;
    status_ = status;
    ended_early_ = true;
    return true;
}

void PrivateService::stop() {
    // Also guards the calls below: kill() with -1 would signal every process the user may signal.
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    int status = 0;
    // Anything but 0 ends the loop: the pid once collected, or -1 on an error. In between,
    // next_signal() sleeps at most 100 ms, less when SIGCHLD comes; what it reads is dropped, so
    // another Ctrl-C does not shorten the wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(-pid_, SIGKILL);  // its workers too: the group is its own
            waitpid(pid_, &status, 0);
            break;
        }
        (void)next_signal(signal_fd_, std::min(ms_until(deadline), 100));
    }
    pid_ = -1;
    status_ = status;
}

std::string PrivateService::log_tail(size_t n) const {
    std::ifstream in(log_, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (!in || size <= 0) return "";
    // A log of 100 KiB is read from 36 KiB on; one of up to 64 KiB from its start.
    const std::streamoff from = std::max<std::streamoff>(0, size - static_cast<std::streamoff>(kMaxLogRead));
    in.seekg(from);
    std::string text(static_cast<size_t>(size - from), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (!text.empty() && text.back() != '\n') text += '\n';
    // Steps back until the character before |start| is the n-th newline met, not counting the
    // final one. For "a\nb\n" and n = 1, |start| goes from 3 to 2, giving "b\n". With fewer lines
    // than n it reaches 0 and all the text is returned.
    size_t start = text.size() - 1, lines = 0;  // from the last line's newline back
    while (start > 0 && !(text[start - 1] == '\n' && ++lines == n)) --start;
    return text.substr(start);
}

void PrivateService::remove() {
    if (notify_fd_ >= 0) close(notify_fd_);
    notify_fd_ = -1;
    // The socket is closed even for a kept directory; only the files stay.
    if (dir_.empty() || kept_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    // Makes a second call, such as the destructor's after an explicit one, do nothing.
    dir_.clear();
}

}  // namespace ostrel::tool
