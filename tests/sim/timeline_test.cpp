// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store's timeline against what OpenSSL decides: over stores of a root,
// CAs that end (one renewed under the same name), leaves and a CRL, the
// statuses of every record are worked out at every second around every
// time the store holds, and the timeline must tell each change: a span
// never holds across one, the next change is never later than one, and
// the records that may differ between two times hold every one that does.
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records.h"
#include "store.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using sim::detail::CertId;
using sim::detail::Store;

constexpr int64_t kDay = 86400;

// |t| as a GeneralizedTime with a fraction of a second: OpenSSL reads it,
// the store's walk does not.
ossl_ptr<ASN1_TIME> odd_time(int64_t t) {
    const time_t secs = static_cast<time_t>(t);
    struct tm tm;
    char text[32];
    gmtime_r(&secs, &tm);
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S.5Z", &tm);
    ossl_ptr<ASN1_TIME> out(ASN1_GENERALIZEDTIME_new());
    EXPECT_EQ(ASN1_GENERALIZEDTIME_set_string(out.get(), text), 1) << text;
    return out;
}

// What a notification compares: the verification status and whether a
// usable CRL covers it.
struct Status {
    uint32_t verdict, methods;
    bool operator==(const Status &) const = default;
};

Status status_at(const Store &store, CertId id, int64_t at) {
    const kiv_cert_info r = sim::detail::make_record(store, id, at);
    return {r.info_word_1, r.revoke_check_methods.count ? r.revoke_check_methods.methods[0] : 0u};
}

std::string name_of(CertId id) { return id.file->name + "#" + std::to_string(id.index); }

// What the store's timeline is held to: every record's status at each
// of |times|, worked out without it.
class Oracle {
public:
    Oracle(const Store &store, std::set<int64_t> times) : store_(store) {
        for (const int64_t t : times)
            for (const int64_t s : {t - 1, t, t + 1}) times_.insert(s);
        for (const CertId &id : store.first_certs(SIZE_MAX))
            for (const int64_t t : times_) status_[{name_of(id), t}] = status_at(store, id, t);
        ids_ = store.first_certs(SIZE_MAX);
    }

    // How many times some record's status changes between one time and
    // the next of the times looked at.
    size_t changes() const {
        size_t n = 0;
        for (auto t = times_.begin(); std::next(t) != times_.end(); ++t)
            for (const CertId &id : ids_) n += at(id, *t) != at(id, *std::next(t));
        return n;
    }

    void check_spans() const {
        for (const CertId &id : ids_)
            for (const int64_t t : times_) {
                const sim::detail::TimeSpan s = store_.timeline().span(id, t);
                ASSERT_TRUE(s.holds(t)) << name_of(id);
                for (const int64_t u : times_) {
                    if (!s.holds(u)) continue;
                    EXPECT_EQ(at(id, u), at(id, t)) << name_of(id) << " from " << t << " to " << u;
                }
            }
    }

    void check_next_change() const {
        for (const int64_t t : times_) {
            const std::optional<int64_t> next = store_.timeline().next_change(t);
            if (next) {
                EXPECT_GT(*next, t);
            }
            for (const int64_t u : times_) {
                if (u <= t || (next && u >= *next)) continue;
                for (const CertId &id : ids_)
                    EXPECT_EQ(at(id, u), at(id, t)) << name_of(id) << " changes at " << u << ", after " << t
                                                    << " but before the next change said";
            }
        }
    }

    void check_may_differ() const {
        for (const int64_t t0 : times_)
            for (const int64_t t1 : times_) {
                const std::vector<CertId> may = store_.timeline().may_differ(t0, t1);
                EXPECT_TRUE(std::is_sorted(may.begin(), may.end(), sim::detail::in_store_order));
                for (const CertId &id : ids_) {
                    if (at(id, t0) == at(id, t1)) continue;
                    EXPECT_NE(std::find(may.begin(), may.end(), id), may.end())
                        << name_of(id) << " differs between " << t0 << " and " << t1;
                }
            }
    }

private:
    Status at(CertId id, int64_t t) const { return status_.at({name_of(id), t}); }

    const Store &store_;
    std::set<int64_t> times_;
    std::vector<CertId> ids_;
    std::map<std::pair<std::string, int64_t>, Status> status_;
};

// A root; under it a CA that ends in 100 days and the same CA renewed
// (same name and key) that ends in 30, each with leaves; a leaf of the
// root; the root's CRL, which lists one of them and is next updated in 20
// days.
class TimelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ostrel::test::make_temp_dir("timeline");
        ASSERT_FALSE(dir_.empty());
        root_ = pki::issue({.cn = "Timeline Root", .ca = true, .from_days = -10, .to_days = 3650});
        ca_ = pki::issue({.cn = "Timeline CA", .issuer = &root_, .ca = true, .from_days = -5, .to_days = 100});
        renewed_ = pki::issue({.cn = "Timeline CA", .issuer = &root_, .ca = true, .from_days = -3, .to_days = 30,
                               .same_key_as = &ca_});
        put("root.pem", pki::pem(root_.cert.get()));
        put("ca.pem", pki::pem(ca_.cert.get()));
        put("renewed.pem", pki::pem(renewed_.cert.get()));
        put("leaf-long.pem", leaf("long", &ca_, -1, 365));
        put("leaf-short.pem", leaf("short", &ca_, -2, 50));
        put("leaf-root.pem", leaf("of the root", &root_, -1, 200));
        put("leaf-later.pem", leaf("later", &ca_, 10, 60));
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string leaf(const std::string &cn, const pki::Party *issuer, long from, long to) {
        leaves_.push_back(pki::issue({.cn = cn, .issuer = issuer, .from_days = from, .to_days = to}));
        return pki::pem(leaves_.back().cert.get());
    }
    void put(const std::string &name, const std::string &text) { std::ofstream(dir_ / name) << text; }
    // The root's CRL, listing |revoked|, with its nextUpdate as |next|
    // sets it (none: in 20 days).
    void put_crl(const pki::Party *revoked, ossl_ptr<ASN1_TIME> next = nullptr) {
        ossl_ptr<X509_CRL> crl = pki::make_crl({.signer = &root_, .revoked = {revoked}, .next_days = 20});
        if (next) {
            ASSERT_EQ(X509_CRL_set1_nextUpdate(crl.get(), next.get()), 1);
            ASSERT_GT(X509_CRL_sign(crl.get(), root_.key.get(), EVP_sha256()), 0);
        }
        put("root.crl.pem", pki::pem(crl.get()));
    }
    // Issues CA certificate |ca| again with notAfter |t| in a form the walk
    // does not read.
    void end_oddly(pki::Party *ca, int64_t t) {
        ASSERT_EQ(X509_set1_notAfter(ca->cert.get(), odd_time(t).get()), 1);
        ASSERT_GT(X509_sign(ca->cert.get(), root_.key.get(), EVP_sha256()), 0);
    }

    std::shared_ptr<const Store> load() {
        std::string error;
        std::shared_ptr<const Store> s = Store::load(dir_.string(), &error);
        EXPECT_NE(s, nullptr) << error;
        return s;
    }
    // Every time the walk of the store's certificates and CRLs read, and
    // |extra|.
    static std::set<int64_t> times_of(const Store &store, std::set<int64_t> extra = {}) {
        for (const CertId &id : store.first_certs(SIZE_MAX)) {
            const sim::detail::CertFacts &f = sim::detail::facts_of(id);
            if (f.validity_read) extra.insert({f.not_before, f.not_after});
        }
        for (const sim::detail::StoreFile *f : store.crl_files())
            for (const sim::detail::CrlBlock &c : f->crls) extra.insert({c.facts.this_update, c.facts.next_update});
        extra.insert(std::time(nullptr));
        return extra;
    }
    static void check(const Store &store, std::set<int64_t> extra = {}) {
        const Oracle oracle(store, times_of(store, std::move(extra)));
        EXPECT_GE(oracle.changes(), 4u) << "the times chosen must change statuses";
        oracle.check_spans();
        oracle.check_next_change();
        oracle.check_may_differ();
    }

    fs::path dir_;
    pki::Party root_, ca_, renewed_;
    std::vector<pki::Party> leaves_;
};

TEST_F(TimelineTest, TellsEveryChangeOfACaThatEndsAndOfTheCrl) {
    put_crl(&leaves_[2]);
    const std::shared_ptr<const Store> store = load();
    ASSERT_NE(store, nullptr);
    check(*store);
    // When the CA ends, each certificate below it may differ, though its
    // own validity goes on.
    const int64_t ca_end = sim::detail::facts_of(store->certs_in("ca.pem")[0]).not_after;
    const std::vector<CertId> may = store->timeline().may_differ(ca_end - 1, ca_end + 1);
    std::set<std::string> names;
    for (const CertId &id : may) names.insert(id.file->name);
    for (const char *name : {"ca.pem", "leaf-long.pem", "leaf-short.pem", "leaf-later.pem"})
        EXPECT_EQ(names.count(name), 1u) << name;
    EXPECT_EQ(names.count("leaf-root.pem"), 0u) << "nothing of the root's own changes then";
}

// A time in a form the walk leaves to OpenSSL (here a fraction of a
// second) counts at the second OpenSSL reads: a CA's notAfter, with
// everything below it, and a CRL's nextUpdate.
TEST_F(TimelineTest, ATimeOnlyOpenSslReadsCountsAsItReadsIt) {
    const int64_t odd = std::time(nullptr) + 40 * kDay;
    end_oddly(&ca_, odd);
    put("ca.pem", pki::pem(ca_.cert.get()));
    put_crl(&leaves_[2]);
    std::shared_ptr<const Store> store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(sim::detail::facts_of(store->certs_in("ca.pem")[0]).not_after, odd);
    check(*store, {odd});
    const CertId below = store->certs_in("leaf-long.pem")[0];
    EXPECT_EQ(store->timeline().span(below, odd - kDay).to, odd - 1) << "the CA above it ends";
    const CertId of_root = store->certs_in("leaf-root.pem")[0];
    EXPECT_GT(store->timeline().span(of_root, odd - kDay).to, odd);

    put_crl(&leaves_[2], odd_time(odd));
    put("ca.pem", leaf("in place of the CA", &root_, -1, 300));
    store = load();
    ASSERT_NE(store, nullptr);
    check(*store, {odd});
    const CertId still_of_root = store->certs_in("leaf-root.pem")[0];
    EXPECT_EQ(store->timeline().span(still_of_root, odd - kDay).to, odd - 1) << "the CRL's next update";
    EXPECT_EQ(store->timeline().may_differ(odd - 1, odd).size(), store->cert_count());
}

// A change patches the times of the snapshot before: those of a file that
// went are gone, those of one that came are there, and the snapshot before
// keeps its own.
TEST_F(TimelineTest, AChangePatchesTheTimesOfTheSnapshotBefore) {
    put_crl(&leaves_[2]);
    const std::shared_ptr<const Store> before = load();
    ASSERT_NE(before, nullptr);
    const int64_t short_end = sim::detail::facts_of(before->certs_in("leaf-short.pem")[0]).not_after;
    const int64_t later_end = sim::detail::facts_of(before->certs_in("leaf-later.pem")[0]).not_after;
    put("leaf-short.pem", leaf("shorter", &ca_, -2, 15));
    fs::remove(dir_ / "leaf-later.pem");
    put("leaf-new.pem", leaf("new", &renewed_, -1, 25));
    sim::detail::Reload how;
    how.before = before.get();
    how.changed = {"leaf-short.pem", "leaf-later.pem", "leaf-new.pem"};
    how.rescan = false;
    std::string error;
    const std::shared_ptr<const Store> after = Store::reload(dir_.string(), how, &error);
    ASSERT_NE(after, nullptr) << error;
    EXPECT_EQ(after->file("ca.pem"), before->file("ca.pem")) << "kept, not read again";
    check(*after);
    check(*before);
    const int64_t shorter_end = sim::detail::facts_of(after->certs_in("leaf-short.pem")[0]).not_after;
    EXPECT_EQ(after->timeline().next_change(shorter_end - 1), shorter_end);
    EXPECT_GT(before->timeline().next_change(shorter_end - 1), shorter_end);
    for (const int64_t gone : {short_end, later_end}) {
        EXPECT_TRUE(after->timeline().may_differ(gone - 1, gone + 1).empty()) << gone;
        EXPECT_FALSE(before->timeline().may_differ(gone - 1, gone + 1).empty()) << gone;
    }
}

}  // namespace
}  // namespace ostrel::test
