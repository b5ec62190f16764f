// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store's index: the light walk of each certificate finds the names
// OpenSSL finds, names OpenSSL holds equal share a key, and a reload looks
// only at the files it is told of.
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel_sim.hpp>

#include "der_walk.h"
#include "starved.h"
#include "store.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using sim::detail::CertFacts;
using sim::detail::name_key;
using sim::detail::Store;

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes der_of_pem(const Bytes &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char *der = nullptr;
    const int n = cert ? i2d_X509(cert, &der) : -1;
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

Bytes name_bytes(const X509_NAME *name) {
    unsigned char *der = nullptr;
    const int n = i2d_X509_NAME(name, &der);
    Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    OPENSSL_free(der);
    return out;
}

// A name of one O and one CN entry, each of string type |type| (a
// V_ASN1_* type, the bytes given as that type holds them).
X509_NAME *name_of(int type, const std::string &org, const std::string &cn) {
    X509_NAME *name = X509_NAME_new();
    for (const auto &[field, text] : {std::pair{"O", org}, std::pair{"CN", cn}}) {
        std::string value = text;
        if (type == V_ASN1_BMPSTRING) {  // two bytes a character, big-endian
            value.clear();
            for (char c : text) value += std::string(1, '\0') + c;
        }
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char *>(value.data()),
                                             static_cast<int>(value.size()), -1, 0),
                  1);
    }
    return name;
}

uint64_t key_of(const X509_NAME *name) {
    uint64_t key = 0;
    EXPECT_TRUE(name_key(name, &key));
    return key;
}

// OpenSSL compares names in a canonical form (ASCII letters in lower
// case, runs of spaces as one, strings as UTF-8); the key must never tell
// apart two names that form holds equal, or a lookup would miss a CA.
TEST(NameKey, NamesOpenSslHoldsEqualHaveEqualKeys) {
    struct Case {
        const char *what;
        int type;
        const char *org, *cn;
    };
    const Case cases[] = {
        {"another case", V_ASN1_PRINTABLESTRING, "STORE bench", "issuing ca"},
        {"spaces around and within", V_ASN1_PRINTABLESTRING, "  Store   Bench ", "Issuing  CA"},
        {"UTF8String", V_ASN1_UTF8STRING, "Store Bench", "Issuing CA"},
        {"BMPString", V_ASN1_BMPSTRING, "Store Bench", "Issuing CA"},
        {"IA5String", V_ASN1_IA5STRING, "store bench", "ISSUING CA"},
    };
    X509_NAME *plain = name_of(V_ASN1_PRINTABLESTRING, "Store Bench", "Issuing CA");
    for (const Case &c : cases) {
        X509_NAME *other = name_of(c.type, c.org, c.cn);
        ASSERT_EQ(X509_NAME_cmp(plain, other), 0) << c.what << ": OpenSSL holds them equal";
        EXPECT_EQ(key_of(plain), key_of(other)) << c.what;
        X509_NAME_free(other);
    }
    X509_NAME *different = name_of(V_ASN1_PRINTABLESTRING, "Store Bench", "Issuing CB");
    ASSERT_NE(X509_NAME_cmp(plain, different), 0);
    EXPECT_NE(key_of(plain), key_of(different));
    X509_NAME_free(different);
    X509_NAME_free(plain);
}

// Each certificate of the demo PKI: the walk finds the names OpenSSL
// parses, and no cut of the certificate walks as one.
TEST(DerWalk, FindsTheNamesOpenSslParsesAndRefusesEveryCut) {
    size_t walked = 0;
    std::vector<fs::path> files;
    for (const std::string &dir : {sim::demo_store_dir(), sim::demo_certs_dir()})
        for (const fs::directory_entry &e : fs::directory_iterator(dir)) files.push_back(e.path());
    for (const fs::path &path : files) {
        const Bytes der = der_of_pem(bytes_of(path));
        if (der.empty()) continue;  // not a certificate (a CRL, the group list)
        ++walked;
        const unsigned char *p = der.data();
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(cert, nullptr);
        CertFacts f;
        ASSERT_TRUE(sim::detail::walk_certificate(der.data(), der.size(), true, &f)) << path;
        EXPECT_EQ(Bytes(der.begin() + f.subject.at, der.begin() + f.subject.at + f.subject.len),
                  name_bytes(X509_get_subject_name(cert)));
        EXPECT_EQ(Bytes(der.begin() + f.issuer.at, der.begin() + f.issuer.at + f.issuer.len),
                  name_bytes(X509_get_issuer_name(cert)));
        EXPECT_EQ(f.subject_key, key_of(X509_get_subject_name(cert)));
        EXPECT_EQ(f.issuer_key, key_of(X509_get_issuer_name(cert)));
        X509_free(cert);
        for (size_t n = 0; n < der.size(); ++n)
            EXPECT_FALSE(sim::detail::walk_certificate(der.data(), n, true, &f)) << "cut at " << n;
        Bytes longer = der;
        longer.push_back(0);
        EXPECT_FALSE(sim::detail::walk_certificate(longer.data(), longer.size(), true, &f));
    }
    EXPECT_GE(walked, 8u);
}

class StoreReload : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ostrel::test::make_temp_dir("index");
        ASSERT_FALSE(dir_.empty());
        fs::copy(sim::demo_store_dir(), dir_, fs::copy_options::recursive);
        std::string error;
        first_ = Store::load(dir_.string(), &error);
        ASSERT_NE(first_, nullptr) << error;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Store file |name| holds what |from| holds now.
    void put(const std::string &name, const std::string &from) {
        const Bytes b = bytes_of(fs::path(sim::demo_certs_dir()) / from);
        std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                           static_cast<std::streamsize>(b.size()));
    }
    std::shared_ptr<const Store> reload(std::set<std::string> changed, bool rescan) {
        sim::detail::Reload how;
        how.before = first_.get();
        how.changed = std::move(changed);
        how.rescan = rescan;
        std::string error;
        std::shared_ptr<const Store> s = Store::reload(dir_.string(), how, &error);
        EXPECT_NE(s, nullptr) << error;
        return s;
    }

    fs::path dir_;
    std::shared_ptr<const Store> first_;
};

// Told of one file, a reload reads that one alone and keeps every other
// (the very objects of the store before); a full rescan finds the rest.
TEST_F(StoreReload, AChangeLooksOnlyAtTheNamesItIsTold) {
    put("root-ca.pem", "valid.pem");
    put("issuing-ca.pem", "valid.pem");
    fs::create_directory(dir_ / "new-dir");
    const std::shared_ptr<const Store> told = reload({"root-ca.pem", "new-dir", "gone.pem"}, false);
    ASSERT_NE(told, nullptr);
    EXPECT_NE(told->file("root-ca.pem"), first_->file("root-ca.pem"));
    EXPECT_EQ(told->file("issuing-ca.pem"), first_->file("issuing-ca.pem")) << "not told, not looked at";
    EXPECT_EQ(told->file("new-dir"), nullptr);
    EXPECT_EQ(told->files().size(), first_->files().size());
    EXPECT_EQ(told->skipped().size(), first_->skipped().size());

    const std::shared_ptr<const Store> all = reload({}, true);
    ASSERT_NE(all, nullptr);
    EXPECT_NE(all->file("issuing-ca.pem"), first_->file("issuing-ca.pem"));
    EXPECT_EQ(all->file("intermediate-ca.pem"), first_->file("intermediate-ca.pem")) << "unchanged, kept";

    fs::remove(dir_ / "root-ca.pem");
    const std::shared_ptr<const Store> removed = reload({"root-ca.pem"}, false);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->file("root-ca.pem"), nullptr);
    EXPECT_EQ(removed->files().size() + 1, first_->files().size());
}

// With no descriptor left, a reload fails and says why, rather than take
// the files it cannot open for gone; once descriptors are back it reads.
TEST_F(StoreReload, AReloadWithoutDescriptorsFailsAndSaysWhy) {
    put("root-ca.pem", "valid.pem");
    sim::detail::LoadError why;
    std::shared_ptr<const Store> s;
    {
        const Starved starved;
        if (!starved.ok()) GTEST_SKIP() << "the descriptor limit cannot be lowered here (as under valgrind and the sanitizers)";
        sim::detail::Reload how;
        how.before = first_.get();
        how.changed = {"root-ca.pem"};
        how.rescan = false;
        s = Store::reload(dir_.string(), how, nullptr, nullptr, &why);
        how.rescan = true;
        EXPECT_EQ(Store::reload(dir_.string(), how, nullptr), nullptr) << "the listing fails too";
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(why.err, EMFILE);
    EXPECT_NE(why.text.find("root-ca.pem"), std::string::npos) << why.text;
    EXPECT_NE(reload({"root-ca.pem"}, false), nullptr);
}

}  // namespace
}  // namespace ostrel::test
