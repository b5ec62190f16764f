// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Test certificates, made with the OpenSSL API.
#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace ostrel::test {
namespace {

// Makes certificates in memory with OpenSSL. A name built from field and value pairs serves as
// both subject and issuer, and one P-256 key, generated on first use, signs them all. make_cert
// returns PEM and DER, encrypted_pem wraps that DER again under a pass phrase, and name_der
// encodes a name alone. require turns a failed call into an exception, and the unique_ptr aliases
// free the objects when it is thrown.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void require(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// One key signs every test certificate.
EVP_PKEY *signing_key() {
    // The static pointer keeps ownership, so callers must not free what they get. A failed
    // generation is kept as null and makes later calls throw as well.
    static KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "EC key generation");
    return key.get();
}

NamePtr build_name(const NameEntries &entries) {
    NamePtr name(X509_NAME_new());
    require(name != nullptr, "X509_NAME_new");
    for (const auto &[field, value] : entries) {
        // Position -1 with set 0 appends each entry as a separate component, so the encoding keeps
        // the order of the pairs.
        require(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char *>(value.data()),
                                           static_cast<int>(value.size()), -1, 0) == 1,
                "X509_NAME_add_entry_by_txt");
    }
    return name;
}

// An i2d function over DER bytes that are encoded already.
int copy_der(const void *der_bytes, unsigned char **out) {
    const Bytes &der = *static_cast<const Bytes *>(der_bytes);
    // With a null out only the length is wanted. Otherwise the i2d convention asks for the bytes
    // and for *out to be moved past them.
    if (out != nullptr) {
        std::memcpy(*out, der.data(), der.size());
        *out += der.size();
    }
    return static_cast<int>(der.size());
}

}  // namespace

TestCert make_cert(const NameEntries &subject) { return make_cert(subject, 0, 3600L * 24 * 365); }

TestCert make_cert(const NameEntries &subject, long not_before, long not_after) {
    static long serial = 1;
    CertPtr cert(X509_new());
    require(cert != nullptr, "X509_new");
    NamePtr name = build_name(subject);
    require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++) == 1, "serial");
    require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) != nullptr, "notAfter");
    require(X509_set_subject_name(cert.get(), name.get()) == 1, "X509_set_subject_name");
    require(X509_set_issuer_name(cert.get(), name.get()) == 1, "X509_set_issuer_name");
    require(X509_set_pubkey(cert.get(), signing_key()) == 1, "X509_set_pubkey");
    require(X509_sign(cert.get(), signing_key(), EVP_sha256()) > 0, "X509_sign");

    TestCert out;
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    out.pem.assign(data, data + n);
    unsigned char *der = nullptr;
    const int der_len = i2d_X509(cert.get(), &der);
    require(der_len > 0, "i2d_X509");
    out.der.assign(der, der + der_len);
    OPENSSL_free(der);
    return out;
}

Bytes name_der(const NameEntries &entries) {
    NamePtr name = build_name(entries);
    unsigned char *der = nullptr;
    const int len = i2d_X509_NAME(name.get(), &der);
    require(len > 0, "i2d_X509_NAME");
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

Bytes encrypted_pem(const TestCert &cert, const std::string &pass_phrase) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(bio != nullptr, "BIO_new");
    auto *pass = reinterpret_cast<const unsigned char *>(pass_phrase.data());
    // copy_der hands over the finished DER, so the certificate need not be parsed again. The pass
    // phrase is given directly, and no callback is needed.
    require(PEM_ASN1_write_bio(copy_der, PEM_STRING_X509, bio.get(), &cert.der, EVP_aes_128_cbc(), pass,
                               static_cast<int>(pass_phrase.size()), nullptr, nullptr) == 1,
            "PEM_ASN1_write_bio");
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return Bytes(data, data + n);
}

}  // namespace ostrel::test
