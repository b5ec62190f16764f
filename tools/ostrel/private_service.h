// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The private service of `ostrel run`: a directory of mode 0700 of its own,
// ostrel-simd started there on its own bus and runtime store, ready when it
// says so (READY=1 on a notification socket of the run's own, the protocol
// it speaks to systemd), and stopped and removed afterwards.
//
// The directory holds:
//   bus            the bus socket (MTS_STANDIN_BUS)
//   runtime-store  the runtime store, the CA files of the records (OSTREL_STORE_ROOT)
//   store/         the copy of the demo store served, unless a store was named
//   notify         the notification socket the daemon says READY=1 on
//   simd.log       the daemon's standard error
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::tool {

struct ServiceSettings {
    std::string store;  // empty: a fresh copy of the demo store
    unsigned workers = 0;  // 0: the daemon's default
    std::vector<std::string> faults;
};

// How long the daemon may take to say it is ready.
inline constexpr int kReadyWaitMs = 10000;
// How long it may take to stop before it is killed.
inline constexpr int kStopWaitMs = 10000;

class PrivateService {
public:
    // Makes the directory and starts the daemon, waiting until it is ready
    // or |signal_fd| (a signalfd of SIGCHLD and the stop signals, which the
    // caller holds blocked, kept for the later waits) tells that it ended or
    // a stop signal came.  Null with a one-line |*why| and the exit code
    // |*exit| (the daemon's own status when it ended, 128+N for signal N,
    // else 4) when it is not ready within kReadyWaitMs; then nothing is
    // left behind.
    static std::unique_ptr<PrivateService> start(const ServiceSettings &s, int signal_fd, std::string *why,
                                                 int *exit);
    // stop() and remove(), unless done.
    ~PrivateService();
    PrivateService(const PrivateService &) = delete;
    PrivateService &operator=(const PrivateService &) = delete;

    const std::string &dir() const { return dir_; }
    const std::string &bus() const { return bus_; }
    const std::string &runtime_store() const { return runtime_store_; }
    const std::string &store() const { return store_; }
    const std::string &log() const { return log_; }
    pid_t pid() const { return pid_; }

    // Takes the exit status of the daemon when |pid| is it (it ended on its
    // own); false otherwise.
    bool reap(pid_t pid, int status);
    // Whether the daemon ended before it was stopped.
    bool ended_early() const { return ended_early_; }
    // Stops the daemon (SIGTERM, then SIGKILL after kStopWaitMs).
    void stop();
    // The last |n| lines of the daemon's log.
    std::string log_tail(size_t n) const;
    // Removes the directory and everything in it, unless kept.
    void remove();
    // Leaves the directory where it is.
    void keep() { kept_ = true; }

private:
    PrivateService() = default;
    bool make_dir(std::string *why);
    bool spawn(const ServiceSettings &s, std::string *why);
    bool await_ready(int signal_fd, std::string *why, int *exit);

    std::string dir_, bus_, runtime_store_, store_, log_, notify_;
    int notify_fd_ = -1;
    int signal_fd_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_early_ = false;
    bool kept_ = false;
};

// ostrel-simd: beside this program (an install), else the build's own.
std::string simd_program();

}  // namespace ostrel::tool
