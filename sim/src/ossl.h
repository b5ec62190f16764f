// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The few conversions of OpenSSL objects that the simulator needs.  Its
// objects are owned by ostrel::ossl_ptr; names become text with
// ostrel_sim_names.hpp.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel/ossl_ptr.h>

namespace ostrel::sim::detail {

using Bytes = std::vector<uint8_t>;

// One PEM block: its type ("CERTIFICATE", "X509 CRL", ...) and its decoded
// bytes.  Encrypted blocks are read as they are, never decrypted.
struct PemBlock {
    std::string type;
    Bytes data;
};
// Every PEM block in |len| bytes, in order; none for bytes without PEM.
// Reading stops at a block that cannot be decoded, as OpenSSL's does.
std::vector<PemBlock> pem_blocks(const uint8_t *data, size_t len);

// A PEM block found by its BEGIN and END lines, decoded on its own:
// |decoded| is false for one whose body OpenSSL cannot decode (a line that
// is not base64, a bad header), or that has no END line (the last then).
struct FoundBlock {
    PemBlock block;
    bool decoded = false;
};
// Every PEM block in |len| bytes, each tried on its own, so that one that
// cannot be decoded leaves the blocks after it readable.
std::vector<FoundBlock> pem_blocks_each(const uint8_t *data, size_t len);

// A certificate from exactly |len| DER bytes (no trailing bytes), or null.
ossl_ptr<X509> parse_der_cert(const uint8_t *data, size_t len);
// A certificate with the trust settings that follow it (the body of a
// "TRUSTED CERTIFICATE" block), from exactly |len| bytes, or null.
ossl_ptr<X509> parse_der_trusted_cert(const uint8_t *data, size_t len);
// The first PEM certificate in |len| bytes, or null.
ossl_ptr<X509> parse_pem_cert(const uint8_t *data, size_t len);
ossl_ptr<X509_CRL> parse_der_crl(const uint8_t *data, size_t len);

// The DER encoding of a name; empty when it cannot be encoded.
Bytes der_of(const X509_NAME *name);

// The certificate as one "CERTIFICATE" PEM block; empty when it cannot be
// encoded.
std::string pem_of(X509 *cert);

// A certificate's DER as one "CERTIFICATE" PEM block, as PEM_write_X509
// writes it; empty when it cannot be encoded.
std::string pem_of_der(const uint8_t *der, size_t len);

// The name as RFC 2253 text (name_text), or "?" when it has none.
std::string name_or_mark(const X509_NAME *name);
// The serial as OpenSSL prints it (upper-case hexadecimal of whole bytes).
std::string serial_text(X509 *cert);
// "notBefore/notAfter" in ISO 8601 UTC.
std::string validity_text(X509 *cert);
// The first error in OpenSSL's queue as a text (empty when none); clears
// the queue.
std::string take_openssl_error();

}  // namespace ostrel::sim::detail
