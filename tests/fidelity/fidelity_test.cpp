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
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>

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
    for (EdgeStore &e : edge_stores()) {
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

void Fidelity::hold(const char *road, endpoint ep, const Served &s) {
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
