// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "big_store.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bench {

namespace {

namespace fs = std::filesystem;

// Aborts on a false result in every build. Unlike assert, it keeps evaluating its argument under
// NDEBUG, so the OpenSSL calls wrapped in it still run.
void need(bool ok) {
    if (!ok) std::abort();  // a benchmark without its store measures nothing
}

// Builds a subject of O then CN, each appended as its own RDN. X509_set_subject_name copies the
// name, so the local one is freed here.
void set_cn(X509 *c, const std::string &cn) {
    X509_NAME *name = X509_NAME_new();
    need(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Bus Bench"),
                                    -1, -1, 0) == 1);
    need(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                    -1, -1, 0) == 1);
    need(X509_set_subject_name(c, name) == 1);
    X509_NAME_free(name);
}

// Parses |value| in OpenSSL's config syntax, with no config database behind it. X509_add_ext
// stores a copy, so |ext| is freed here. Call it before X509_sign, whose signature covers the
// extensions.
void extend(X509 *c, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    need(ext != nullptr && X509_add_ext(c, ext, -1) == 1);
    X509_EXTENSION_free(ext);
}

// A certificate valid from yesterday for a year, with |key|'s public key.
X509 *blank(EVP_PKEY *key, long serial) {
    X509 *c = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    need(c != nullptr && X509_set_version(c, 2) == 1);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 365);
    need(X509_set_pubkey(c, key) == 1);
    return c;
}

std::string pem_of(X509 *c) {
    BIO *bio = BIO_new(BIO_s_mem());
    need(bio != nullptr && PEM_write_bio_X509(bio, c) == 1);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // |data| points into the BIO's own buffer, so the text is copied out before BIO_free.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

void write_file(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    need(out.good());
}

}  // namespace

// All leaves share one key pair, so each costs a signature but no key generation. With |n| of 0
// only the CA and group files are written, and the result is empty.
std::string make_big_store(const fs::path &dir, long n) {
    fs::create_directories(dir);
    EVP_PKEY *ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY *leaf_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    need(ca_key != nullptr && leaf_key != nullptr);
    X509 *ca = blank(ca_key, 1);
    set_cn(ca, "Bus Bench CA");
    // Self-issued: the issuer equals the subject.
    need(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1);
    extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    need(X509_sign(ca, ca_key, EVP_sha256()) > 0);
    write_file(dir / "ca.pem", pem_of(ca));
    write_file(dir / "ldap-groups.txt", "corp-directory\n");
    std::string first;
    for (long i = 0; i < n; ++i) {
        // Leaf serials start at 1000, clear of the CA's serial 1.
        X509 *leaf = blank(leaf_key, 1000 + i);
        set_cn(leaf, "leaf " + std::to_string(i));
        // Chain building looks the CA up by this name, so it must equal the CA's subject.
        need(X509_set_issuer_name(leaf, X509_get_subject_name(ca)) == 1);
        extend(leaf, ca, NID_basic_constraints, "CA:FALSE");
        need(X509_sign(leaf, ca_key, EVP_sha256()) > 0);
        char name[32];
        // Zero padding keeps names in numeric order: i = 42 gives leaf-0000042.pem.
        std::snprintf(name, sizeof name, "leaf-%07ld.pem", i);
        const std::string pem = pem_of(leaf);
        write_file(dir / name, pem);
        if (i == 0) first = pem;
        X509_free(leaf);
    }
    X509_free(ca);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(leaf_key);
    return first;
}

}  // namespace bench
