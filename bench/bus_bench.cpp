// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging bus and ostrel-simd beside their peers, measured in one run,
// in interleaved rounds, and printed as ratios (min and median of rounds):
//
// 1. An LDAP group query round trip from this process through the bus to
//    ostrel-simd and back, against a bare SOCK_SEQPACKET ping-pong of the
//    same frame sizes between this process and a child.  Lower is better;
//    the aim is at most 1.5.
// 2. Verification through the daemon from one client process, against
//    parsing and verifying the same PEM certificate with OpenSSL in a loop
//    in this process (PEM read, then X509_verify_cert over a store of the
//    same CAs).  Rates; the aim is at least 0.9.
// 3. Eight client processes against one, through the daemon, on the cores
//    the benchmark may use (taskset -c 0-4 for 5).  The aim is at least 5
//    with 8 cores or more, and 0.9 of the cores with fewer.
// 4. The LDAP round trip with one `ostrel monitor --json` attached to the
//    bus, against none.  Lower is better; the aim is at most 1.2.
// 5. The same with one `ostrel capture` writing a pcapng file attached,
//    against none.  Lower is better; the aim is at most 1.2.
// 6. A normal client's verification (median of single calls) while another
//    client process keeps 1000 get-all requests in flight, against none.
//    Lower is better; the aim is at most 3.
// 7. The peak resident memory of a fresh daemon while 16 client processes
//    each keep up to 1024 requests of 64 KiB in flight, against the same
//    daemon idle; the aim is to stay under its documented ceiling, 256 MiB.
// 8. On a store of 1,000 files, the worst LDAP round trip and the worst
//    open of a new endpoint (the hub's accept and greeting) while a file
//    of the store changes every 50 ms, against the worst with no change
//    (lower is better; the aim is at most 3); and the verifications of 8
//    client processes while it changes, against none (the aim is at least
//    0.8).
// 9. On stores of one CA and 1,000, 10,000 and 100,000 leaves: the start
//    of a daemon to its first answered verification, against one process's
//    OpenSSL parse of the same files (PEM_read_X509 into an X509_STORE),
//    on every CPU the benchmark may use and on 2 of them (lower is better;
//    the aim is at most 0.2 at 100,000); and the memory of the daemon and
//    its workers then, proportional set sizes summed (a page that processes
//    share counted once), against the resident memory of that parse (the
//    aim: at most 0.5 at 100,000).
// 10. A normal client's verification (median of single calls) while another
//     process keeps 32 verifications in flight on each of 32 sockets that
//     its children connected for it (each child connects and ends at once),
//     against none (lower is better; the aim is at most 3), and against the
//     same flood on 32 sockets that the process connected itself: the bus
//     counts both as the process's own, so the aim is about 1.
//
//   build/default/bench/bus_bench [rounds] [PART]...
//
// PART names the parts to run (all without one): trips (1), verify (2),
// scaling (3), monitor (4), capture (5), greedy (6), memory (7), changes
// (8), store (9), forked (10); million adds a store of 1,000,000
// certificates to 9 (some GiB of disk, and minutes).
//
// BUS_BENCH_SIMD=PATH measures the daemon at PATH (another build's, to
// compare) instead of this build's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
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

#include "bench_paths.h"
#include "bench_stats.h"
#include "big_store.h"
#include "support/raw_client.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 32;  // the bus frame header
const char kGroup[] = "corp-directory";

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

using bench::file_text;
using bench::Ratios;
using bench::summarize;

// ---- the daemon ---------------------------------------------------------------

pid_t start_daemon(const std::string &store, const std::string &bus, const char *workers = nullptr) {
    const char *other = std::getenv("BUS_BENCH_SIMD");
    const std::string simd = other != nullptr && other[0] != '\0' ? other : kSimdPath;
    std::vector<std::string> args = {simd, "--store", store, "--bus", bus};
    if (workers != nullptr) args.insert(args.end(), {"--workers", workers});
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, simd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    for (int i = 0; i < 500 && !mts_standin_bus_served(bus.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid;
}

// ---- 1: round trips -----------------------------------------------------------

// A child that answers each datagram on |fd| with |reply| bytes, until
// EOF; |other| is the parent's end, closed in the child.
pid_t start_echo(int fd, int other, size_t reply) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(other);
    std::vector<uint8_t> in(65536), out(reply, 0x5A);
    while (recv(fd, in.data(), in.size(), 0) > 0)
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    _exit(0);
}

double bare_round_trips(int fd, size_t request, int n) {
    std::vector<uint8_t> out(request, 0xA5), in(65536);
    const double t = now_s();
    for (int i = 0; i < n; ++i) {
        if (send(fd, out.data(), out.size(), 0) < 0 || recv(fd, in.data(), in.size(), 0) <= 0) std::abort();
    }
    return (now_s() - t) / n;
}

double bus_round_trips(endpoint ep, int n) {
    const double t = now_s();
    for (int i = 0; i < n; ++i)
        if (is_ldap_server_group_in_use(ep, kGroup) != 1) std::abort();
    return (now_s() - t) / n;
}

void round_trips(endpoint ep, int rounds) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) std::abort();
    const pid_t echo = start_echo(sv[1], sv[0], kHeader + 4);  // the 4-byte answer word
    close(sv[1]);
    const size_t request = kHeader + sizeof kGroup;     // the name and its NUL
    std::vector<double> ratios, bus_us, bare_us;
    bus_round_trips(ep, 2000);  // warm both up
    bare_round_trips(sv[0], request, 2000);
    for (int r = 0; r < rounds; ++r) {
        const double bus = bus_round_trips(ep, 5000);
        const double bare = bare_round_trips(sv[0], request, 5000);
        ratios.push_back(bus / bare);
        bus_us.push_back(bus * 1e6);
        bare_us.push_back(bare * 1e6);
    }
    close(sv[0]);
    waitpid(echo, nullptr, 0);
    const Ratios q = summarize(ratios);
    std::printf("LDAP round trip through the bus: %.1f us (median), bare ping-pong %.1f us\n",
                summarize(bus_us).median, summarize(bare_us).median);
    std::printf("  ratio bus / bare: min %.2f, median %.2f (aim: at most 1.5)\n", q.min, q.median);
}

// ---- 4 and 5: the cost of a monitor and of a capture ------------------------------

// `ostrel -v ARGS...` on the bus, its output discarded, attached when this
// returns (its -v line came).
pid_t start_watcher(const std::vector<std::string> &args) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> argv = {const_cast<char *>(kToolPath), const_cast<char *>("-v")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, kToolPath, &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
    }
    close(out[0]);
    return pid;
}

// The LDAP round trip with `ostrel ARGS` attached against none, in
// interleaved rounds.
void watcher_cost(endpoint ep, int rounds, const char *what, const std::vector<std::string> &args) {
    std::vector<double> ratios;
    double with_us = 0, without_us = 0;
    for (int r = 0; r < rounds; ++r) {
        const double without = bus_round_trips(ep, 5000);
        const pid_t watcher = start_watcher(args);
        bus_round_trips(ep, 200);  // the first copies
        const double with = bus_round_trips(ep, 5000);
        kill(watcher, SIGTERM);
        waitpid(watcher, nullptr, 0);
        ratios.push_back(with / without);
        with_us += with * 1e6 / rounds;
        without_us += without * 1e6 / rounds;
    }
    const Ratios q = summarize(ratios);
    std::printf("LDAP round trip with one %s attached: %.1f us, without %.1f us (means)\n", what, with_us, without_us);
    std::printf("  ratio with / without: min %.2f, median %.2f (aim: at most 1.2)\n", q.min, q.median);
}

// ---- 2: verification against OpenSSL in a loop ---------------------------------

X509_STORE *store_of(const fs::path &dir) {
    X509_STORE *s = X509_STORE_new();
    for (const auto &e : fs::directory_iterator(dir)) {
        FILE *f = std::fopen(e.path().c_str(), "r");
        if (f == nullptr) continue;
        while (X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(s, c);
            X509_free(c);
        }
        std::fclose(f);
        ERR_clear_error();
    }
    return s;
}

double loop_verifies(X509_STORE *store, const std::string &pem, int n) {
    const double t = now_s();
    for (int i = 0; i < n; ++i) {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        if (cert == nullptr || X509_STORE_CTX_init(ctx, store, cert, nullptr) != 1 || X509_verify_cert(ctx) != 1)
            std::abort();
        X509_STORE_CTX_free(ctx);
        X509_free(cert);
        BIO_free(bio);
    }
    return n / (now_s() - t);
}

double bus_verifies(endpoint ep, const std::string &pem, int n) {
    kiv_verify_result result;
    const double t = now_s();
    for (int i = 0; i < n; ++i)
        if (kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &result) != 0) std::abort();
    return n / (now_s() - t);
}

void verification(endpoint ep, const fs::path &store, const std::string &pem, int rounds) {
    X509_STORE *s = store_of(store);
    std::vector<double> ratios;
    double bus_rate = 0, loop_rate = 0;
    loop_verifies(s, pem, 200);
    bus_verifies(ep, pem, 200);
    for (int r = 0; r < rounds; ++r) {
        const double bus = bus_verifies(ep, pem, 2000);
        const double loop = loop_verifies(s, pem, 2000);
        ratios.push_back(bus / loop);
        bus_rate = std::max(bus_rate, bus);
        loop_rate = std::max(loop_rate, loop);
    }
    X509_STORE_free(s);
    const Ratios q = summarize(ratios);
    std::printf("verification, one client: %.0f/s through the daemon, %.0f/s OpenSSL loop in process (best rounds)\n",
                bus_rate, loop_rate);
    std::printf("  ratio daemon / loop: min %.2f, median %.2f (aim: at least 0.9)\n", q.min, q.median);
}

// ---- 3: eight clients against one -----------------------------------------------

// Verifications per second of |clients| processes at once, each with its
// own endpoint, |n| verifications each.
double clients_rate(int clients, const std::string &pem, int n) {
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::vector<pid_t> pids;
    for (int c = 0; c < clients; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            const endpoint ep = mts_standin_open();
            char b;
            close(go[1]);
            if (read(go[0], &b, 1) < 0) _exit(2);  // all start together
            bus_verifies(ep, pem, n);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // every child connected
    const double t = now_s();
    close(go[1]);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    return clients * n / (now_s() - t);
}

// The OpenSSL loop on |threads| threads of this process at once: how far
// OpenSSL itself scales on this machine.
double loop_threads_rate(X509_STORE *store, const std::string &pem, int threads, int n) {
    std::vector<std::thread> pool;
    const double t = now_s();
    for (int i = 0; i < threads; ++i) pool.emplace_back([&] { loop_verifies(store, pem, n); });
    for (std::thread &th : pool) th.join();
    return threads * n / (now_s() - t);
}

void scaling(const fs::path &store, const std::string &pem, int rounds) {
    std::vector<double> ratios, loop_ratios;
    double one_best = 0, eight_best = 0;
    X509_STORE *s = store_of(store);
    for (int r = 0; r < rounds; ++r) {
        const double one = clients_rate(1, pem, 2000);
        const double eight = clients_rate(8, pem, 2000);
        ratios.push_back(eight / one);
        one_best = std::max(one_best, one);
        eight_best = std::max(eight_best, eight);
        loop_ratios.push_back(loop_threads_rate(s, pem, 8, 1000) / loop_threads_rate(s, pem, 1, 1000));
    }
    X509_STORE_free(s);
    const Ratios q = summarize(ratios);
    const Ratios l = summarize(loop_ratios);
    // The cores are those the benchmark may run on (taskset), which the
    // daemon's workers follow.
    cpu_set_t mine;
    const int cores = sched_getaffinity(0, sizeof mine, &mine) == 0 ? CPU_COUNT(&mine) : 0;
    std::printf("verification, 8 client processes: %.0f/s, 1 client %.0f/s (best rounds), %d cores\n", eight_best,
                one_best, cores);
    std::printf("  ratio 8 / 1: min %.2f, median %.2f (aim: at least 5 with 8 cores or more, 0.9 of the cores "
                "with fewer)\n",
                q.min, q.median);
    std::printf("  for scale, the OpenSSL loop on 8 threads of one process against 1: min %.2f, median %.2f\n", l.min,
                l.median);
}

// ---- 6: a greedy peer beside a normal one -----------------------------------------

// A client process that keeps |in_flight| get-alls in flight until killed;
// it writes a byte on |ready| once the first |in_flight| went out.
pid_t start_greedy(const std::string &bus, int in_flight, int ready) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    bus_test::RawClient c(bus);
    const std::vector<uint8_t> get_all = bus_test::get_all_payload();
    for (int i = 0; i < in_flight; ++i)
        if (c.send(CERT_OPC_APP_REQ, get_all) == 0) _exit(1);
    if (write(ready, "r", 1) != 1) _exit(1);
    for (;;) {  // one more for each one answered
        const auto a = c.next();
        if (!a || c.send(CERT_OPC_APP_REQ, get_all) == 0) _exit(1);
    }
}

// The median time of |n| single verifications.
double verify_median(endpoint ep, const std::string &pem, int n) {
    std::vector<double> t(static_cast<size_t>(n));
    kiv_verify_result result;
    for (double &one : t) {
        const double start = now_s();
        if (kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &result) != 0) std::abort();
        one = now_s() - start;
    }
    return summarize(t).median;
}

void greedy_peer(endpoint ep, const std::string &bus, const std::string &pem, int rounds) {
    std::vector<double> ratios, with_us, without_us;
    verify_median(ep, pem, 200);
    for (int r = 0; r < rounds; ++r) {
        const double without = verify_median(ep, pem, 1000);
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        const pid_t greedy = start_greedy(bus, 1000, ready[1]);
        char b;
        close(ready[1]);
        if (read(ready[0], &b, 1) != 1) std::abort();
        close(ready[0]);
        const double with = verify_median(ep, pem, 1000);
        kill(greedy, SIGKILL);
        waitpid(greedy, nullptr, 0);
        ratios.push_back(with / without);
        with_us.push_back(with * 1e6);
        without_us.push_back(without * 1e6);
    }
    const Ratios q = summarize(ratios);
    std::printf("verification beside a client with 1000 get-alls in flight: %.0f us, beside none %.0f us (medians)\n",
                summarize(with_us).median, summarize(without_us).median);
    std::printf("  ratio with / without: min %.2f, median %.2f (aim: at most 3)\n", q.min, q.median);
}

// ---- 10: a process with sockets that its children connected -----------------------

// A client process that keeps |per_socket| verifications in flight on each
// of |sockets| sockets that its children connected (|forked|) or that it
// connected itself, until killed; it writes a byte on |ready| once all
// went out.
pid_t start_flood(const std::string &bus, const std::string &pem, bool forked, int sockets, int per_socket,
                  int ready) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const std::vector<uint8_t> verify = bus_test::verify_payload(pem);
    mts_bus::Header h = mts_bus::header(mts_bus::Kind::send, CERT_OPC_APP_REQ, 1);
    std::memcpy(h.addr, ostrel::wire::kServiceAddress.bytes, sizeof h.addr);
    h.flags = mts_bus::kFlagPayload;
    h.payload_len = static_cast<uint32_t>(verify.size());
    std::vector<pollfd> fds;
    for (int s = 0; s < sockets; ++s) {
        const int fd = forked ? bus_test::connected_by_child(bus) : dup(bus_test::RawClient(bus).fd());
        if (fd < 0) _exit(1);
        for (int i = 0; i < per_socket; ++i, ++h.token)
            if (mts_bus::send_frame(fd, h, verify.data(), 0) != 0) _exit(1);
        fds.push_back({fd, POLLIN, 0});
    }
    if (write(ready, "r", 1) != 1) _exit(1);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (;;) {  // one more on a socket for each answer it got
        if (poll(fds.data(), fds.size(), -1) <= 0) _exit(1);
        for (const pollfd &p : fds) {
            if (p.revents == 0) continue;
            if (recv(p.fd, buf.data(), buf.size(), 0) <= 0) _exit(1);
            ++h.token;
            if (mts_bus::send_frame(p.fd, h, verify.data(), 0) != 0) _exit(1);
        }
    }
}

// The median of single verifications beside the flood of start_flood().
double beside_flood(endpoint ep, const std::string &bus, const std::string &pem, bool forked) {
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    const pid_t flood = start_flood(bus, pem, forked, 32, 32, ready[1]);
    char b;
    close(ready[1]);
    if (read(ready[0], &b, 1) != 1) std::abort();
    close(ready[0]);
    const double with = verify_median(ep, pem, 300);
    kill(flood, SIGKILL);
    waitpid(flood, nullptr, 0);
    return with;
}

void forked_sockets(endpoint ep, const std::string &bus, const std::string &pem, int rounds) {
    std::vector<double> ratios, trick, forked_us, own_us, without_us;
    verify_median(ep, pem, 200);
    for (int r = 0; r < rounds; ++r) {
        const double without = verify_median(ep, pem, 300);
        const double forked = beside_flood(ep, bus, pem, true);
        const double own = beside_flood(ep, bus, pem, false);
        ratios.push_back(forked / without);
        trick.push_back(forked / own);
        forked_us.push_back(forked * 1e6);
        own_us.push_back(own * 1e6);
        without_us.push_back(without * 1e6);
    }
    const Ratios q = summarize(ratios), t = summarize(trick);
    std::printf("verification beside a process with 32x32 verifications in flight on sockets its children "
                "connected: %.0f us, on sockets it connected itself %.0f us, beside none %.0f us (medians)\n",
                summarize(forked_us).median, summarize(own_us).median, summarize(without_us).median);
    std::printf("  ratio children's sockets / none: min %.2f, median %.2f (aim: at most 3)\n", q.min, q.median);
    std::printf("  ratio children's sockets / its own: min %.2f, median %.2f (the trick's gain: aim about 1)\n",
                t.min, t.median);
}

// ---- 7: memory under large requests ------------------------------------------------

// A field of /proc/PID/status in KiB ("VmRSS:", "VmHWM:").
long status_kib(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == field && in >> value) return value;
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// A client process that sends |n| verify requests of 64 KiB, keeping up to
// 1024 in flight; it exits with the share refused, in percent.
pid_t start_heavy(const std::string &bus, int n) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    bus_test::RawClient c(bus);
    const std::vector<uint8_t> big = bus_test::verify_payload(std::string(65536 - 20, 'x'));
    int sent = 0, done = 0, refused = 0;
    while (done < n) {
        while (sent < n && sent - done < 1024 && c.send(CERT_OPC_APP_REQ, big) != 0) ++sent;
        const auto a = c.next();
        if (!a) _exit(255);
        ++done;
        refused += a->error != 0 ? 1 : 0;
    }
    _exit(refused * 100 / n);
}

void memory_under_load(const fs::path &dir, int rounds) {
    const std::string bus = (dir / "run-memory" / "bus").string();
    const pid_t daemon = start_daemon((dir / "store").string(), bus);
    if (daemon <= 0) std::abort();
    const long idle = status_kib(daemon, "VmRSS:");
    int refused = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<pid_t> clients;
        for (int c = 0; c < 16; ++c) clients.push_back(start_heavy(bus, 3000));
        for (pid_t p : clients) {
            int status = 0;
            waitpid(p, &status, 0);
            refused = std::max(refused, WIFEXITED(status) ? WEXITSTATUS(status) : 255);
        }
    }
    const long peak = status_kib(daemon, "VmHWM:");
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::printf("daemon memory, 16 clients of 64 KiB requests (%d rounds of 3000 each): peak %.1f MiB, idle %.1f MiB\n",
                rounds, static_cast<double>(peak) / 1024.0, static_cast<double>(idle) / 1024.0);
    std::printf("  ratio peak / idle %.2f; peak / ceiling %.2f (aim: under 1, ceiling 256 MiB); at most %d%% of a\n"
                "  client's requests refused (EAGAIN)\n",
                static_cast<double>(peak) / static_cast<double>(idle), static_cast<double>(peak) / (256.0 * 1024),
                refused);
}

// ---- 8: a store that changes --------------------------------------------------

// Rewrites a file of |store| every 50 ms (written beside it and moved in,
// alternately two CAs), while it lives.
class Changer {
public:
    Changer(const fs::path &store, const fs::path &a, const fs::path &b)
        : store_(store), a_(a), b_(b), thread_([this] { run(); }) {}
    ~Changer() {
        stop_ = true;
        thread_.join();
    }
    unsigned changes() const { return n_; }

private:
    void run() {
        while (!stop_) {
            const fs::path staged = store_.parent_path() / "staged.pem";
            fs::copy_file(n_ % 2 == 0 ? a_ : b_, staged, fs::copy_options::overwrite_existing);
            fs::rename(staged, store_ / "changing.pem");
            ++n_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    fs::path store_, a_, b_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> n_{0};
    std::thread thread_;
};

// The worst LDAP round trip of |n|, in seconds.
double worst_round_trip(endpoint ep, int n) {
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        const double t = now_s();
        if (is_ldap_server_group_in_use(ep, kGroup) != 1) std::abort();
        worst = std::max(worst, now_s() - t);
    }
    return worst;
}

// The worst open and close of a new endpoint of |n|, in seconds.
double worst_open(int n) {
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        const double t = now_s();
        const endpoint e = mts_standin_open();
        if (e == 0 || mts_standin_bus_error(e) != 0) std::abort();
        worst = std::max(worst, now_s() - t);
        mts_standin_close(e);
    }
    return worst;
}

void changing_store(const fs::path &dir, const std::string &pem, int rounds) {
    const fs::path store = dir / "big" / "store";
    fs::create_directories(store);
    for (const auto &e : fs::directory_iterator(fs::path(kDemoDir) / "store")) fs::copy_file(e.path(), store / e.path().filename());
    for (int i = 0; i < 1000 - 8; ++i)
        fs::copy_file(store / "intermediate-ca.pem", store / ("bulk-" + std::to_string(1000 + i) + ".pem"));
    const fs::path a = fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", b = store / "root-ca.pem";
    fs::copy_file(a, store / "changing.pem");
    const std::string bus = (dir / "big" / "run" / "bus").string();
    const pid_t daemon = start_daemon(store.string(), bus, "8");  // a worker per client
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    const endpoint ep = mts_standin_open();
    if (daemon < 0 || mts_standin_bus_error(ep) != 0) std::abort();
    std::vector<double> rtt, open, rate;
    double rtt_quiet = 0, rtt_busy = 0, open_quiet = 0, open_busy = 0;
    unsigned changes = 0;
    worst_round_trip(ep, 500);
    for (int r = 0; r < rounds; ++r) {
        const double q_rtt = worst_round_trip(ep, 3000), q_open = worst_open(200), q_rate = clients_rate(8, pem, 500);
        double b_rtt, b_open, b_rate;
        {
            Changer c(store, a, b);
            b_rtt = worst_round_trip(ep, 3000);
            b_open = worst_open(200);
            b_rate = clients_rate(8, pem, 500);
            changes += c.changes();
        }
        rtt.push_back(b_rtt / q_rtt);
        open.push_back(b_open / q_open);
        rate.push_back(b_rate / q_rate);
        rtt_quiet = std::max(rtt_quiet, q_rtt), rtt_busy = std::max(rtt_busy, b_rtt);
        open_quiet = std::max(open_quiet, q_open), open_busy = std::max(open_busy, b_open);
    }
    mts_standin_close(ep);
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    const Ratios q = summarize(rtt), o = summarize(open), v = summarize(rate);
    std::printf("a store of 1000 files changing every 50 ms (%u changes): worst LDAP round trip %.2f ms, %.2f ms "
                "without changes; worst open %.2f ms, %.2f ms (worst rounds)\n",
                changes, rtt_busy * 1e3, rtt_quiet * 1e3, open_busy * 1e3, open_quiet * 1e3);
    std::printf("  ratio of worst round trips changing / still: min %.2f, median %.2f (aim: at most 3)\n", q.min,
                q.median);
    std::printf("  ratio of worst opens changing / still: min %.2f, median %.2f (aim: at most 3)\n", o.min, o.median);
    std::printf("  ratio of 8 clients' verifications changing / still: min %.2f, median %.2f (aim: at least 0.8)\n",
                v.min, v.median);
}

// ---- 9: a large store: start and memory ---------------------------------------------

// The processes whose parent is |pid|, whichever of its threads made them.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// A field of /proc/PID/smaps_rollup in KiB ("Pss:", "Rss:").
long rollup_kib(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return 0;
}

// OpenSSL's own store of the certificates in |dir|: each file read with
// PEM_read_X509 and its certificates put into one X509_STORE's objects,
// sorted once (X509_STORE_add_cert one by one would sort them again each
// time).
X509_STORE *parsed_store(const fs::path &dir) {
    X509_STORE *s = X509_STORE_new();
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(s);
    for (const auto &e : fs::directory_iterator(dir)) {
        FILE *f = std::fopen(e.path().c_str(), "r");
        if (f == nullptr) continue;
        while (X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
            X509_OBJECT *o = X509_OBJECT_new();
            if (o == nullptr || X509_OBJECT_set1_X509(o, c) != 1 || sk_X509_OBJECT_push(objects, o) <= 0)
                std::abort();
            X509_free(c);
        }
        std::fclose(f);
        ERR_clear_error();
    }
    sk_X509_OBJECT_sort(objects);
    return s;
}

// One process's parse of the store with OpenSSL (parsed_store), in a
// child: its seconds and resident KiB.
struct Parse {
    double seconds;
    long rss_kib;
};

Parse one_parse(const fs::path &store) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        const double t = now_s();
        X509_STORE *s = parsed_store(store);
        const Parse p{now_s() - t, status_kib(getpid(), "VmRSS:")};
        if (write(out[1], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) _exit(1);
        X509_STORE_free(s);
        _exit(0);
    }
    close(out[1]);
    Parse p{};
    if (read(out[0], &p, sizeof p) != static_cast<ssize_t>(sizeof p)) std::abort();
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return p;
}

// A daemon over |store| on CPUs |cpus| from its start to its first answered
// verification of |pem|, and the memory of it and its workers then:
// proportional set sizes (each page shared copy-on-write counted once in
// all) and the plain sum of resident sets.
struct Start {
    double seconds;
    long pss_kib, rss_kib;
    size_t workers;
};

Start start_to_verify(const fs::path &store, const std::string &bus, const std::string &pem, const cpu_set_t &cpus) {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0 || sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::abort();
    const double t = now_s();
    const pid_t d = start_daemon(store.string(), bus);  // it inherits the CPUs
    if (d < 0 || sched_setaffinity(0, sizeof mine, &mine) != 0) std::abort();
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    endpoint ep = 0;
    kiv_verify_result result{};
    for (bool done = false; !done;) {
        if (now_s() - t > 600) std::abort();
        if (ep == 0 && mts_standin_bus_served(bus.c_str())) {
            ep = mts_standin_open();
            if (ep != 0 && mts_standin_bus_error(ep) != 0) mts_standin_close(ep), ep = 0;
        }
        if (ep == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        done = kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &result) == 0 &&
               result.verify_status == 0;
    }
    Start s{now_s() - t, 0, 0, 0};
    std::vector<pid_t> all = children_of(d);
    s.workers = all.size();
    all.push_back(d);
    for (pid_t p : all) s.pss_kib += rollup_kib(p, "Pss:"), s.rss_kib += rollup_kib(p, "Rss:");
    mts_standin_close(ep);
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    return s;
}

// The first |n| CPUs this process may run on.
cpu_set_t first_cpus(int n) {
    cpu_set_t all, some;
    if (sched_getaffinity(0, sizeof all, &all) != 0) std::abort();
    CPU_ZERO(&some);
    for (size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<size_t>(n); ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++taken;
    return some;
}

void large_store(const fs::path &dir, long n, int rounds) {
    const fs::path store = dir / ("large-" + std::to_string(n)) / "store";
    const std::string bus = (store.parent_path() / "run" / "bus").string();
    const std::string pem = bench::make_big_store(store, n);
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) std::abort();
    const int cores = CPU_COUNT(&all);
    const cpu_set_t two = first_cpus(2);
    std::vector<double> start_all, start_two, memory;
    Parse floor_best{1e9, 0};
    Start all_best{1e9, 0, 0, 0}, two_best{1e9, 0, 0, 0};
    for (int r = 0; r < rounds; ++r) {
        const Parse p = one_parse(store);
        const Start a = start_to_verify(store, bus, pem, all);
        const Parse q = one_parse(store);
        const Start b = start_to_verify(store, bus, pem, two);
        start_all.push_back(a.seconds / p.seconds);
        start_two.push_back(b.seconds / q.seconds);
        memory.push_back(static_cast<double>(a.pss_kib) / static_cast<double>(p.rss_kib));
        if (p.seconds < floor_best.seconds) floor_best = p;
        if (a.seconds < all_best.seconds) all_best = a;
        if (b.seconds < two_best.seconds) two_best = b;
    }
    fs::remove_all(store.parent_path());
    const Ratios sa = summarize(start_all), st = summarize(start_two), m = summarize(memory);
    std::printf("a store of %ld certificates: one process's OpenSSL parse %.2f s, %.1f MiB resident (best round)\n", n,
                floor_best.seconds, static_cast<double>(floor_best.rss_kib) / 1024.0);
    std::printf("  start to first verification on %d CPUs: %.2f s, ratio to the parse min %.2f, median %.2f "
                "(aim: at most 0.2 at 100,000)\n",
                cores, all_best.seconds, sa.min, sa.median);
    std::printf("  start to first verification on 2 CPUs: %.2f s, ratio to the parse min %.2f, median %.2f\n",
                two_best.seconds, st.min, st.median);
    std::printf("  the daemon and its %zu workers: %.1f MiB proportional (%.1f MiB summing resident sets); ratio to "
                "the parse min %.2f, median %.2f (aim: at most 0.5 at 100,000)\n",
                all_best.workers, static_cast<double>(all_best.pss_kib) / 1024.0,
                static_cast<double>(all_best.rss_kib) / 1024.0, m.min, m.median);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    // The parts named after the rounds, or all.
    const auto part = [&](const char *name) {
        if (argc <= 2) return true;
        for (int i = 2; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    char tmpl[] = "/tmp/bus-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    fs::copy(fs::path(kDemoDir) / "store", dir / "store");
    const std::string bus = (dir / "run" / "bus").string();
    const pid_t daemon = start_daemon((dir / "store").string(), bus);
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    const endpoint ep = mts_standin_open();
    int rc = 1;
    if (daemon > 0 && mts_standin_bus_error(ep) == 0) {
        const std::string pem = file_text(fs::path(kDemoDir) / "certs" / "valid.pem");
        if (part("trips")) round_trips(ep, rounds);
        if (part("monitor")) watcher_cost(ep, rounds, "monitor", {"monitor", "--json"});
        if (part("capture")) watcher_cost(ep, rounds, "capture", {"capture", (dir / "bench.pcapng").string()});
        if (part("verify")) verification(ep, dir / "store", pem, rounds);
        if (part("scaling")) scaling(dir / "store", pem, std::max(3, rounds / 2));
        if (part("greedy")) greedy_peer(ep, bus, pem, rounds);
        if (part("memory")) memory_under_load(dir, std::max(1, rounds / 3));
        if (part("changes")) changing_store(dir, pem, rounds);
        if (part("store") || part("million"))
            for (long n : {1000L, 10000L, 100000L}) large_store(dir, n, std::max(1, rounds / 2));
        if (part("million")) large_store(dir, 1000000L, 1);
        if (part("forked")) forked_sockets(ep, bus, pem, rounds);
        rc = 0;
    } else {
        std::fprintf(stderr, "ostrel-simd did not start\n");
    }
    mts_standin_close(ep);
    if (daemon > 0) {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }
    fs::remove_all(dir);
    return rc;
}
