// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd on large stores: one CA and N leaf certificates, one file
// each, for N = 1,000, 10,000 and 100,000 (and 1,000,000 with
// --million), in interleaved rounds, pinned to 5 CPUs and to 2.  Each
// figure beside its floor, measured in the same round:
//
// - the floor: one process that reads every file of the store and parses
//   it with OpenSSL into one trust store (what a full load costs): its
//   time and its resident memory;
// - start to the first answered verification, against the floor's time;
// - the memory of the daemon and all its workers (the sum of their
//   proportional set sizes, and of their resident sets), against the
//   floor's resident memory, and per certificate;
// - a change of one leaf file to its notification, against the settle
//   window (40 ms).
//
// Printed as the median and the minimum over the rounds.
//
//   build/default/bench/store_bench [rounds] [--million]
//
// STORE_BENCH_SIZES=N runs one size alone; STORE_BENCH_DIR=DIR keeps the
// stores there for the next run; STORE_BENCH_SIMD=PATH measures another
// build of the daemon (an older one, to compare runs taken in turn).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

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

#include <mts.h>
#include <mts_standin.h>
#include <ostrel.h>

#include "bench_paths.h"
#include "bench_stats.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kSettleSeconds = 0.040;  // the daemon's settle window

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- a PKI of one CA and many leaves ---------------------------------------------

EVP_PKEY *new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context carries no configuration database, so a value cannot refer to a configuration section.
// X509_add_ext stores a copy, which is why ext is freed here.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) std::abort();
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509 *new_cert(const std::string &cn, long serial, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key) {
    X509 *c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 365);
    X509_NAME *name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Store Bench"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    // A null issuer means self-signed: the certificate's own subject becomes the issuer name. The
    // name is copied, so the subject entries must be complete before this call.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, key);
    add_ext(c, issuer ? issuer : c, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
    if (!issuer) add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Signing comes last because the signature covers the fields and extensions set above. The
    // result is the signature length, or 0 on failure.
    if (X509_sign(c, issuer_key, EVP_sha256()) == 0) std::abort();
    return c;
}

void write_pem(const fs::path &p, X509 *c) {
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, c) != 1) std::abort();
    std::fclose(f);
}

// The leaves share one key pair, so 10,000 leaves cost 10,000 signatures but no further key
// generation.
struct Pki {
    EVP_PKEY *ca_key, *leaf_key;
    X509 *ca;
};

std::string leaf_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "leaf-%07d.pem", i);
    return name;
}

// A store of the CA and |n| leaves in |dir|, with the certificates the
// rounds use beside it in |certs|.
void make_store(const Pki &pki, const fs::path &dir, const fs::path &certs, int n) {
    fs::create_directories(dir);
    fs::create_directories(certs);
    write_pem(dir / "ca.pem", pki.ca);
    std::ofstream(dir / "ldap-groups.txt") << "corp-directory\n";
    for (int i = 0; i < n; ++i) {
        X509 *leaf = new_cert("leaf " + std::to_string(i), 1000 + i, pki.leaf_key, pki.ca, pki.ca_key);
        write_pem(dir / leaf_name(i), leaf);
        X509_free(leaf);
    }
    fs::copy_file(dir / leaf_name(2), certs / "leaf-2.pem");
    X509 *fresh = new_cert("fresh leaf", 99999999, pki.leaf_key, pki.ca, pki.ca_key);
    write_pem(certs / "fresh.pem", fresh);
    X509_free(fresh);
}

using bench::file_text;

// ---- processes --------------------------------------------------------------------

// KiB as MiB.
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

cpu_set_t cpus_of(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) CPU_SET(i, &set);
    return set;
}

// A field of /proc/PID/FILE ("VmRSS:", "Pss:"), in KiB; 0 when gone.
long proc_kib(pid_t pid, const char *file, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// |pid| and every process below it, whichever of their threads forked it.
std::vector<pid_t> tree_of(pid_t pid) {
    std::vector<pid_t> out = {pid};
    for (size_t i = 0; i < out.size(); ++i) {
        std::error_code ec;
        for (const fs::directory_entry &t : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
            std::ifstream in(t.path() / "children");
            for (pid_t c; in >> c;) out.push_back(c);
        }
    }
    return out;
}

// The floor: a child that reads every store file and parses it into one
// trust store, as a full load does, pinned to |cpus|.  Its time and its
// resident memory when done.
struct Floor {
    double seconds;
    long rss_kib;
};

[[noreturn]] void parse_all(const fs::path &store, int out) {
    const Clock::time_point t0 = Clock::now();
    X509_STORE *trust = X509_STORE_new();
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(trust);
    for (const fs::directory_entry &e : fs::directory_iterator(store)) {
        const std::string text = file_text(e.path());
        BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        while (X509 *c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_OBJECT *o = X509_OBJECT_new();
            X509_OBJECT_set1_X509(o, c);
            sk_X509_OBJECT_push(objects, o);
            X509_free(c);
        }
        BIO_free(bio);
    }
    sk_X509_OBJECT_sort(objects);  // sorted once, as the store of a full load was
    const Floor f{since(t0), proc_kib(getpid(), "status", "VmRSS:")};
    (void)!write(out, &f, sizeof f);
    _exit(0);
}

Floor floor_of(const fs::path &store, int cpus) {
    int p[2];
    if (pipe(p) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        const cpu_set_t set = cpus_of(cpus);
        sched_setaffinity(0, sizeof set, &set);
        close(p[0]);
        parse_all(store, p[1]);
    }
    close(p[1]);
    Floor f{};
    if (read(p[0], &f, sizeof f) != sizeof f) std::abort();
    close(p[0]);
    waitpid(child, nullptr, 0);
    return f;
}

// The daemon, started with the CPUs it may use set to |cpus| (its
// workers follow them).
pid_t start_daemon(const std::string &store, const std::string &bus, int cpus) {
    const char *other = std::getenv("STORE_BENCH_SIMD");
    const std::string simd = other && *other ? other : kSimdPath;
    std::vector<std::string> args = {simd, "--store", store, "--bus", bus};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    cpu_set_t mine;
    sched_getaffinity(0, sizeof mine, &mine);
    const cpu_set_t set = cpus_of(cpus);
    sched_setaffinity(0, sizeof set, &set);  // inherited by the daemon
    pid_t pid = -1;
    if (posix_spawn(&pid, simd.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    sched_setaffinity(0, sizeof mine, &mine);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

endpoint open_when_served(const std::string &bus, Clock::time_point t0) {
    for (;;) {
        if (mts_standin_bus_served(bus.c_str())) {
            endpoint ep = mts_standin_open();
            if (ep != 0 && mts_standin_bus_error(ep) == 0) return ep;
            if (ep != 0) mts_standin_close(ep);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (since(t0) > 600) std::abort();
    }
}

void verify_until_valid(endpoint ep, const std::string &pem, Clock::time_point t0) {
    kiv_verify_result result;
    while (kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &result) != 0 ||
           result.verify_status != 0)
        if (since(t0) > 600) std::abort();
}

struct Round {
    double first_verify = 0, notify = 0;
    long pss_kib = 0, rss_kib = 0;
};

// One daemon over |store|, from its start to its stop.
Round measure(const fs::path &store, const fs::path &certs, const std::string &bus, int cpus) {
    const std::string leaf = file_text(certs / "leaf-2.pem");
    const std::string fresh = file_text(certs / "fresh.pem");
    Round r;
    const Clock::time_point t0 = Clock::now();
    const pid_t d = start_daemon(store.string(), bus, cpus);
    if (d < 0) std::abort();
    const endpoint ep = open_when_served(bus, t0);
    verify_until_valid(ep, leaf, t0);
    r.first_verify = since(t0);

    if (kiv_cert_app_register(ep) != 0) std::abort();
    fs::copy_file(certs / "fresh.pem", store.parent_path() / "staged.pem", fs::copy_options::overwrite_existing);
    const Clock::time_point t1 = Clock::now();
    fs::rename(store.parent_path() / "staged.pem", store / leaf_name(2));
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, 0, 60);
    msg_handle m;
    if (mts_recv(ep, &m, opts) != 0) std::abort();
    r.notify = since(t1);
    mts_drop(ep, &m);
    verify_until_valid(ep, fresh, t1);
    for (pid_t p : tree_of(d)) {
        r.pss_kib += proc_kib(p, "smaps_rollup", "Pss:");
        r.rss_kib += proc_kib(p, "status", "VmRSS:");
    }
    mts_standin_close(ep);
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    // The leaf back for the next round.
    fs::copy_file(certs / "leaf-2.pem", store / leaf_name(2), fs::copy_options::overwrite_existing);
    return r;
}

// Sorts its own copy and needs at least one value. Three rounds pick index 1; an even count such
// as four picks index 2, the upper of the middle pair.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

// All the rounds of one store size on one CPU count.
struct Series {
    int size = 0, cpus = 0;
    std::vector<Floor> floors;
    std::vector<Round> rounds;
};

template <typename F>
std::vector<double> values(const Series &s, F f) {
    std::vector<double> out;
    for (size_t i = 0; i < s.rounds.size(); ++i) out.push_back(f(s.floors[i], s.rounds[i]));
    return out;
}

void print(const Series &s) {
    auto line = [&](const char *what, std::vector<double> v, const char *unit) {
        std::printf("  %-44s median %8.3f%s  min %8.3f%s\n", what, median(v), unit, minimum(v), unit);
    };
    std::printf("%d certificates, %d CPUs, %zu rounds:\n", s.size, s.cpus, s.rounds.size());
    line("floor: one process's full parse", values(s, [](const Floor &f, const Round &) { return f.seconds; }),
         " s");
    line("floor's resident memory", values(s, [](const Floor &f, const Round &) { return mib(f.rss_kib); }),
         " MiB");
    line("start to first verification",
         values(s, [](const Floor &, const Round &r) { return r.first_verify; }), " s");
    line("  against the floor", values(s, [](const Floor &f, const Round &r) { return r.first_verify / f.seconds; }),
         "x");
    line("all processes, proportional sets", values(s, [](const Floor &, const Round &r) { return mib(r.pss_kib); }),
         " MiB");
    line("  against the floor's resident memory",
         values(s, [](const Floor &f, const Round &r) { return mib(r.pss_kib) / mib(f.rss_kib); }), "x");
    line("  bytes per certificate",
         values(s, [&](const Floor &, const Round &r) { return mib(r.pss_kib) * 1048576.0 / s.size; }), " B");
    line("all processes, resident sets", values(s, [](const Floor &, const Round &r) { return mib(r.rss_kib); }),
         " MiB");
    line("one-file change to its notification", values(s, [](const Floor &, const Round &r) { return r.notify; }),
         " s");
    line("  against the settle window",
         values(s, [](const Floor &, const Round &r) { return r.notify / kSettleSeconds; }), "x");
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    bool million = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--million") == 0)
            million = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    // STORE_BENCH_DIR keeps the stores for the next run (a million
    // certificates take a while to make); else they go with the run.
    char tmpl[] = "/tmp/store-bench-XXXXXX";
    const char *kept = std::getenv("STORE_BENCH_DIR");
    if (kept == nullptr && mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = kept ? kept : tmpl;
    std::vector<int> sizes = {1000, 10000, 100000};
    if (const char *only = std::getenv("STORE_BENCH_SIZES")) sizes = {std::atoi(only)};
    if (million) sizes.push_back(1000000);
    Pki pki{new_key(), new_key(), nullptr};
    pki.ca = new_cert("Store Bench CA", 1, pki.ca_key, nullptr, pki.ca_key);
    for (int n : sizes) {
        if (fs::exists(dir / std::to_string(n) / "certs" / "fresh.pem")) continue;
        std::printf("making a store of 1 CA and %d leaves...\n", n);
        std::fflush(stdout);
        fs::remove_all(dir / std::to_string(n));
        make_store(pki, dir / std::to_string(n) / "store", dir / std::to_string(n) / "certs", n);
    }
    const std::string bus = (dir / "run" / "bus").string();
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    std::vector<Series> all;
    for (int n : sizes)
        for (int cpus : {5, 2}) all.push_back({n, cpus, {}, {}});
    for (int r = 0; r < rounds; ++r)
        for (Series &s : all) {
            const fs::path base = dir / std::to_string(s.size);
            s.floors.push_back(floor_of(base / "store", s.cpus));
            s.rounds.push_back(measure(base / "store", base / "certs", bus, s.cpus));
        }
    for (const Series &s : all) print(s);
    if (kept == nullptr) fs::remove_all(dir);
    return 0;
}
