// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace ostrel::test::pki {
namespace {

// Makes certificates, keys and CRLs with OpenSSL and turns them into PEM or DER. issue fills a
// certificate from its spec and signs it with the issuer's key, or its own when there is no
// issuer; make_crl then reads serials, names and the signing key from the parties that issue
// returned, so these must outlive the call. In both the signature comes last, because it covers
// everything set before it. Failed OpenSSL calls go through require, which throws, and the serial
// counter is the one state kept between calls.
constexpr long kDay = 24 * 60 * 60;

// Empties OpenSSL's error queue before throwing, so that a failure that a test catches leaves no
// stale error for later calls.
void require(bool ok, const std::string &what) {
    if (ok) return;
    ERR_clear_error();
    throw std::runtime_error("pki: " + what);
}

// The first serial is 65537 (0x10001), so smaller ones set by hand in a CertSpec stay apart from
// the counter's.
long next_serial() {
    static long serial = 0x10000;
    return ++serial;
}

ossl_ptr<X509_NAME> name_of(const std::string &cn) {
    ossl_ptr<X509_NAME> n(X509_NAME_new());
    require(n != nullptr, "name");
    // Each entry is appended as an RDN of its own, in this order, so the same |cn| gives an equal
    // name every time; that is how separate CAs come to share one.
    for (const auto &[field, value] : {std::pair<const char *, std::string>{"C", "DE"}, {"O", "Ostrel Edge PKI"},
                                       {"CN", cn}})
        require(X509_NAME_add_entry_by_txt(n.get(), field, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1, 0) == 1,
                "name entry");
    return n;
}

// Adds |e| to |x|, in place of an extension of the same kind that it has.
void put_extension(X509 *x, X509 *signer, const Extension &e) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lends both certificates to values that are computed: "hash" needs the public key
    // already in |x|, and "keyid" reads the signer's subject key identifier.
    X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
    ossl_ptr<X509_EXTENSION> ext(X509V3_EXT_nconf(nullptr, &ctx, e.first.c_str(), e.second.c_str()));
    require(ext != nullptr, "extension " + e.first + " = " + e.second);
    const int at = X509_get_ext_by_OBJ(x, X509_EXTENSION_get_object(ext.get()), -1);
    // X509_delete_ext hands the old extension to the caller, who must free it. X509_add_ext adds a
    // copy, so |ext| stays owned here.
    if (at >= 0) X509_EXTENSION_free(X509_delete_ext(x, at));
    require(X509_add_ext(x, ext.get(), -1) == 1, "add extension " + e.first);
}

GENERAL_NAME *directory_name(const X509_NAME *name) {
    GENERAL_NAME *g = GENERAL_NAME_new();
    require(g != nullptr, "general name");
    g->type = GEN_DIRNAME;
    g->d.directoryName = X509_NAME_dup(name);
    require(g->d.directoryName != nullptr, "directory name");
    return g;
}

// Distribution points with only a cRLIssuer: the CRL of |issuer| covers
// the certificate.
void put_crl_issuer(X509 *x, const X509_NAME *issuer) {
    CRL_DIST_POINTS *points = sk_DIST_POINT_new_null();
    DIST_POINT *dp = DIST_POINT_new();
    require(points != nullptr && dp != nullptr && sk_DIST_POINT_push(points, dp) > 0, "distribution point");
    dp->CRLissuer = sk_GENERAL_NAME_new_null();
    require(dp->CRLissuer != nullptr && sk_GENERAL_NAME_push(dp->CRLissuer, directory_name(issuer)) > 0, "CRL issuer");
    // The certificate takes an encoding of the list, not the list, so it is freed before |ok| is
    // looked at and a throw there does not leak it. Freeing it frees the point and its names too.
    const int ok = X509_add1_ext_i2d(x, NID_crl_distribution_points, points, 0, X509V3_ADD_REPLACE);
    CRL_DIST_POINTS_free(points);
    require(ok == 1, "distribution points");
}

// A subject alternative name list of about |bytes| bytes of DNS names.
void put_large_san(X509 *x, const std::string &cn, size_t bytes) {
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    require(names != nullptr, "names");
    char host[64];
    // The 2 added for each name stands for its tag and length bytes. With the CN a.example a name
    // has 23 characters and counts 25, so |bytes| of 100 gives four names; the total reaches
    // |bytes| or passes it by less than one name.
    for (size_t n = 0, at = 0; at < bytes; ++n) {
        const int len = std::snprintf(host, sizeof host, "host-%08zu.%s", n, cn.c_str());
        GENERAL_NAME *g = GENERAL_NAME_new();
        ASN1_IA5STRING *s = ASN1_IA5STRING_new();
        require(g != nullptr && s != nullptr && ASN1_STRING_set(s, host, len) == 1, "DNS name");
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
        require(sk_GENERAL_NAME_push(names, g) > 0, "DNS name");
        at += static_cast<size_t>(len) + 2;
    }
    // Replaces the single DNS name that issue gives a leaf, so the bare CN is no longer listed.
    const int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
    GENERAL_NAMES_free(names);
    require(ok == 1, "subject alternative names");
}

ossl_ptr<EVP_PKEY> key_for(const CertSpec &wanted) {
    if (wanted.same_key_as != nullptr) {
        // Both parties own the one key, so its count must go up before a second ossl_ptr takes it;
        // otherwise it would be freed twice.
        require(EVP_PKEY_up_ref(wanted.same_key_as->key.get()) == 1, "key reference");
        return ossl_ptr<EVP_PKEY>(wanted.same_key_as->key.get());
    }
    // For EC the type names the curve; for the others it is the name of the algorithm itself.
    const bool ec = wanted.key_type.starts_with("P-");
    ossl_ptr<EVP_PKEY> key(ec ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", wanted.key_type.c_str())
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, wanted.key_type.c_str()));
    require(key != nullptr, "key " + wanted.key_type);
    return key;
}

// The digest a signature with |key| takes: none for the Edwards curves,
// which hash for themselves.
const EVP_MD *digest_for(EVP_PKEY *key) {
    return EVP_PKEY_is_a(key, "ED25519") || EVP_PKEY_is_a(key, "ED448") ? nullptr : EVP_sha256();
}

}  // namespace

Party issue(const CertSpec &wanted) {
    Party out{ossl_ptr<X509>(X509_new()), key_for(wanted)};
    X509 *x = out.cert.get();
    require(x != nullptr, "certificate");
    require(X509_set_version(x, X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(x), wanted.serial != 0 ? wanted.serial : next_serial()) == 1,
            "serial");
    const ossl_ptr<X509_NAME> subject = name_of(wanted.cn);
    require(X509_set_subject_name(x, subject.get()) == 1 &&
                X509_set_issuer_name(x, wanted.issuer ? wanted.issuer->name() : subject.get()) == 1,
            "names");
    // Days become seconds from now: the default from_days of -1 puts the start 86400 seconds back,
    // so the certificate is already valid when made.
    require(X509_gmtime_adj(X509_getm_notBefore(x), wanted.from_days * kDay) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(x), wanted.to_days * kDay) != nullptr,
            "validity");
    // Must come before the extensions, since the subject key identifier is a hash of this key.
    require(X509_set_pubkey(x, out.key.get()) == 1, "public key");
    X509 *signer = wanted.issuer ? wanted.issuer->cert.get() : x;
    // The order counts: in a self-signed certificate the authority key identifier is read from the
    // subject key identifier of |x| itself, which must be there first.
    std::vector<Extension> extensions = {{"subjectKeyIdentifier", "hash"}, {"authorityKeyIdentifier", "keyid:always"}};
    if (wanted.ca) {
        extensions.insert(extensions.end(), {{"basicConstraints", "critical,CA:TRUE"},
                                             {"keyUsage", "critical,keyCertSign,cRLSign"}});
    } else {
        extensions.insert(extensions.end(), {{"basicConstraints", "critical,CA:FALSE"},
                                             {"keyUsage", "critical,digitalSignature"},
                                             {"subjectAltName", "DNS:" + wanted.cn}});
    }
    // Coming after the defaults lets these replace them in put_extension. The CRL issuer and the
    // large name list are put in later still, and so win over both.
    extensions.insert(extensions.end(), wanted.extensions.begin(), wanted.extensions.end());
    for (const Extension &e : extensions) put_extension(x, signer, e);
    if (wanted.crl_issuer != nullptr) put_crl_issuer(x, wanted.crl_issuer);
    if (wanted.san_bytes > 0) put_large_san(x, wanted.cn, wanted.san_bytes);
    EVP_PKEY *sign_key = wanted.issuer ? wanted.issuer->key.get() : out.key.get();
    // The digest follows the signer's key, not the certified one: an ED25519 CA signs a P-256 leaf
    // with no digest. X509_sign returns the signature's size, hence the test for more than 0.
    require(X509_sign(x, sign_key, digest_for(sign_key)) > 0, "signature of " + wanted.cn);
    return out;
}

namespace {

void add_entry(X509_CRL *c, ASN1_INTEGER *serial, const X509_NAME *issuer) {
    ossl_ptr<X509_REVOKED> entry(X509_REVOKED_new());
    ossl_ptr<ASN1_TIME> when(X509_gmtime_adj(nullptr, -kDay));
    require(entry && when && X509_REVOKED_set_serialNumber(entry.get(), serial) == 1 &&
                X509_REVOKED_set_revocationDate(entry.get(), when.get()) == 1,
            "CRL entry");
    if (issuer != nullptr) {
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        require(names != nullptr && sk_GENERAL_NAME_push(names, directory_name(issuer)) > 0, "entry issuer");
        const int ok = X509_REVOKED_add1_ext_i2d(entry.get(), NID_certificate_issuer, names, 1, 0);
        GENERAL_NAMES_free(names);
        require(ok == 1, "certificate issuer");
    }
    // The CRL takes the entry only when the call succeeds, so it is released after the check; on a
    // throw |entry| still frees it.
    require(X509_CRL_add0_revoked(c, entry.get()) == 1, "CRL entry");
    (void)entry.release();  // the CRL owns it now
}

}  // namespace

ossl_ptr<X509_CRL> make_crl(const CrlSpec &wanted) {
    ossl_ptr<X509_CRL> c(X509_CRL_new());
    require(c != nullptr && wanted.signer != nullptr, "CRL");
    // Version 2 is what allows the extensions added below, on the CRL and on its entries.
    require(X509_CRL_set_version(c.get(), X509_CRL_VERSION_2) == 1 &&
                X509_CRL_set_issuer_name(c.get(), wanted.signer->name()) == 1,
            "CRL issuer");
    ossl_ptr<ASN1_TIME> last(X509_gmtime_adj(nullptr, wanted.last_days * kDay));
    ossl_ptr<ASN1_TIME> next(X509_gmtime_adj(nullptr, wanted.next_days * kDay));
    require(last && next && X509_CRL_set1_lastUpdate(c.get(), last.get()) == 1 &&
                X509_CRL_set1_nextUpdate(c.get(), next.get()) == 1,
            "CRL dates");
    // Entries without a Certificate Issuer belong to the CRL's own issuer,
    // so they come first; the first of another issuer names it.
    for (const Party *r : wanted.revoked) add_entry(c.get(), X509_get_serialNumber(r->cert.get()), nullptr);
    // One integer serves every filler entry, because add_entry's setter copies the serial. The
    // numbers run up from 0x7000000000, far above where next_serial starts.
    ossl_ptr<ASN1_INTEGER> filler(ASN1_INTEGER_new());
    for (size_t i = 0; i < wanted.filler; ++i) {
        require(filler && ASN1_INTEGER_set_uint64(filler.get(), 0x7000000000ULL + i) == 1, "filler serial");
        add_entry(c.get(), filler.get(), nullptr);
    }
    // An entry without an issuer takes that of the entry before it, so a plain entry added after
    // this loop would count as another CA's.
    for (const Party *r : wanted.revoked_elsewhere)
        add_entry(c.get(), X509_get_serialNumber(r->cert.get()), X509_get_issuer_name(r->cert.get()));
    ossl_ptr<ASN1_INTEGER> number(ASN1_INTEGER_new());
    require(number && ASN1_INTEGER_set(number.get(), 1) == 1 &&
                X509_CRL_add1_ext_i2d(c.get(), NID_crl_number, number.get(), 0, 0) == 1,
            "CRL number");
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The signer's certificate is where the key identifier comes from, so it must carry a subject
    // key identifier, as those from issue do by default.
    X509V3_set_ctx(&ctx, wanted.signer->cert.get(), nullptr, nullptr, c.get(), 0);
    ossl_ptr<X509_EXTENSION> akid(X509V3_EXT_nconf(nullptr, &ctx, "authorityKeyIdentifier", "keyid:always"));
    require(akid && X509_CRL_add_ext(c.get(), akid.get(), -1) == 1, "CRL key identifier");
    if (wanted.indirect) {
        ISSUING_DIST_POINT *idp = ISSUING_DIST_POINT_new();
        require(idp != nullptr, "issuing distribution point");
        idp->indirectCRL = 1;
        const int ok = X509_CRL_add1_ext_i2d(c.get(), NID_issuing_distribution_point, idp, 1, 0);
        ISSUING_DIST_POINT_free(idp);
        require(ok == 1, "issuing distribution point");
    }
    require(X509_CRL_sign(c.get(), wanted.signer->key.get(), digest_for(wanted.signer->key.get())) > 0, "CRL signature");
    return c;
}

namespace {

template <typename T>
std::string pem_with(int (*write)(BIO *, const T *), T *object) {
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    require(bio && write(bio.get(), object) == 1, "PEM");
    char *p = nullptr;
    // The BIO owns these bytes, so they are copied into the string before it goes.
    const long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

}  // namespace

std::string pem(X509 *cert) { return pem_with(PEM_write_bio_X509, cert); }
std::string pem(X509_CRL *crl) { return pem_with(PEM_write_bio_X509_CRL, crl); }

Bytes der(X509 *cert) {
    const int n = i2d_X509(cert, nullptr);
    require(n > 0, "DER");
    Bytes out(static_cast<size_t>(n));
    // i2d_X509 first only measures, then writes and moves |p| past the last byte, so it gets a
    // pointer of its own.
    unsigned char *p = out.data();
    require(i2d_X509(cert, &p) == n, "DER");
    return out;
}

std::string pem_block(const std::string &type, const Bytes &der) {
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // The bytes are not parsed, so the block can hold any content under any type, even a
    // certificate's label over something else.
    require(bio && PEM_write_bio(bio.get(), type.c_str(), "", der.data(), static_cast<long>(der.size())) > 0, "PEM");
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(n));
}

}  // namespace ostrel::test::pki
