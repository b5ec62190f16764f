// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The project's own generator of edge-case PKIs, made with the OpenSSL API
// at test time: CAs and leaves with the extensions a case needs (extended
// key usages, CRL distribution points that name a CRL issuer, huge subject
// alternative names), renewed and cross-signed CAs that share a name, CRLs
// of any size, direct or indirect, and store files with the odd blocks
// that real bundles hold.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/ossl_ptr.h>

namespace ostrel::test::pki {

using Bytes = std::vector<uint8_t>;

// A certificate and the key that it certifies.
struct Party {
    ossl_ptr<X509> cert;
    ossl_ptr<EVP_PKEY> key;
    X509_NAME *name() const { return X509_get_subject_name(cert.get()); }
};

// An extension as `openssl x509 -extfile` writes it: its name (a short name
// such as "extendedKeyUsage") and value ("critical,serverAuth").
using Extension = std::pair<std::string, std::string>;

struct CertSpec {
    std::string cn{};                // the subject: C=DE, O=Ostrel Edge PKI, CN=cn
    const Party *issuer = nullptr;   // null: self-signed
    bool ca = false;                 // basic constraints and key usage of a CA, else of a TLS leaf
    long from_days = -1, to_days = 3650;  // validity, in days from now
    long serial = 0;                 // 0: the next of a counter shared by every certificate
    // Another certificate's key to certify (a renewed or cross-signed CA
    // keeps its key); null: a new key.
    const Party *same_key_as = nullptr;
    // Added after the defaults; one of a default's name replaces it.
    std::vector<Extension> extensions{};
    // Distribution points that name |crl_issuer| as the CRL issuer (none
    // when null), as a leaf of an indirect CRL carries them.
    const X509_NAME *crl_issuer = nullptr;
    size_t san_bytes = 0;  // a subject alternative name list of about this many bytes (0: the CN only, for a leaf)
    // The kind of a new key: "P-256", "P-521", "ED25519", "ED448".
    std::string key_type = "P-256";
};
Party issue(const CertSpec &wanted);

struct CrlSpec {
    const Party *signer = nullptr;
    std::vector<const Party *> revoked{};  // listed by serial
    // Listed with a Certificate Issuer entry extension naming their issuer,
    // as an indirect CRL lists certificates of another CA.
    std::vector<const Party *> revoked_elsewhere{};
    size_t filler = 0;       // entries of serials no certificate has, to make the CRL large
    bool indirect = false;   // an issuing distribution point that says indirectCRL
    long last_days = -1, next_days = 3650;
};
ossl_ptr<X509_CRL> make_crl(const CrlSpec &wanted);

std::string pem(X509 *cert);
std::string pem(X509_CRL *crl);
Bytes der(X509 *cert);
// |der| as a PEM block of |type| ("CERTIFICATE", ...), in lines of 64.
std::string pem_block(const std::string &type, const Bytes &der);

}  // namespace ostrel::test::pki
