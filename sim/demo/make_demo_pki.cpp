// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Makes the demo PKI that the certificate service simulator serves, at
// build time, so nothing in the repository can expire:
//
//   OUT/store/   the certificate store: the CA certificates, one CRL per CA
//                and the list of LDAP server groups in use
//     root-ca.pem          self-signed root CA
//     intermediate-ca.pem  intermediate CA, signed by the root
//     issuing-ca.pem       issuing CA, signed by the intermediate
//     root-ca.crl.pem, intermediate-ca.crl.pem   CRLs that revoke nothing
//     issuing-ca.crl.pem   CRL of the issuing CA, revoking revoked.pem
//     ldap-groups.txt      "corp-directory" and "backup-directory"
//   OUT/certs/   certificates to try against the store
//     valid.pem, valid.der  a leaf of the issuing CA, valid for years
//     revoked.pem           a leaf of the issuing CA, listed in its CRL
//     expired.pem           a leaf of the issuing CA whose validity ended
//     unknown-ca.pem        a leaf of a CA that the store does not hold
//     unknown-root-ca.pem   that CA, to add to the store
//
// Usage: make_demo_pki OUT
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <ostrel/ossl_ptr.h>

namespace {

namespace fs = std::filesystem;

using ostrel::ossl_ptr;

constexpr long kDay = 24 * 60 * 60;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "make_demo_pki: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

struct Issued {
    ossl_ptr<X509> cert;
    ossl_ptr<EVP_PKEY> key;
};

ossl_ptr<EVP_PKEY> new_key() {
    // EVP_EC_gen's macro casts the curve's const away; its function takes
    // the name as it is.
    ossl_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "cannot make a key");
    return key;
}

ossl_ptr<X509_NAME> name(const std::string &cn) {
    ossl_ptr<X509_NAME> n(X509_NAME_new());
    check(n != nullptr, "cannot make a name");
    auto add = [&](const char *field, const std::string &value) {
        check(X509_NAME_add_entry_by_txt(n.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0) == 1,
              "cannot add a name entry");
    };
    add("C", "DE");
    add("O", "Ostrel Demo PKI");
    add("CN", cn);
    return n;
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ossl_ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "cannot add an extension");
}

// A certificate for |cn|, valid from |from| to |to| days from now, signed
// by |issuer| (self-signed when it is null).
Issued issue(const std::string &cn, long serial, bool ca, long from, long to, const Issued *issuer) {
    Issued out{ossl_ptr<X509>(X509_new()), new_key()};
    X509 *x = out.cert.get();
    check(x != nullptr, "cannot make a certificate");
    check(X509_set_version(x, X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "serial");
    ossl_ptr<X509_NAME> subject = name(cn);
    check(X509_set_subject_name(x, subject.get()) == 1, "subject");
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : subject.get()) == 1, "issuer");
    check(X509_gmtime_adj(X509_getm_notBefore(x), from * kDay) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(x), to * kDay) != nullptr, "not after");
    check(X509_set_pubkey(x, out.key.get()) == 1, "public key");
    X509 *signer = issuer ? issuer->cert.get() : x;
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, ("DNS:" + cn).c_str());
    }
    EVP_PKEY *sign_key = issuer ? issuer->key.get() : out.key.get();
    check(X509_sign(x, sign_key, EVP_sha256()) > 0, "cannot sign a certificate");
    return out;
}

// A CRL of |ca| that revokes the certificates in |revoked|, current for ten
// years.
ossl_ptr<X509_CRL> crl(const Issued &ca, const std::vector<const Issued *> &revoked) {
    ossl_ptr<X509_CRL> c(X509_CRL_new());
    check(c != nullptr, "cannot make a CRL");
    check(X509_CRL_set_version(c.get(), X509_CRL_VERSION_2) == 1, "CRL version");
    check(X509_CRL_set_issuer_name(c.get(), X509_get_subject_name(ca.cert.get())) == 1, "CRL issuer");
    ossl_ptr<ASN1_TIME> last(X509_gmtime_adj(nullptr, -kDay / 24));
    ossl_ptr<ASN1_TIME> next(X509_gmtime_adj(nullptr, 3650 * kDay));
    check(last && next && X509_CRL_set1_lastUpdate(c.get(), last.get()) == 1 &&
              X509_CRL_set1_nextUpdate(c.get(), next.get()) == 1,
          "CRL dates");
    for (const Issued *r : revoked) {
        ossl_ptr<X509_REVOKED> entry(X509_REVOKED_new());
        ossl_ptr<ASN1_TIME> when(X509_gmtime_adj(nullptr, -kDay));
        check(entry && when && X509_REVOKED_set_serialNumber(entry.get(), X509_get_serialNumber(r->cert.get())) == 1 &&
                  X509_REVOKED_set_revocationDate(entry.get(), when.get()) == 1,
              "CRL entry");
        check(X509_CRL_add0_revoked(c.get(), entry.get()) == 1, "CRL entry");
        entry.release();  // the CRL owns it now
    }
    ossl_ptr<ASN1_INTEGER> number(ASN1_INTEGER_new());
    check(number && ASN1_INTEGER_set(number.get(), 1) == 1 &&
              X509_CRL_add1_ext_i2d(c.get(), NID_crl_number, number.get(), 0, 0) == 1,
          "CRL number");
    check(X509_CRL_sort(c.get()) == 1, "CRL sort");
    check(X509_CRL_sign(c.get(), ca.key.get(), EVP_sha256()) > 0, "cannot sign a CRL");
    return c;
}

ossl_ptr<BIO> open_out(const fs::path &path) {
    ossl_ptr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) fail("cannot write " + path.string());
    return bio;
}

void write_pem(const fs::path &path, X509 *cert) {
    ossl_ptr<BIO> bio = open_out(path);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write a certificate");
}

void write_der(const fs::path &path, X509 *cert) {
    ossl_ptr<BIO> bio = open_out(path);
    check(i2d_X509_bio(bio.get(), cert) == 1, "cannot write a certificate");
}

void write_crl(const fs::path &path, X509_CRL *c) {
    ossl_ptr<BIO> bio = open_out(path);
    check(PEM_write_bio_X509_CRL(bio.get(), c) == 1, "cannot write a CRL");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_pki OUT\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path store = out / "store", certs = out / "certs";
    std::error_code ec;
    fs::remove_all(store, ec);
    fs::remove_all(certs, ec);
    fs::create_directories(store);
    fs::create_directories(certs);

    const Issued root = issue("Ostrel Demo Root CA", 1, true, -1, 7300, nullptr);
    const Issued intermediate = issue("Ostrel Demo Intermediate CA", 2, true, -1, 7300, &root);
    const Issued issuing = issue("Ostrel Demo Issuing CA", 3, true, -1, 7300, &intermediate);
    const Issued valid = issue("valid.demo.example", 0x1001, false, -1, 1825, &issuing);
    const Issued revoked = issue("revoked.demo.example", 0x1002, false, -1, 1825, &issuing);
    const Issued expired = issue("expired.demo.example", 0x1003, false, -60, -30, &issuing);
    const Issued unknown_root = issue("Ostrel Demo Unknown CA", 0x77, true, -1, 7300, nullptr);
    const Issued unknown = issue("unknown-ca.demo.example", 0x1004, false, -1, 1825, &unknown_root);

    write_pem(store / "root-ca.pem", root.cert.get());
    write_pem(store / "intermediate-ca.pem", intermediate.cert.get());
    write_pem(store / "issuing-ca.pem", issuing.cert.get());
    write_crl(store / "root-ca.crl.pem", crl(root, {}).get());
    write_crl(store / "intermediate-ca.crl.pem", crl(intermediate, {}).get());
    write_crl(store / "issuing-ca.crl.pem", crl(issuing, {&revoked}).get());
    std::ofstream(store / "ldap-groups.txt") << "# LDAP server groups in use, one a line\ncorp-directory\nbackup-directory\n";

    write_pem(certs / "valid.pem", valid.cert.get());
    write_der(certs / "valid.der", valid.cert.get());
    write_pem(certs / "revoked.pem", revoked.cert.get());
    write_pem(certs / "expired.pem", expired.cert.get());
    write_pem(certs / "unknown-ca.pem", unknown.cert.get());
    write_pem(certs / "unknown-root-ca.pem", unknown_root.cert.get());
    return 0;
}
