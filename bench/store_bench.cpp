// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd on large stores: one CA and N leaf certificates, one file
// each, for N = 1,000 and N = 10,000, in interleaved rounds.  For each:
//
// - start to the first LDAP answer, and to the first answered verification;
// - a change of one leaf file to its notification, and to the first
//   verification of the new leaf;
// - the daemon's and a worker's resident memory once the change is read.
//
// Printed as the medians (and minima) of the rounds and the ratio of
// 10,000 to 1,000: a load that grows linearly with the store gives 10 (the
// aim: at most 11).
//
//   build/default/bench/store_bench [rounds]
#include <fcntl.h>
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

extern "C" int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- a PKI of one CA and many leaves ---------------------------------------------

EVP_PKEY *new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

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
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, key);
    add_ext(c, issuer ? issuer : c, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
    if (!issuer) add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (X509_sign(c, issuer_key, EVP_sha256()) == 0) std::abort();
    return c;
}

void write_pem(const fs::path &p, X509 *c) {
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, c) != 1) std::abort();
    std::fclose(f);
}

struct Pki {
    EVP_PKEY *ca_key, *leaf_key;
    X509 *ca;
};

// A store of the CA and |n| leaves (leaf-NNNNN.pem) in |dir|.
void make_store(const Pki &pki, const fs::path &dir, int n) {
    fs::create_directories(dir);
    write_pem(dir / "ca.pem", pki.ca);
    std::ofstream(dir / "ldap-groups.txt") << "corp-directory\n";
    for (int i = 0; i < n; ++i) {
        X509 *leaf = new_cert("leaf " + std::to_string(i), 1000 + i, pki.leaf_key, pki.ca, pki.ca_key);
        char name[32];
        std::snprintf(name, sizeof name, "leaf-%05d.pem", i);
        write_pem(dir / name, leaf);
        X509_free(leaf);
    }
}

std::string file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the daemon -------------------------------------------------------------------

pid_t start_daemon(const std::string &store, const std::string &bus) {
    const std::string simd = kSimdPath;
    std::vector<std::string> args = {simd, "--store", store, "--bus", bus, "--workers", "4"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, simd.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

pid_t first_child(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

struct Round {
    double ldap, verify, notify, verify_after;
    long daemon_kib, worker_kib;
};

// One daemon over |store|, from its start to its stop.
Round measure(const fs::path &store, const fs::path &certs, const std::string &bus) {
    const std::string leaf = file_text(store / "leaf-00001.pem");
    const std::string fresh = file_text(certs / "fresh.pem");
    Round r{};
    const Clock::time_point t0 = Clock::now();
    const pid_t d = start_daemon(store.string(), bus);
    if (d < 0) std::abort();
    endpoint ep = 0;
    while (ep == 0) {
        if (mts_standin_bus_served(bus.c_str())) {
            ep = mts_standin_open();
            if (ep != 0 && mts_standin_bus_error(ep) != 0) mts_standin_close(ep), ep = 0;
        }
        if (ep == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (since(t0) > 120) std::abort();
    }
    while (is_ldap_server_group_in_use(ep, "corp-directory") != 1)
        if (since(t0) > 120) std::abort();
    r.ldap = since(t0);
    kiv_verify_result result;
    while (kiv_verify_cert(ep, leaf.data(), "PEM", static_cast<uint32_t>(leaf.size()), 0, &result) != 0 ||
           result.verify_status != 0)
        if (since(t0) > 120) std::abort();
    r.verify = since(t0);

    if (kiv_cert_app_register(ep) != 0) std::abort();
    fs::copy_file(certs / "fresh.pem", store.parent_path() / "staged.pem", fs::copy_options::overwrite_existing);
    const Clock::time_point t1 = Clock::now();
    fs::rename(store.parent_path() / "staged.pem", store / "leaf-00002.pem");
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, 0, 60);
    msg_handle m;
    if (mts_recv(ep, &m, opts) != 0) std::abort();
    r.notify = since(t1);
    mts_drop(ep, &m);
    while (kiv_verify_cert(ep, fresh.data(), "PEM", static_cast<uint32_t>(fresh.size()), 0, &result) != 0 ||
           result.verify_status != 0)
        if (since(t1) > 120) std::abort();
    r.verify_after = since(t1);
    r.daemon_kib = rss_kib(d);
    r.worker_kib = rss_kib(first_child(d));
    mts_standin_close(ep);
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    // Put the leaf back for the next round.
    fs::copy_file(certs / "leaf-00002.pem", store / "leaf-00002.pem", fs::copy_options::overwrite_existing);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double minimum(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/store-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const fs::path dir = tmpl;
    const int sizes[] = {1000, 10000};
    Pki pki{new_key(), new_key(), nullptr};
    pki.ca = new_cert("Store Bench CA", 1, pki.ca_key, nullptr, pki.ca_key);
    std::printf("making stores of 1 CA and 1000 and 10000 leaves...\n");
    std::fflush(stdout);
    for (int n : sizes) {
        const fs::path s = dir / std::to_string(n);
        make_store(pki, s / "store", n);
        fs::create_directories(s / "certs");
        fs::copy_file(s / "store" / "leaf-00002.pem", s / "certs" / "leaf-00002.pem");
        X509 *fresh = new_cert("fresh leaf", 999999, pki.leaf_key, pki.ca, pki.ca_key);
        write_pem(s / "certs" / "fresh.pem", fresh);
        X509_free(fresh);
    }
    const std::string bus = (dir / "run" / "bus").string();
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    std::vector<Round> results[2];
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 2; ++i) {
            const fs::path s = dir / std::to_string(sizes[i]);
            results[i].push_back(measure(s / "store", s / "certs", bus));
        }
    struct Figure {
        const char *what;
        double Round::*field;
    };
    const Figure figures[] = {{"start to the first LDAP answer", &Round::ldap},
                              {"start to the first verification", &Round::verify},
                              {"change to its notification", &Round::notify},
                              {"change to the first verification of the new leaf", &Round::verify_after}};
    for (const Figure &f : figures) {
        std::vector<double> v[2];
        for (int i = 0; i < 2; ++i)
            for (const Round &x : results[i]) v[i].push_back(x.*(f.field));
        std::printf("%s: 1000 %.3f s (min %.3f), 10000 %.3f s (min %.3f); ratio of medians %.1f (aim: at most 11)\n",
                    f.what, median(v[0]), minimum(v[0]), median(v[1]), minimum(v[1]), median(v[1]) / median(v[0]));
    }
    for (int i = 0; i < 2; ++i)
        std::printf("resident memory at %d certificates: daemon %ld KiB, a worker %ld KiB (last round)\n", sizes[i],
                    results[i].back().daemon_kib, results[i].back().worker_kib);
    fs::remove_all(dir);
    return 0;
}
