// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel run -- CMD: a command with a private ostrel-simd around it, as
// dbus-run-session runs one with a private bus.  The service is ready
// before CMD starts, CMD finds it through its environment, and when CMD
// ends the service stops, its directory goes, and the run exits with CMD's
// status.
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "faults.h"
#include "private_service.h"
#include "run_command.h"

extern char **environ;

namespace ostrel::tool {

namespace {

// The lines of the daemon's log that a failed command shows.
constexpr size_t kLogLinesShown = 20;

// The signals that the run takes on a signalfd: the children's ends, and
// the stop signals it forwards.
sigset_t run_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

// The caller's environment with the private service's variables in place.
std::vector<std::string> command_environment(const PrivateService &s) {
    const std::pair<std::string, std::string> set[] = {
        {"MTS_STANDIN_BUS", s.bus()}, {"OSTREL_STORE_ROOT", s.runtime_store()}, {"OSTREL_RUN_STORE", s.store()}};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        const std::string name = v.substr(0, v.find('='));
        if (std::none_of(std::begin(set), std::end(set), [&](const auto &p) { return p.first == name; }))
            env.push_back(v);
    }
    for (const auto &[name, value] : set) env.push_back(name + "=" + value);
    return env;
}

// Starts CMD with the signal mask and dispositions the run found; its pid,
// or -1 with |*err| set.
pid_t spawn_command(const std::vector<std::string> &command, const PrivateService &s, const sigset_t &mask,
                    int *err) {
    std::vector<std::string> argv = command, env = command_environment(s);
    std::vector<char *> args, envp;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    const sigset_t defaults = run_signals();
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::fflush(nullptr);
    pid_t pid = -1;
    *err = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return *err == 0 ? pid : -1;
}

// Waits for CMD to end, forwarding the stop signals that a process sent
// to the run (those of the terminal reach CMD by themselves, since it is
// in the terminal's process group); its wait status.
int wait_for_command(Output &out, pid_t cmd, int signal_fd, PrivateService &s) {
    for (;;) {
        int status = 0;
        if (waitpid(cmd, &status, WNOHANG) == cmd) return status;
        if (s.pid() > 0 && waitpid(s.pid(), &status, WNOHANG) == s.pid()) {
            s.reap(s.pid(), status);
            const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                      : std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
            error(out, "run", "ostrel-simd ended while the command ran (" + how + ")");
        }
        signalfd_siginfo si;
        const ssize_t n = read(signal_fd, &si, sizeof si);
        if (n != static_cast<ssize_t>(sizeof si)) continue;  // EINTR
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig != SIGCHLD && si.ssi_code != SI_KERNEL) kill(cmd, sig);
    }
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The settings of the service, or the usage failure of a bad one.
std::optional<Failure> service_settings(const Globals &g, const RunArgs &a, ServiceSettings *s) {
    std::string why;
    for (const std::string &f : a.faults)
        if (!ostrel::simd::parse_fault(f, &why)) return plain_failure(kExitUsage, "bad fault '" + f + "': " + why);
    s->faults = a.faults;
    s->workers = a.workers;
    s->store = !a.store.empty() ? a.store : g.store_named ? g.store : "";
    if (s->store.empty()) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(s->store, ec))
        return plain_failure(kExitUsage, "--store " + s->store + ": not a directory");
    s->store = std::filesystem::absolute(s->store, ec).lexically_normal().string();
    return std::nullopt;
}

}  // namespace

int run_run(const Globals &g, const RunArgs &a) {
    const char *cmd = "run";
    ServiceSettings settings;
    if (const std::optional<Failure> f = service_settings(g, a, &settings)) return fail(*g.out, cmd, *f);
    const sigset_t signals = run_signals();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &signals, &mask);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0)
        return fail(*g.out, cmd, plain_failure(kExitFailed, std::string("signalfd: ") + std::strerror(errno)));
    std::string why;
    int exit = kExitFailed;
    std::unique_ptr<PrivateService> service = PrivateService::start(settings, signal_fd, &why, &exit);
    if (!service) {
        close(signal_fd);
        return fail(*g.out, cmd, plain_failure(exit, why));
    }
    if (a.keep) service->keep();
    if (g.verbose)
        error(*g.out, cmd,
              "ostrel-simd (pid " + std::to_string(service->pid()) + ") serves " + service->store() + " on " +
                  service->bus());
    int err = 0;
    const pid_t child = spawn_command(a.command, *service, mask, &err);
    int code = err == ENOENT ? 127 : 126;  // as a shell says it
    if (child < 0) {
        error(*g.out, cmd, "cannot run " + a.command[0] + ": " + std::strerror(err));
    } else {
        code = exit_code_of(wait_for_command(*g.out, child, signal_fd, *service));
    }
    if (code != 0 || service->ended_early()) {
        const std::string tail = service->log_tail(kLogLinesShown);
        if (!tail.empty()) std::fprintf(stderr, "ostrel run: the end of ostrel-simd's log:\n%s", tail.c_str());
    }
    service->stop();
    if (a.keep) error(*g.out, cmd, "kept " + service->dir());
    service.reset();
    close(signal_fd);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    return code;
}

void add_run_command(CLI::App &app, Globals &g, std::function<int()> *run) {
    static RunArgs r;
    auto *sub = app.add_subcommand("run", "Run a command with a private ostrel-simd of its own around it");
    sub->add_option("--store", r.store, "Serve this store directory itself (default: a fresh copy of the demo store)")
        ->type_name("DIR");
    sub->add_option("--workers", r.workers, "The daemon's worker processes (default: its own)")
        ->check(CLI::Range(1u, 64u));
    sub->add_option("--fault", r.faults, "Start with this fault in force (repeatable; see ostrel-simd(8))")
        ->type_name("SPEC");
    sub->add_flag("--keep", r.keep, "Leave the private directory (its log, store and sockets) behind");
    sub->add_option("CMD", r.command, "The command and its arguments, after --")->required();
    sub->callback([run, &g] { *run = [&g] { return run_run(g, r); }; });
}

}  // namespace ostrel::tool
