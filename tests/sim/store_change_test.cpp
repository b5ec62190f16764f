// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a change carries from the snapshot before: the certificates parsed
// of the files it kept, and the issuers found, as long as no certificate
// of the issuer's name came or went.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "store.h"
#include "support/pki.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using sim::detail::CertId;
using sim::detail::Store;

class StoreChange : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ostrel::test::make_temp_dir("change");
        ASSERT_FALSE(dir_.empty());
        root_ = pki::issue({.cn = "Change Root", .ca = true, .from_days = -100, .to_days = 3650});
        // A CA that ended, and the same CA (name and key) renewed.
        ended_ = pki::issue({.cn = "Change CA", .issuer = &root_, .ca = true, .from_days = -90, .to_days = -10});
        renewed_ = pki::issue({.cn = "Change CA", .issuer = &root_, .ca = true, .from_days = -1, .to_days = 300,
                               .same_key_as = &ended_});
        const pki::Party leaf = pki::issue({.cn = "leaf", .issuer = &ended_, .from_days = -80, .to_days = 200});
        put("root.pem", pki::pem(root_.cert.get()));
        put("ca-ended.pem", pki::pem(ended_.cert.get()));
        put("leaf.pem", pki::pem(leaf.cert.get()));
        std::string error;
        now_ = Store::load(dir_.string(), &error);
        ASSERT_NE(now_, nullptr) << error;
    }
    void TearDown() override { fs::remove_all(dir_); }

    void put(const std::string &name, const std::string &text) { std::ofstream(dir_ / name) << text; }
    // The store read again after a change of |name|; the one before is kept
    // in |before_|.
    void reload(const std::string &name) {
        sim::detail::Reload how;
        how.before = now_.get();
        how.changed = {name};
        how.rescan = false;
        std::string error;
        before_ = std::exchange(now_, Store::reload(dir_.string(), how, &error));
        ASSERT_NE(now_, nullptr) << error;
    }
    std::string issuer_file(const std::string &name) {
        CertId issuer;
        return now_->issuer_of(now_->certs_in(name).at(0), &issuer) ? issuer.file->name : "";
    }

    fs::path dir_;
    pki::Party root_, ended_, renewed_;
    std::shared_ptr<const Store> now_, before_;
};

TEST_F(StoreChange, AnIssuerFoundStaysUntilACertificateOfItsNameComesOrGoes) {
    EXPECT_EQ(issuer_file("leaf.pem"), "ca-ended.pem");
    EXPECT_EQ(issuer_file("ca-ended.pem"), "root.pem");
    put("ca-renewed.pem", pki::pem(renewed_.cert.get()));
    reload("ca-renewed.pem");
    EXPECT_EQ(issuer_file("leaf.pem"), "ca-renewed.pem") << "the one valid now is taken";
    EXPECT_EQ(issuer_file("ca-ended.pem"), "root.pem");
    fs::remove(dir_ / "ca-renewed.pem");
    reload("ca-renewed.pem");
    EXPECT_EQ(issuer_file("leaf.pem"), "ca-ended.pem");
    fs::remove(dir_ / "root.pem");
    reload("root.pem");
    EXPECT_EQ(issuer_file("ca-ended.pem"), "") << "its issuer went";
}

TEST_F(StoreChange, ACertificateParsedBeforeIsSharedWithTheNextSnapshotWhileItsFileStays) {
    const ossl_ptr<X509> root = now_->cert(now_->certs_in("root.pem").at(0));
    const ossl_ptr<X509> leaf = now_->cert(now_->certs_in("leaf.pem").at(0));
    ASSERT_TRUE(root && leaf);
    put("leaf.pem", pki::pem(renewed_.cert.get()));
    reload("leaf.pem");
    EXPECT_EQ(now_->cert(now_->certs_in("root.pem").at(0)).get(), root.get());
    EXPECT_NE(now_->cert(now_->certs_in("leaf.pem").at(0)).get(), leaf.get());
    EXPECT_EQ(now_->verify(leaf.get(), 0, std::time(nullptr)).status, 0u) << "the renewed CA is in, and issued it";
}

}  // namespace
}  // namespace ostrel::test
