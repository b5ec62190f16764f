// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a test pays for owning its service, in interleaved rounds (min and
// median of the per-round ratios):
// 1. `ostrel run -- true` against the same done by hand: a fresh 0700
//    directory with a copy of the demo store, ostrel-simd started there,
//    its socket polled every millisecond until the bus answers, `true`
//    run, the daemon stopped with SIGTERM and waited for, the directory
//    removed.  Aim: at most 1.2, and under 0.3 s a run.
// 2. `ostrel sync` after a one-file change against the time until the
//    last of 50 subscribers has the notification without a sync (the
//    watcher's settle window included, which a sync cuts short).  Aim: at
//    most 1.2; and never before: when the sync returns, every subscriber
//    has its notification waiting (counted over every round).  The sync's
//    control request alone, without the tool's start, is shown beside it.
//
//   build/default/bench/run_bench [ROUNDS]     # 15 rounds by default
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <mts_standin.h>
#include <ostrel.h>

#include "bench_paths.h"
#include "bus_frame.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSubscribers = 50;
constexpr uint32_t kNotifyAdded = 8455;
constexpr uint8_t kControlAddress[8] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0};
constexpr uint32_t kControlSync = 5;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Summary {
    double min, median;
};

Summary summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// Starts |args|; a daemon's log (standard error) goes to /dev/null.
pid_t spawn(const std::vector<std::string> &args) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (args[0] == kSimdPath) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- 1: ostrel run -- true against the same by hand ------------------------

double by_hand() {
    const Clock::time_point t = Clock::now();
    char tmpl[] = "/tmp/run-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path dir = tmpl;
    fs::copy(fs::path(kDemoDir) / "store", dir / "store");
    const std::string bus = (dir / "bus").string();
    const pid_t simd = spawn({kSimdPath, "--store", (dir / "store").string(), "--bus", bus, "--runtime-store",
                              (dir / "runtime-store").string()});
    while (mts_standin_bus_served(bus.c_str()) != 1) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 1);  // the poll a test script does, at its tightest
    }
    if (wait_exit(spawn({"/bin/true"})) != 0) std::abort();
    kill(simd, SIGTERM);
    wait_exit(simd);
    fs::remove_all(dir);
    return since(t);
}

double under_run() {
    const Clock::time_point t = Clock::now();
    if (wait_exit(spawn({kToolPath, "run", "--", "/bin/true"})) != 0) std::abort();
    return since(t);
}

void run_against_by_hand(int rounds) {
    std::vector<double> ratios, run_s, hand_s;
    by_hand();
    under_run();  // warm both up
    for (int r = 0; r < rounds; ++r) {
        double run = 0, hand = 0;
        if (r % 2 == 0) {
            run = under_run();
            hand = by_hand();
        } else {
            hand = by_hand();
            run = under_run();
        }
        ratios.push_back(run / hand);
        run_s.push_back(run);
        hand_s.push_back(hand);
    }
    const Summary q = summarize(ratios), run = summarize(run_s), hand = summarize(hand_s);
    std::printf("ostrel run -- true: min %.1f ms, median %.1f ms (aim: under 300 ms); by hand with a 1 ms socket "
                "poll: min %.1f ms, median %.1f ms\n",
                run.min * 1e3, run.median * 1e3, hand.min * 1e3, hand.median * 1e3);
    std::printf("  ratio run / by hand: min %.2f, median %.2f (aim: at most 1.2)\n", q.min, q.median);
}

// ---- 2: sync against the last subscriber's notification --------------------

int subscriber(const std::string &bus) {
    const int fd = mts_bus::connect_bus(bus.c_str());
    uint8_t buf[mts_bus::kHeaderSize];
    if (fd < 0 || recv(fd, buf, sizeof buf, 0) <= 0) std::abort();  // the greeting
    if (mts_bus::send_frame(fd, mts_bus::header(mts_bus::Kind::option, kNotifyAdded, 1, 17), nullptr, 0) != 0 ||
        recv(fd, buf, sizeof buf, 0) <= 0)
        std::abort();
    return fd;
}

// Reads one frame from each of |fds|, waiting; the time when the last came.
double last_arrival(const std::vector<int> &fds, Clock::time_point t) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    size_t left = fds.size();
    double last = 0;
    while (left > 0) {
        if (poll(p.data(), p.size(), 30000) <= 0) std::abort();
        for (pollfd &q : p) {
            if (q.fd < 0 || !(q.revents & POLLIN)) continue;
            if (recv(q.fd, buf.data(), buf.size(), 0) <= 0) std::abort();
            last = since(t);
            q.fd = -1;
            --left;
        }
    }
    return last;
}

// How many of |fds| have nothing waiting.
int not_waiting(const std::vector<int> &fds) {
    int n = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        n += poll(&p, 1, 0) == 1 ? 0 : 1;
    }
    return n;
}

// The sync's control request through |ep|, answered.
void raw_sync(endpoint ep) {
    const uint8_t wait[4] = {0, 0, 0x27, 0x10};  // 10 s
    msg_handle sent, got;
    if (mts_send(ep, kControlAddress, kControlSync, wait, sizeof wait, &sent, 0, 0) != 0) std::abort();
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, mts_rr_token_get(&sent), 15);
    mts_drop(ep, &sent);
    if (mts_recv(ep, &got, opts) != 0) std::abort();
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&got));
    if (p == nullptr || mts_payload_size(&got) < 4 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) std::abort();
    mts_drop(ep, &got);
}

void sync_against_notification(const fs::path &dir, int rounds) {
    const fs::path store = dir / "store";
    const std::string bus = (dir / "bus").string();
    const pid_t simd = spawn({kSimdPath, "--store", store.string(), "--bus", bus, "--runtime-store",
                              (dir / "runtime-store").string()});
    while (mts_standin_bus_served(bus.c_str()) != 1) {
        pollfd none{-1, 0, 0};
        poll(&none, 1, 1);
    }
    std::vector<int> subs;
    for (int i = 0; i < kSubscribers; ++i) subs.push_back(subscriber(bus));
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    const endpoint ep = mts_standin_open();
    if (mts_standin_bus_error(ep) != 0) std::abort();
    const fs::path ca = fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem";
    int file = 0, early = 0;
    const auto change = [&] { fs::copy_file(ca, store / ("ca-" + std::to_string(file++) + ".pem")); };
    std::vector<double> tool_ratio, raw_ratio, notified_s, tool_s, raw_s;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point t = Clock::now();
        change();
        const double notified = last_arrival(subs, t);
        t = Clock::now();
        change();
        if (wait_exit(spawn({kToolPath, "--quiet", "sync", "--bus", bus})) != 0) std::abort();
        const double tool = since(t);
        early += not_waiting(subs);
        last_arrival(subs, t);
        t = Clock::now();
        change();
        raw_sync(ep);
        const double raw = since(t);
        early += not_waiting(subs);
        last_arrival(subs, t);
        tool_ratio.push_back(tool / notified);
        raw_ratio.push_back(raw / notified);
        notified_s.push_back(notified);
        tool_s.push_back(tool);
        raw_s.push_back(raw);
    }
    mts_standin_close(ep);
    for (int fd : subs) close(fd);
    kill(simd, SIGTERM);
    wait_exit(simd);
    const Summary n = summarize(notified_s), t = summarize(tool_s), w = summarize(raw_s);
    std::printf("one-file change to the last of %d subscribers, no sync: min %.1f ms, median %.1f ms; "
                "ostrel sync: min %.1f ms, median %.1f ms; its control request alone: min %.1f ms, median %.1f ms\n",
                kSubscribers, n.min * 1e3, n.median * 1e3, t.min * 1e3, t.median * 1e3, w.min * 1e3, w.median * 1e3);
    const Summary q = summarize(tool_ratio), qr = summarize(raw_ratio);
    std::printf("  ratio ostrel sync / last notification: min %.2f, median %.2f (aim: at most 1.2); control request "
                "alone: min %.2f, median %.2f\n",
                q.min, q.median, qr.min, qr.median);
    std::printf("  subscribers without their notification when a sync returned: %d of %d (aim: 0)\n", early,
                2 * rounds * kSubscribers);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    unsetenv("MTS_STANDIN_BUS");
    run_against_by_hand(rounds);
    char tmpl[] = "/tmp/run-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    fs::copy(fs::path(kDemoDir) / "store", dir / "store");
    sync_against_notification(dir, rounds);
    fs::remove_all(dir);
    return 0;
}
