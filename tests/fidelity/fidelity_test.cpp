// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The edge-case stores of the project's generator through the simulator,
// on both roads: in process and through ostrel-simd.  Every verdict, of a
// verification with each flag set and of the revocation check, is held to
// OpenSSL on the same files with the matching `openssl verify` options
// (support/openssl_reference.h), and OpenSSL's to the verdicts each case
// pins.
#include <signal.h>
#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "edge_stores.h"
#include "support/openssl_reference.h"
#include "support/pki.h"
#include "support/peer.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// The flags whose CRL check the revocation check answers with, written
// down apart from the simulator's kRevocationFlags.
constexpr uint32_t kRevocationBits = 1 | 128 | 256;

// One store as the tests see it: where its files are, as openssl verify
// takes them, and OpenSSL's answers.
struct Served {
    EdgeStore edge{};
    fs::path store{};
    VerifyFiles files{};
    std::map<std::pair<std::string, uint32_t>, int> openssl{};  // (leaf, bits) -> status
    std::map<std::string, int> openssl_crl{};                   // leaf -> its CRL check
};

uint32_t revoke_word(int crl_check) {
    if (crl_check == 0) return sim::kRevokeGood;
    return crl_check == 23 ? sim::kRevokeRevoked : sim::kRevokeUnknown;
}

class Fidelity : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    // Holds one road's answers, from |ep|, to OpenSSL's.
    static void hold(const char *road, endpoint ep, const Served &s);

    static fs::path dir_;
    static std::vector<Served> served_;
};

fs::path Fidelity::dir_;
std::vector<Served> Fidelity::served_;

void Fidelity::SetUpTestSuite() {
    char tmpl[] = "/tmp/ostrel-fidelity-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A CRL of 100,000 entries, as the largest public ones; under valgrind
    // one of 40,000, its file still past 1 MiB.
    for (EdgeStore &e : edge_stores(RUNNING_ON_VALGRIND ? 40000 : 100000)) {
        Served s{.edge = std::move(e)};
        s.store = dir_ / "stores" / s.edge.name;
        fs::create_directories(s.store);
        for (const auto &[name, text] : s.edge.files) std::ofstream(s.store / name, std::ios::binary) << text;
        s.files = verify_files_of(s.store, dir_ / "openssl" / s.edge.name);
        for (const EdgeLeaf &l : s.edge.leaves) {
            for (uint32_t bits : s.edge.flag_sets) s.openssl[{l.name, bits}] = reference_status(s.files, l.pem, bits);
            s.openssl_crl[l.name] = reference_crl_check(s.files, l.pem, kRevocationBits);
        }
        served_.push_back(std::move(s));
    }
}

// The certificate that a ca_files entry names, as the CA name lookup reads
// it: a store file's first certificate, or, for "." FILE "." BLOCK, that
// PEM block of the file; empty when there is none.
pki::Bytes named_ca(const fs::path &store, const std::string &entry) {
    std::string file = entry, block;
    size_t place = 0;
    if (entry.starts_with('.')) {
        const size_t dot = entry.rfind('.');
        file = entry.substr(1, dot - 1);
        place = std::stoul(entry.substr(dot + 1));
    }
    std::ifstream in(store / file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> blocks = pem_blocks_of(text);
    if (place == 0) {
        for (const std::string &b : blocks)
            if (b.starts_with("-----BEGIN CERTIFICATE-----")) return pem_der(b);
        return {};
    }
    return place <= blocks.size() ? pem_der(blocks[place - 1]) : pki::Bytes{};
}

// Each record of a store certificate that OpenSSL verifies lists, in
// ca_files, the CAs of the chain OpenSSL builds (openssl verify
// -show_chain), issuer first, as far as the record holds (CA_FILES_MAX); a
// trust anchor's record lists itself.
void hold_chains(const char *road, endpoint ep, const Served &s) {
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u) << road;
    const std::unique_ptr<kiv_cert_info, decltype(&std::free)> owned(records, &std::free);
    for (uint32_t i = 0; i < n; ++i) {
        const kiv_cert_info &r = records[i];
        const std::string file(r.mid_text_2);
        std::ifstream in(s.store / file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (pem_blocks_of(text).size() != 1) continue;  // the chain of the file's one certificate
        std::vector<pki::Bytes> chain;
        if (reference_chain(s.files, text, &chain) != 0) continue;
        if (chain.empty()) chain.push_back(pem_der(text));  // a trust anchor's list names itself
        if (chain.size() > CA_FILES_MAX) chain.resize(CA_FILES_MAX);  // what a record holds
        std::vector<pki::Bytes> listed;
        for (uint32_t k = 0; k < r.ca_count && k < CA_FILES_MAX; ++k) listed.push_back(named_ca(s.store, r.ca_files[k]));
        EXPECT_EQ(listed, chain) << road << ": the CA list of " << s.edge.name << "/" << file;
    }
}

void Fidelity::hold(const char *road, endpoint ep, const Served &s) {
    hold_chains(road, ep, s);
    for (const EdgeLeaf &l : s.edge.leaves) {
        const auto *cert = reinterpret_cast<const uint8_t *>(l.pem.data());
        const auto len = static_cast<uint32_t>(l.pem.size());
        for (uint32_t bits : s.edge.flag_sets) {
            kiv_verify_result r;
            EXPECT_EQ(kiv_verify_cert(ep, cert, "PEM", len, bits, &r), static_cast<uint32_t>(s.openssl.at({l.name, bits})))
                << road << ": " << s.edge.name << "/" << l.name << " with flags " << bits << " (" << cli_options(bits)
                << " )";
        }
        kiv_revocation_result rr;
        EXPECT_EQ(kiv_revocation_check_cert(ep, cert, "PEM", len, &rr), revoke_word(s.openssl_crl.at(l.name)))
            << road << ": revocation check of " << s.edge.name << "/" << l.name;
    }
}

// Each case reaches what it is made for; openssl verify itself (in the
// build that runs it) says what OpenSSL says in process.
TEST_F(Fidelity, OpenSslGivesThePinnedVerdicts) {
    for (const Served &s : served_) {
        for (const Pinned &p : s.edge.pinned)
            EXPECT_EQ(s.openssl.at({p.leaf, p.bits}), p.status) << s.edge.name << "/" << p.leaf << cli_options(p.bits);
        if (std::string(OSTREL_FIDELITY_OPENSSL).empty()) continue;
        for (const EdgeLeaf &l : s.edge.leaves) {
            const fs::path leaf = dir_ / "openssl" / s.edge.name / (l.name + ".pem");
            std::ofstream(leaf, std::ios::binary) << l.pem;
            for (uint32_t bits : s.edge.flag_sets)
                EXPECT_EQ(cli_status(OSTREL_FIDELITY_OPENSSL, s.files, leaf, bits), s.openssl.at({l.name, bits}))
                    << s.edge.name << "/" << l.name << cli_options(bits);
        }
    }
}

TEST_F(Fidelity, TheSimulatorInProcessAnswersAsOpenSsl) {
    unsetenv("MTS_STANDIN_BUS");
    for (const Served &s : served_) {
        mts_standin_reset();
        sim::Options o;
        o.store_dir = s.store.string();
        o.watch = false;
        std::string error;
        std::unique_ptr<sim::Simulator> simulator = sim::Simulator::start(o, &error);
        ASSERT_NE(simulator, nullptr) << error;
        const endpoint ep = mts_standin_open();
        hold("in process", ep, s);
        mts_standin_close(ep);
    }
    mts_standin_reset();
}

// ostrel-simd on |store|, and an endpoint on its bus, while it lasts.
struct Simd {
    Simd(const fs::path &store, const fs::path &bus)
        : daemon({OSTREL_FIDELITY_SIMD, "--store", store.string(), "--bus", bus.string(), "--workers", "2"}, true) {
        started = daemon.line_starting("ostrel-simd: started").has_value();
        setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
        ep = started ? mts_standin_open() : 0;
        unsetenv("MTS_STANDIN_BUS");
        started = started && mts_standin_bus_error(ep) == 0;
    }
    ~Simd() {
        if (ep != 0) mts_standin_close(ep);
    }
    bus_test::Peer daemon;
    bool started = false;
    endpoint ep = 0;
};

// One daemon for every store: the served store is emptied and filled with
// the store's files (hard links) before its requests.
TEST_F(Fidelity, OstrelSimdAnswersAsOpenSsl) {
    const fs::path served = dir_ / "served";
    fs::create_directories(served);
    Simd simd(served, dir_ / "run" / "bus");
    ASSERT_TRUE(simd.started);
    for (const Served &s : served_) {
        for (const auto &e : fs::directory_iterator(served)) fs::remove(e.path());
        for (const auto &e : fs::directory_iterator(s.store)) fs::create_hard_link(e.path(), served / e.path().filename());
        hold("ostrel-simd", simd.ep, s);
    }
    EXPECT_EQ(simd.daemon.stop(SIGTERM), 0);
}

// A certificate of 1 MiB (a huge list of alternative names) is verified
// on both roads as OpenSSL verifies it; one past the bus's bound on a
// message (MTS_STANDIN_MAX_PAYLOAD) fails there with EMSGSIZE before
// anything is sent, while in process, where no bound applies, it is
// verified.
TEST_F(Fidelity, ACertificateOfOneMebibyteCrossesBothRoads) {
    const pki::Party root = pki::issue({.cn = "Large Root", .ca = true});
    const pki::Party fits = pki::issue({.cn = "large.example", .issuer = &root, .san_bytes = 1036000});
    const pki::Party past = pki::issue({.cn = "larger.example", .issuer = &root, .san_bytes = 1060000});
    const pki::Bytes fits_der = pki::der(fits.cert.get()), past_der = pki::der(past.cert.get());
    ASSERT_GT(fits_der.size(), 1000000u);
    ASSERT_LE(fits_der.size(), 1u << 20);
    ASSERT_GT(past_der.size() + 20, size_t{MTS_STANDIN_MAX_PAYLOAD});
    const fs::path store = dir_ / "stores" / "large";
    fs::create_directories(store);
    std::ofstream(store / "root.pem", std::ios::binary) << pki::pem(root.cert.get());
    const int openssl = reference_status(verify_files_of(store, dir_ / "openssl" / "large"), pki::pem(fits.cert.get()), 0);
    ASSERT_EQ(openssl, 0);
    const auto ask = [&](endpoint ep, const pki::Bytes &der) {
        kiv_verify_result r;
        return kiv_verify_cert(ep, der.data(), "DER", static_cast<uint32_t>(der.size()), 0, &r);
    };
    const uint32_t too_long = 0x80DB0000u | EMSGSIZE;
    {
        unsetenv("MTS_STANDIN_BUS");
        mts_standin_reset();
        sim::Options o;
        o.store_dir = store.string();
        o.watch = false;
        std::string error;
        const std::unique_ptr<sim::Simulator> simulator = sim::Simulator::start(o, &error);
        ASSERT_NE(simulator, nullptr) << error;
        const endpoint ep = mts_standin_open();
        EXPECT_EQ(ask(ep, fits_der), static_cast<uint32_t>(openssl)) << "in process";
        EXPECT_EQ(ask(ep, past_der), static_cast<uint32_t>(openssl)) << "in process";
        mts_standin_close(ep);
        mts_standin_reset();
    }
    Simd simd(store, dir_ / "run" / "large-bus");
    ASSERT_TRUE(simd.started);
    EXPECT_EQ(ask(simd.ep, fits_der), static_cast<uint32_t>(openssl)) << "ostrel-simd";
    EXPECT_EQ(ask(simd.ep, past_der), too_long) << "ostrel-simd";
    EXPECT_EQ(simd.daemon.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ostrel::test
