// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The NIST PKITS path validation suite through the simulator, on both
// roads: in process and through ostrel-simd.  Each test whose name states
// its verdict (Valid... or Invalid...) gets a store of its own: the trust
// anchor, the CAs on its end entity's name chain (issuers, and CRL issuers
// its distribution points name) and their CRLs.  Every answer is held to
// OpenSSL on the same files with the matching options, and OpenSSL's
// strictest answer to the suite's verdict, but for the cases listed below
// that OpenSSL itself does not reach.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>
#include <ostrel_sim_certs.hpp>

#include "support/openssl_reference.h"
#include "support/peer.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without the valgrind header the macro is a constant 0, so the whole suite runs and the list of
// misses is checked.
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

namespace fs = std::filesystem;
using ostrel::test::cli_options;
using Bytes = std::vector<uint8_t>;

// CRL checks for the whole chain, policy checking, extended CRL support and deltas: 2 + 8 + 128 +
// 256 = 394.
constexpr uint32_t kStrictest = 2 | 8 | 128 | 256;
// Status arrays are indexed in this order. The strictest set must stay last, because the test of
// the suite's verdicts finds it at kSets - 1.
const uint32_t kFlagSets[] = {0, 1, 2, kStrictest};
constexpr size_t kSets = std::size(kFlagSets);
// The options whose CRL check the revocation check answers with.
constexpr uint32_t kRevocationBits = 1 | 128 | 256;

// The tests whose stated verdict OpenSSL does not reach with its strictest
// options here, and why.  The test fails when this list is not exactly so.
const std::map<std::string, std::string> kOpenSslMisses = {
    {"ValidDSAParameterInheritanceTest5",
     "the CA's DSA key inherits its parameters from its issuer, which OpenSSL does not read (unable to get local issuer certificate, 20)"},
    {"ValidPolicyMappingTest1",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest3",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest5",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest6",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest9",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest11",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest12",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest13",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidPolicyMappingTest14",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidSelfIssuedinhibitAnyPolicyTest7",
     "OpenSSL's policy tree ends empty where the suite's keeps a valid policy (no explicit policy, 43)"},
    {"ValidSelfIssuedinhibitAnyPolicyTest9",
     "OpenSSL's policy tree ends empty where the suite's keeps a valid policy (no explicit policy, 43)"},
    {"ValidSelfIssuedinhibitPolicyMappingTest7",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidcRLIssuerTest30",
     "the CRL issuer that the distribution point names has a CRL signing certificate of its own, whose path OpenSSL does not validate (CRL path validation error, 54)"},
    {"ValidinhibitAnyPolicyTest2",
     "OpenSSL's policy tree ends empty where the suite's keeps a valid policy (no explicit policy, 43)"},
    {"ValidinhibitPolicyMappingTest2",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidinhibitPolicyMappingTest4",
     "OpenSSL's policy tree drops the mapped policy that the suite's keeps (no explicit policy, 43)"},
    {"ValidrequireExplicitPolicyTest4",
     "OpenSSL's policy tree ends empty where the suite's keeps a valid policy (no explicit policy, 43)"},
};

// A CRL verdict: what the certificate's own CRL check decided, if it was
// reached at all.
enum class Crl { none, good, revoked, unknown };

// The tests pass two of these words to EXPECT_EQ, which compares the pointers and not the text.
// Each word must therefore come from one return statement here, so that equal verdicts give equal
// pointers.
const char *crl_word(Crl c) {
    switch (c) {
    case Crl::none: return "none";
    case Crl::good: return "good";
    case Crl::revoked: return "revoked";
    default: return "unknown";
    }
}

// A file that cannot be opened gives an empty vector and no error, which the DER readers below
// turn into a null pointer.
Bytes file_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The free function is a template argument, so the deleter holds no state and is called directly.
// unique_ptr skips it for null.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;

X509Ptr der_cert(const Bytes &b) {
    // d2i moves the pointer it is given past what it read, so it gets a local copy. Bytes that do
    // not decode give null.
    const unsigned char *p = b.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(b.size())));
}
CrlPtr der_crl(const Bytes &b) {
    const unsigned char *p = b.data();
    return CrlPtr(d2i_X509_CRL(nullptr, &p, static_cast<long>(b.size())));
}

std::string pem_of(X509 *c) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char *p = nullptr;
    // The memory belongs to the BIO, so the text is copied into the string before the BIO is
    // freed.
    const long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}
std::string pem_of(X509_CRL *c) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, c);
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// The CRL issuers that |cert|'s distribution points name.
std::vector<X509_NAME *> crl_issuers_named(X509 *cert) {
    std::vector<X509_NAME *> out;
    // Null when the certificate has no such extension. The loop then does not run, the free below
    // accepts null, and the result is empty.
    auto *points = static_cast<CRL_DIST_POINTS *>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT *dp = sk_DIST_POINT_value(points, i);
        // CRLissuer is null for a point that names no separate issuer, so it is tested before the
        // list is read.
        for (int j = 0; dp->CRLissuer != nullptr && j < sk_GENERAL_NAME_num(dp->CRLissuer); ++j) {
            const GENERAL_NAME *g = sk_GENERAL_NAME_value(dp->CRLissuer, j);
            // Directory names are the one kind that can be compared with subject and issuer names.
            // They are duplicated because the free below destroys the originals, so the caller
            // owns and must free what it gets.
            if (g->type == GEN_DIRNAME) out.push_back(X509_NAME_dup(g->d.directoryName));
        }
    }
    CRL_DIST_POINTS_free(points);
    return out;
}

struct Case {
    std::string name;
    bool valid;                // the suite's verdict
    // The store, and its files as openssl verify takes them: -CAfile the
    // trust anchors (the self-signed CAs), -untrusted the other CAs and
    // -CRLfile every CRL, each in the order of the store's file names
    // (empty paths when there are none).
    fs::path store, bundle, untrusted, crl_file;
    // The same PEM text is kept in memory for the API calls and in ee_file for the openssl
    // program.
    Bytes ee_pem;
    fs::path ee_file;
    // Entry i belongs to kFlagSets[i].
    std::array<int, kSets> openssl{};  // OpenSSL's status for each flag set
    Crl openssl_crl = Crl::none;       // its CRL verdict with the revocation options
    Crl openssl_crl_plain = Crl::none;  // and with -crl_check alone
};

// The case's files as openssl verify takes them.
ostrel::test::VerifyFiles files_of(const Case &c) { return {c.bundle, c.untrusted, c.crl_file}; }

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The status of X509_verify_cert over the case's files, as openssl verify
// computes it: the first error, or 0.
int openssl_status(const Case &c, uint32_t bits, std::optional<int64_t> at = std::nullopt) {
    return ostrel::test::reference_status(files_of(c), text_of(c.ee_pem), bits, at);
}

// The first thing the end entity's own CRL check reports, in a
// verification that goes on past every other error.
Crl openssl_crl_verdict(const Case &c, uint32_t bits, std::optional<int64_t> at = std::nullopt) {
    const int seen = ostrel::test::reference_crl_check(files_of(c), text_of(c.ee_pem), bits, at);
    if (seen < 0) return Crl::none;
    return seen == X509_V_OK ? Crl::good : seen == X509_V_ERR_CERT_REVOKED ? Crl::revoked : Crl::unknown;
}

// What openssl verify prints, read back: the first error (0 for OK), and
// the CRL verdict at depth 0 when it reached one.
struct CliAnswer {
    // -1 means that no line was recognised. OpenSSL's statuses are not negative, so the comparison
    // with them then fails.
    int status = -1;
    Crl crl = Crl::none;
};

CliAnswer run_cli(const Case &c, uint32_t bits, std::optional<int64_t> at = std::nullopt) {
    std::string extras = at ? " -attime " + std::to_string(*at) : "";
    if (!c.untrusted.empty()) extras += " -untrusted '" + c.untrusted.string() + "'";
    if (!c.crl_file.empty()) extras += " -CRLfile '" + c.crl_file.string() + "'";
    const std::string cmd = std::string(OSTREL_PKITS_OPENSSL) + " verify" + cli_options(bits) + " -CAfile '" +
                            c.bundle.string() + "'" + extras + " '" + c.ee_file.string() + "' 2>&1";
    CliAnswer out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        int err = 0, depth = 0;
        const std::string l = line;
        if (l.find(": OK") != std::string::npos) {
            if (out.status < 0) out.status = 0;
            if (out.crl == Crl::none) out.crl = Crl::good;
        } else if (std::sscanf(line, "error %d at %d depth lookup", &err, &depth) == 2) {
            if (out.status < 0) out.status = err;
            if (depth == 0 && out.crl == Crl::none && (err == X509_V_ERR_CERT_REVOKED || ostrel::sim::is_crl_error(err)))
                out.crl = err == X509_V_ERR_CERT_REVOKED ? Crl::revoked : Crl::unknown;
        }
    }
    pclose(p);
    return out;
}

// Any other status, such as a chain that failed before its CRL was looked at, counts as no
// verdict.
Crl crl_of(uint32_t revoke_status) {
    switch (revoke_status) {
    case ostrel::sim::kRevokeGood: return Crl::good;
    case ostrel::sim::kRevokeRevoked: return Crl::revoked;
    case ostrel::sim::kRevokeUnknown: return Crl::unknown;
    default: return Crl::none;
    }
}

// One road's answers to one case.
struct Answers {
    // In the order of kFlagSets, like Case::openssl, so hold() can compare the two by index.
    std::array<uint32_t, kSets> status{};
    Crl crl = Crl::none;
};

Answers ask(endpoint ep, const Case &c) {
    Answers a;
    // Sends one verify request for each flag set, then one revocation check. The result structs
    // are needed for the calls but not read: the returned statuses alone are compared.
    for (size_t i = 0; i < kSets; ++i) {
        kiv_verify_result r;
        a.status[i] = kiv_verify_cert(ep, c.ee_pem.data(), "PEM", static_cast<uint32_t>(c.ee_pem.size()),
                                      kFlagSets[i], &r);
    }
    kiv_revocation_result rr;
    a.crl = crl_of(kiv_revocation_check_cert(ep, c.ee_pem.data(), "PEM", static_cast<uint32_t>(c.ee_pem.size()), &rr));
    return a;
}

// The cases are costly to build, so they are static and shared by all tests here. If
// SetUpTestSuite finds no data it leaves them empty, and the tests are skipped, not failed.
class Pkits : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite() {
        std::error_code ec;
        // dir_ is empty when no directory was made. The error_code form keeps a failed removal
        // from throwing during teardown.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (cases_.empty()) GTEST_SKIP() << "no PKITS data (python3-cryptography-vectors; see tools/setup.sh)";
    }
    // Holds one road's answers to OpenSSL's, and prints the tally.
    static void hold(const char *road, const std::vector<Answers> &answers);

    static fs::path dir_;
    static std::vector<Case> cases_;
};

fs::path Pkits::dir_;
std::vector<Case> Pkits::cases_;

void Pkits::SetUpTestSuite() {
    const fs::path data = OSTREL_PKITS_DIR;
    if (!fs::is_directory(data / "certs")) return;
    char tmpl[] = "/tmp/ostrel-pkits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    struct Named {
        std::string file;
        X509Ptr cert;
        CrlPtr crl;
    };
    std::vector<Named> cas, crls;
    std::vector<std::pair<std::string, fs::path>> ees;
    for (const auto &e : fs::directory_iterator(data / "certs")) {
        const std::string file = e.path().stem().string();
        const bool ee = file.size() > 2 && file.compare(file.size() - 2, 2, "EE") == 0;
        if (ee) {
            if (file.rfind("Valid", 0) == 0 || file.rfind("Invalid", 0) == 0) ees.emplace_back(file, e.path());
            continue;
        }
        cas.push_back({file, der_cert(file_bytes(e.path())), nullptr});
    }
    for (const auto &e : fs::directory_iterator(data / "crls"))
        crls.push_back({e.path().stem().string(), nullptr, der_crl(file_bytes(e.path()))});
    std::sort(ees.begin(), ees.end());
    // One in fifteen under valgrind: the roads stay the same, the run short.
    const size_t step = RUNNING_ON_VALGRIND ? 15 : 1;
    for (size_t k = 0; k < ees.size(); k += step) {
        const auto &[name, path] = ees[k];
        Case c;
        c.name = name.substr(0, name.size() - 2);
        c.valid = name.rfind("Valid", 0) == 0;
        c.store = dir_ / "stores" / c.name;
        c.bundle = dir_ / "bundles" / (c.name + ".pem");
        c.ee_file = dir_ / "ees" / (c.name + ".pem");
        fs::create_directories(c.store);
        fs::create_directories(c.bundle.parent_path());
        fs::create_directories(c.ee_file.parent_path());
        fs::create_directories(dir_ / "untrusted");
        fs::create_directories(dir_ / "crls");
        X509Ptr ee = der_cert(file_bytes(path));
        const std::string ee_pem = pem_of(ee.get());
        c.ee_pem.assign(ee_pem.begin(), ee_pem.end());
        write_file(c.ee_file, ee_pem);

        // The name chain: the names to follow, and what they lead to.
        // The trust anchor is in every store, whatever the chain names.
        std::vector<X509_NAME *> todo = {X509_NAME_dup(X509_get_issuer_name(ee.get()))};
        for (const Named &a : cas)
            if (a.file == "TrustAnchorRootCertificate") todo.push_back(X509_NAME_dup(X509_get_subject_name(a.cert.get())));
        for (X509_NAME *n : crl_issuers_named(ee.get())) todo.push_back(n);
        std::vector<X509_NAME *> done;
        std::set<size_t> in_ca, in_crl;
        while (!todo.empty()) {
            X509_NAME *n = todo.back();
            todo.pop_back();
            const bool seen =
                std::any_of(done.begin(), done.end(), [&](X509_NAME *d) { return X509_NAME_cmp(d, n) == 0; });
            if (seen) {
                X509_NAME_free(n);
                continue;
            }
            done.push_back(n);
            for (size_t i = 0; i < cas.size(); ++i) {
                if (X509_NAME_cmp(X509_get_subject_name(cas[i].cert.get()), n) != 0 || !in_ca.insert(i).second) continue;
                todo.push_back(X509_NAME_dup(X509_get_issuer_name(cas[i].cert.get())));
                for (X509_NAME *m : crl_issuers_named(cas[i].cert.get())) todo.push_back(m);
            }
            for (size_t i = 0; i < crls.size(); ++i)
                if (X509_NAME_cmp(X509_CRL_get_issuer(crls[i].crl.get()), n) == 0) in_crl.insert(i);
        }
        for (X509_NAME *n : done) X509_NAME_free(n);
        // The untrusted CAs and the CRLs in the order of their store files'
        // names, as the simulator hands them to OpenSSL.
        std::string bundle;
        std::map<std::string, std::string> untrusted_by_file, crls_by_file;
        for (size_t i : in_ca) {
            const std::string pem = pem_of(cas[i].cert.get());
            write_file(c.store / (cas[i].file + ".pem"), pem);
            if (X509_self_signed(cas[i].cert.get(), 0) != 1)
                untrusted_by_file[cas[i].file + ".pem"] = pem;
            else
                bundle += pem;
        }
        for (size_t i : in_crl) {
            const std::string pem = pem_of(crls[i].crl.get());
            write_file(c.store / (crls[i].file + ".pem"), pem);
            crls_by_file[crls[i].file + ".pem"] = pem;
        }
        std::string untrusted, crl_file;
        for (const auto &[file, pem] : untrusted_by_file) untrusted += pem;
        for (const auto &[file, pem] : crls_by_file) crl_file += pem;
        write_file(c.bundle, bundle);
        if (!untrusted.empty()) write_file(c.untrusted = dir_ / "untrusted" / (c.name + ".pem"), untrusted);
        if (!crl_file.empty()) write_file(c.crl_file = dir_ / "crls" / (c.name + ".pem"), crl_file);
        for (size_t i = 0; i < kSets; ++i) c.openssl[i] = openssl_status(c, kFlagSets[i]);
        c.openssl_crl = openssl_crl_verdict(c, kRevocationBits);
        c.openssl_crl_plain = openssl_crl_verdict(c, 1);
        cases_.push_back(std::move(c));
    }
}

void Pkits::hold(const char *road, const std::vector<Answers> &answers) {
    // Answers are matched to cases by position, so a missing one would shift all that follow.
    ASSERT_EQ(answers.size(), cases_.size());
    std::array<size_t, kSets> agree_openssl{}, agree_suite{}, openssl_suite{};
    size_t crl_reached = 0, crl_agree = 0, plain_reached = 0, plain_agree = 0;
    for (size_t k = 0; k < cases_.size(); ++k) {
        const Case &c = cases_[k];
        const Answers &a = answers[k];
        for (size_t i = 0; i < kSets; ++i) {
            // The exact error code must match, not just pass or fail.
            EXPECT_EQ(a.status[i], static_cast<uint32_t>(c.openssl[i]))
                << road << ": " << c.name << " with flags " << kFlagSets[i] << " (" << cli_options(kFlagSets[i])
                << " )";
            agree_openssl[i] += a.status[i] == static_cast<uint32_t>(c.openssl[i]);
            // The suite gives no error codes, so agreement means status 0 for a valid case and any
            // other status for an invalid one.
            agree_suite[i] += (a.status[i] == 0) == c.valid;
            openssl_suite[i] += (c.openssl[i] == 0) == c.valid;
        }
        if (c.openssl_crl_plain != Crl::none) {
            ++plain_reached;
            plain_agree += a.crl == c.openssl_crl_plain;
        }
        // A case where OpenSSL could not run its check gives nothing to compare with and is left
        // out of the tally.
        if (c.openssl_crl != Crl::none) {
            ++crl_reached;
            crl_agree += a.crl == c.openssl_crl;
            EXPECT_EQ(crl_word(a.crl), crl_word(c.openssl_crl)) << road << ": revocation check of " << c.name;
        }
    }
    std::cout << "PKITS, " << road << ": " << cases_.size() << " tests\n";
    for (size_t i = 0; i < kSets; ++i)
        std::cout << "  flags " << kFlagSets[i] << ":" << " agree with OpenSSL " << agree_openssl[i]
                  << ", with the suite " << agree_suite[i] << " (OpenSSL with the suite " << openssl_suite[i] << ")\n";
    std::cout << "  revocation check: OpenSSL (" << cli_options(kRevocationBits) << ") reaches a CRL verdict in "
              << crl_reached << ", agree " << crl_agree << "; with -crl_check alone in " << plain_reached << ", agree "
              << plain_agree << std::endl;
}

// OpenSSL's strictest answer reaches the suite's verdict but for the
// listed cases; and the verdicts computed in process are what openssl
// verify itself prints (in the build that runs it).
TEST_F(Pkits, OpenSslReachesTheSuitesVerdictButForTheListedCases) {
    const size_t strict = kSets - 1;
    std::map<std::string, std::string> missed;
    // Collects cases missed either way: a valid path refused or an invalid one accepted. OpenSSL's
    // text for the status is kept for the failure message.
    for (const Case &c : cases_)
        if ((c.openssl[strict] == 0) != c.valid)
            missed.emplace(c.name, X509_verify_cert_error_string(c.openssl[strict]));
    // The valgrind run has one case in fifteen, so the full list of misses cannot come out there.
    if (!RUNNING_ON_VALGRIND) {
        std::vector<std::string> want, got;
        // Both lists are read from maps and so are sorted by name, which lets them be compared
        // whole. A miss that is new and a listed one that no longer occurs both fail.
        for (const auto &[n, why] : kOpenSslMisses) want.push_back(n);
        for (const auto &[n, why] : missed) got.push_back(n + " (" + why + ")");
        std::vector<std::string> got_names;
        for (const auto &[n, why] : missed) got_names.push_back(n);
        // gtest evaluates the streamed message on failure alone, so the lambda runs just then. It
        // adds the reasons that the compared names leave out.
        EXPECT_EQ(got_names, want) << [&] {
            std::string s;
            for (const std::string &g : got) s += "\n  " + g;
            return s;
        }();
    }
    std::cout << "PKITS: " << cases_.size() << " tests; OpenSSL with flags " << kStrictest << " reaches the suite's verdict in "
              << cases_.size() - missed.size() << std::endl;
    // A build that names no openssl program ends here, with the verdicts computed in process as
    // the result.
    if (std::string(OSTREL_PKITS_OPENSSL).empty()) return;
    // Deferred tasks do nothing until someone waits for them, so filling this list starts no
    // process. The tasks keep references into cases_, which must not change until they are done.
    std::vector<std::future<std::pair<std::array<CliAnswer, kSets>, CliAnswer>>> runs;
    for (const Case &c : cases_)
        runs.push_back(std::async(std::launch::deferred, [&c] {
            std::array<CliAnswer, kSets> a;
            for (size_t i = 0; i < kSets; ++i) a[i] = run_cli(c, kFlagSets[i]);
            return std::make_pair(a, run_cli(c, kRevocationBits));
        }));
    // A few at a time: each is a process of its own.
    const size_t width = 6;
    std::vector<std::future<void>> batch;
    // Starts up to six threads that each wait on one deferred task and thereby run it. With 13
    // runs the batches are 0 to 5, 6 to 11, and 12 alone.
    for (size_t k = 0; k < runs.size(); k += width) {
        batch.clear();
        for (size_t j = k; j < std::min(k + width, runs.size()); ++j)
            batch.push_back(std::async(std::launch::async, [&runs, j] { runs[j].wait(); }));
        // The whole batch must end before the next begins, which keeps the number of openssl
        // processes running at once at six or fewer.
        for (auto &b : batch) b.wait();
    }
    for (size_t k = 0; k < cases_.size(); ++k) {
        // The tasks have already run, so this just fetches the results, in the order of cases_.
        const auto [statuses, crl] = runs[k].get();
        for (size_t i = 0; i < kSets; ++i)
            EXPECT_EQ(statuses[i].status, cases_[k].openssl[i]) << cases_[k].name << ":" << cli_options(kFlagSets[i]);
        // The openssl program may stop at another error before any CRL check, while the verdict in
        // process goes on past such errors. Then there is nothing to compare.
        if (crl.crl != Crl::none) {
            EXPECT_EQ(crl_word(crl.crl), crl_word(cases_[k].openssl_crl)) << cases_[k].name;
        }
    }
}

TEST_F(Pkits, TheSimulatorInProcessAnswersAsOpenSsl) {
    // The variable sends an endpoint to a bus when it is opened, so one inherited from the
    // environment must not lead this test away from the simulator in its own process.
    unsetenv("MTS_STANDIN_BUS");
    std::vector<Answers> answers;
    for (const Case &c : cases_) {
        mts_standin_reset();
        ostrel::sim::Options o;
        o.store_dir = c.store.string();
        // The store is complete before the simulator starts and does not change while it runs, so
        // it need not be watched.
        o.watch = false;
        std::string error;
        std::unique_ptr<ostrel::sim::Simulator> sim = ostrel::sim::Simulator::start(o, &error);
        ASSERT_NE(sim, nullptr) << error;
        const endpoint ep = mts_standin_open();
        answers.push_back(ask(ep, c));
        // The endpoint is closed while the simulator still lives; sim is destroyed at the end of
        // the pass, before the next reset.
        mts_standin_close(ep);
    }
    mts_standin_reset();
    hold("in process", answers);
}

// One daemon for every case: the served store is emptied and filled with
// the case's files (hard links) before its requests.
TEST_F(Pkits, OstrelSimdAnswersAsOpenSsl) {
    const fs::path served = dir_ / "served", bus = dir_ / "run" / "bus";
    fs::create_directories(served);
    bus_test::Peer d({OSTREL_PKITS_SIMD, "--store", served.string(), "--bus", bus.string(), "--workers", "2"}, true);
    // The daemon must have reported its start before the endpoint below is opened on its bus.
    ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
    // Needed just while the endpoint is opened. It is removed right after, so that it does not
    // reach the tests that run later in this process.
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    const endpoint ep = mts_standin_open();
    unsetenv("MTS_STANDIN_BUS");
    ASSERT_EQ(mts_standin_bus_error(ep), 0);
    std::vector<Answers> answers;
    for (const Case &c : cases_) {
        for (const auto &e : fs::directory_iterator(served)) fs::remove(e.path());
        // Both directories lie under dir_ and so on one file system, which hard links require. The
        // requests follow at once, so the answers are right only if the running daemon takes up
        // the changed store.
        for (const auto &e : fs::directory_iterator(c.store)) fs::create_hard_link(e.path(), served / e.path().filename());
        answers.push_back(ask(ep, c));
    }
    mts_standin_close(ep);
    // The daemon must also end with exit code 0 on SIGTERM, after it has answered all the cases.
    EXPECT_EQ(d.stop(SIGTERM), 0);
    hold("ostrel-simd", answers);
}

// The service's clock moves every answer as -attime moves OpenSSL's: the
// cases whose CRL check OpenSSL reaches, at times before the suite's
// certificates begin, while the short-lived CRL of OldCRLnextUpdateTest11
// is still fresh, on the last second of everything and one after it
// (every certificate and CRL expired).  Held to OpenSSL in process, and
// to openssl verify -attime itself in the build that runs it.
TEST_F(Pkits, TheClockMovesEveryAnswerAsOpenSslVerifyAttime) {
    const int64_t kTimes[] = {
        1243814400,  // 2009-06-01: before every notBefore
        1262347200,  // 2010-01-01T12:00:00Z: OldCRLnextUpdateCACRL still fresh
        1924936200,  // 2030-12-31T08:30:00Z: the last second of the suite's validity
        1924936201,  // a second later: every certificate and CRL expired
    };
    unsetenv("MTS_STANDIN_BUS");
    std::vector<const Case *> picked;
    for (const Case &c : cases_)
        if (c.openssl_crl != Crl::none) picked.push_back(&c);
    const auto clock = std::make_shared<ostrel::sim::ServiceClock>();
    size_t differs_from_now = 0, cli_checked = 0;
    for (const Case *c : picked) {
        mts_standin_reset();
        ostrel::sim::Options o;
        o.store_dir = c->store.string();
        o.watch = false;
        o.clock = clock;
        std::string error;
        std::unique_ptr<ostrel::sim::Simulator> sim = ostrel::sim::Simulator::start(o, &error);
        ASSERT_NE(sim, nullptr) << error;
        const endpoint ep = mts_standin_open();
        for (const int64_t at : kTimes) {
            ASSERT_TRUE(clock->set({ostrel::sim::ClockSetting::Mode::frozen, at}));
            const Answers a = ask(ep, *c);
            for (size_t i = 0; i < kSets; ++i) {
                const int want = openssl_status(*c, kFlagSets[i], at);
                EXPECT_EQ(a.status[i], static_cast<uint32_t>(want)) << c->name << " at " << at << ", flags " << kFlagSets[i];
                differs_from_now += want != c->openssl[i];
            }
            const Crl want_crl = openssl_crl_verdict(*c, kRevocationBits, at);
            if (want_crl != Crl::none) {
                EXPECT_EQ(crl_word(a.crl), crl_word(want_crl)) << c->name << " at " << at;
            }
            // openssl verify -attime itself, for the short-lived CRL's case and a few others.
            if (std::string(OSTREL_PKITS_OPENSSL).empty() || (c->name != "InvalidOldCRLnextUpdateTest11" && cli_checked >= 24))
                continue;
            ++cli_checked;
            // openssl verify's callback goes on past an expired certificate
            // or CRL, inside the check of a CRL signer's path too, and so
            // names another first error where that path fails here.
            for (size_t i = 0; i < kSets; ++i) {
                if (a.status[i] == X509_V_ERR_CRL_PATH_VALIDATION_ERROR) continue;
                EXPECT_EQ(run_cli(*c, kFlagSets[i], at).status, static_cast<int>(a.status[i]))
                    << c->name << " at " << at << ":" << cli_options(kFlagSets[i]);
            }
        }
        mts_standin_close(ep);
    }
    mts_standin_reset();
    EXPECT_GT(differs_from_now, picked.size()) << "the times chosen must change the verdicts";
    std::cout << "PKITS at " << std::size(kTimes) << " times: " << picked.size() << " cases, " << differs_from_now
              << " verdicts other than now's, " << cli_checked << " held to openssl verify -attime" << std::endl;
}

}  // namespace

