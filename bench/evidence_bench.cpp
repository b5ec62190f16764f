// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the journal of calls and the service's clock cost, measured in one
// run, in interleaved rounds, and printed as ratios (min and median):
//
// 1. A verification round trip through ostrel-simd with the journal on
//    (its default size) against the same daemon with --journal 0.  Lower
//    is better; the aim is at most 1.05 (median).
// 2. The memory a full journal takes: the resident memory that 12,000
//    verifications add to a daemon with the journal on, less what they add
//    to one with --journal 0, against the journal's documented bound of
//    8 MiB.  The aim: within the bound.
// 3. On a store of one CA, 10,000 leaves and one short-lived certificate:
//    from a clock move past the short-lived one's end (one record changes)
//    to its notification, against a store change of one file (the
//    short-lived certificate's file rewritten) to its notification; lower
//    is better, the aim is at most 2.  Beside it, once: a move past every
//    leaf's end (10,001 records change) to its last notification.
//
//   build/default/bench/evidence_bench [rounds]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel_sim_control.hpp>

#include "bench_paths.h"
#include "bench_stats.h"
#include "big_store.h"
#include "support/certs.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::file_text;
using bench::Ratios;
using bench::summarize;

pid_t start_daemon(const std::vector<std::string> &extra, const std::string &store, const std::string &bus) {
    std::vector<std::string> args = {kSimdPath, "--store", store, "--bus", bus, "--workers", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, kSimdPath, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    for (int i = 0; i < 3000 && !mts_standin_bus_served(bus.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

endpoint open_on(const std::string &bus) {
    mts_standin_use_bus(bus.c_str());
    const endpoint ep = mts_standin_open();
    mts_standin_use_bus(nullptr);
    return ep;
}

double verifies(endpoint ep, const std::string &pem, int n) {
    const Clock::time_point t = Clock::now();
    for (int i = 0; i < n; ++i) {
        kiv_verify_result r;
        (void)kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &r);
    }
    return seconds_since(t) / n;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (in >> key) {
        if (key == "VmRSS:" && in >> value) return value;
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

void journal_parts(const fs::path &dir, int rounds) {
    const std::string store = fs::path(kDemoDir) / "store", pem = file_text(fs::path(kDemoDir) / "certs" / "valid.pem");
    const std::string on_bus = (dir / "on" / "bus").string(), off_bus = (dir / "off" / "bus").string();
    const pid_t on = start_daemon({}, store, on_bus), off = start_daemon({"--journal", "0"}, store, off_bus);
    const endpoint ep_on = open_on(on_bus), ep_off = open_on(off_bus);
    (void)verifies(ep_on, pem, 500);  // every worker and arena in use once
    (void)verifies(ep_off, pem, 500);
    const long on_before = rss_kib(on), off_before = rss_kib(off);
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        const bool first_on = r % 2 == 0;
        const double a = verifies(first_on ? ep_on : ep_off, pem, 600);
        const double b = verifies(first_on ? ep_off : ep_on, pem, 600);
        ratios.push_back(first_on ? a / b : b / a);
    }
    // 12,000 calls at least: the journal of 10,000 is full.
    for (int done = rounds * 600; done < 12000; done += 600) {
        (void)verifies(ep_on, pem, 600);
        (void)verifies(ep_off, pem, 600);
    }
    const long on_growth = rss_kib(on) - on_before, off_growth = rss_kib(off) - off_before;
    const Ratios j = summarize(ratios);
    std::printf("1. verify round trip, journal on (10,000) / --journal 0: %.3f / %.3f (min / median of %d rounds)\n",
                j.min, j.median, rounds);
    std::printf("2. a full journal (10,000 verifications): %ld KiB resident beyond --journal 0's (%ld KiB against %ld "
                "KiB), against the bound of 8192 KiB: %.2f\n",
                on_growth - off_growth, on_growth, off_growth, static_cast<double>(on_growth - off_growth) / 8192.0);
    mts_standin_close(ep_on);
    mts_standin_close(ep_off);
    stop(on);
    stop(off);
}

// Waits for the next notification on |ep|; its record count, -1 for none
// within 60 s.
int next_notification(endpoint ep) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, 0, 60);
    msg_handle msg;
    if (mts_recv(ep, &msg, opts) != 0) return -1;
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    (void)kiv_get_cert_info_from_notification(&msg, &records, &n);
    std::free(records);
    (void)mts_drop(ep, &msg);
    return static_cast<int>(n);
}

// Sets the clock of the daemon on |ep|'s bus, frozen at |when|; the answer
// is awaited.
bool set_clock(endpoint ep, int64_t when) {
    ostrel::wire::ClockAsk ask{ostrel::wire::kClockSet, 1, {}};
    ostrel::wire::split_signed(when, ask.value);
    uint8_t payload[sizeof ask];
    ostrel::wire::WriteCursor w(payload, sizeof payload);
    ostrel::wire::encode(w, ask);
    msg_handle sent, reply;
    if (mts_send(ep, ostrel::wire::kControlAddress.bytes, ostrel::wire::kControlClock, payload, sizeof payload, &sent,
                 0, 0) != 0)
        return false;
    const uint32_t token = mts_rr_token_get(&sent);
    (void)mts_drop(ep, &sent);
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, 30);
    if (mts_recv(ep, &reply, opts) != 0) return false;
    (void)mts_drop(ep, &reply);
    return true;
}

void clock_part(const fs::path &dir, int rounds) {
    const fs::path store = dir / "big";
    bench::make_big_store(store, 10000);
    const int64_t t0 = static_cast<int64_t>(std::time(nullptr));
    const ostrel::test::TestCert a = ostrel::test::make_cert({{"CN", "short-lived A"}}, -60, 3600);
    const ostrel::test::TestCert b = ostrel::test::make_cert({{"CN", "short-lived B"}}, -60, 3600);
    const auto put = [&](const ostrel::test::TestCert &c, const fs::path &to) {
        std::ofstream(dir / "staged.pem", std::ios::binary).write(reinterpret_cast<const char *>(c.pem.data()),
                                                                   static_cast<std::streamsize>(c.pem.size()));
        fs::rename(dir / "staged.pem", to);
    };
    put(a, store / "short.pem");
    const std::string bus = (dir / "clock" / "bus").string();
    const pid_t d = start_daemon({"--time", "@" + std::to_string(t0), "--frozen"}, store.string(), bus);
    const endpoint watch = open_on(bus), control = open_on(bus);
    if (kiv_cert_app_register(watch) != 0) std::fprintf(stderr, "evidence_bench: cannot register\n");
    (void)set_clock(control, t0 + 7200);  // the first move works out the store's timeline
    (void)next_notification(watch);
    (void)set_clock(control, t0);
    (void)next_notification(watch);
    std::vector<double> ratios, moves, files;
    for (int r = 0; r < rounds; ++r) {
        Clock::time_point t = Clock::now();
        (void)set_clock(control, t0 + 7200);  // past the short-lived one's end: one record changes
        const int moved = next_notification(watch);
        const double move = seconds_since(t);
        (void)set_clock(control, t0);  // and back
        (void)next_notification(watch);
        t = Clock::now();
        put(r % 2 == 0 ? b : a, store / "short.pem");  // one file rewritten: its record changed
        const int changed = next_notification(watch);
        const double file = seconds_since(t);
        if (moved != 1 || changed != 1) std::fprintf(stderr, "evidence_bench: %d and %d records\n", moved, changed);
        moves.push_back(move);
        files.push_back(file);
        ratios.push_back(move / file);
    }
    const Ratios k = summarize(ratios), m = summarize(moves), f = summarize(files);
    std::printf("3. 10,000-certificate store: clock move past one certificate's end to its notification / one file "
                "rewritten to its: %.3f / %.3f (%.2f / %.2f ms against %.2f / %.2f ms; the file's includes the "
                "daemon's 40 ms settle)\n",
                k.min, k.median, m.min * 1e3, m.median * 1e3, f.min * 1e3, f.median * 1e3);
    // Once: past every leaf's end (they end a year on or later).
    const Clock::time_point t = Clock::now();
    (void)set_clock(control, t0 + 86400L * 365 * 30);
    int seen = 0;
    while (seen < 10001) {
        const int n = next_notification(watch);
        if (n < 0) break;
        seen += n;
    }
    std::printf("   a move past every certificate's end: %d records announced in %.1f ms\n", seen, seconds_since(t) * 1e3);
    mts_standin_close(watch);
    mts_standin_close(control);
    stop(d);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    char tmpl[] = "/tmp/evidence-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    journal_parts(dir, rounds);
    clock_part(dir, rounds);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
