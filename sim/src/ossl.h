// Ownership of OpenSSL objects and the few conversions the simulator needs.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::sim::detail {

struct OsslFree {
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
    void operator()(X509_NAME *p) const { X509_NAME_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
template <typename T>
using Ossl = std::unique_ptr<T, OsslFree>;

using Bytes = std::vector<uint8_t>;

// One PEM block: its type ("CERTIFICATE", "X509 CRL", ...) and its decoded
// bytes.  Encrypted blocks are read as they are, never decrypted.
struct PemBlock {
    std::string type;
    Bytes data;
};
// Every PEM block in |len| bytes, in order; none for bytes without PEM.
std::vector<PemBlock> pem_blocks(const uint8_t *data, size_t len);

// A certificate from exactly |len| DER bytes (no trailing bytes), or null.
Ossl<X509> parse_der_cert(const uint8_t *data, size_t len);
// The first PEM certificate in |len| bytes, or null.
Ossl<X509> parse_pem_cert(const uint8_t *data, size_t len);
Ossl<X509_CRL> parse_der_crl(const uint8_t *data, size_t len);

// The DER encodings.
Bytes der_of(X509 *cert);
Bytes der_of(X509_CRL *crl);
Bytes der_of(const X509_NAME *name);

// A name in RFC 2253 form, ASCII only.
std::string name_text(const X509_NAME *name);
// The serial as upper-case hexadecimal.
std::string serial_text(X509 *cert);
// "notBefore/notAfter" in ISO 8601 UTC.
std::string validity_text(X509 *cert);
// The first error in OpenSSL's queue as a text (empty when none); clears
// the queue.
std::string take_openssl_error();

}  // namespace ostrel::sim::detail
