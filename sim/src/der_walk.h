// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A light walk of a certificate's or a CRL's DER: it checks the outline
// of the structure (every length within its parent, the fields in their
// order) and finds the names, without building an OpenSSL object.  A store
// is indexed from these walks, and a certificate is parsed in full only
// when a verification or a record asks for it.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::sim::detail {

// A part of a block's bytes: its offset and length.
struct Span {
    uint32_t at = 0;
    uint32_t len = 0;
};

// What the walk of one certificate found.  The spans lie in the walked
// bytes; |cert| is the certificate itself (a "TRUSTED CERTIFICATE" block
// has its trust settings after it).
struct CertFacts {
    Span cert;
    Span subject, issuer;  // the DER of each name, tag and length included
    uint64_t subject_key = 0, issuer_key = 0;
    // notBefore and notAfter, seconds since 1970, when they read as DER
    // times (UTCTime or GeneralizedTime in UTC, "Z"): the times at which a
    // verification's outcome may change (timeline.h).  The store reads
    // the other forms as OpenSSL reads them (store_files.h).
    bool validity_read = false;
    int64_t not_before = 0, not_after = 0;
};

// What the walk of one CRL found.
struct CrlFacts {
    Span issuer;
    uint64_t issuer_key = 0;
    // thisUpdate and, when it has one (|next_update_given|), nextUpdate,
    // as CertFacts' times.
    bool this_update_read = false, next_update_given = false, next_update_read = false;
    int64_t this_update = 0, next_update = 0;
};

// Walks the certificate at the start of |len| bytes; with |whole|, the
// certificate must fill them.  False when the bytes are not shaped as a
// certificate.
bool walk_certificate(const uint8_t *der, size_t len, bool whole, CertFacts *out);
// Walks a CRL that fills |len| bytes.
bool walk_crl(const uint8_t *der, size_t len, CrlFacts *out);

// The key of a DER name: names that OpenSSL holds equal (X509_NAME_cmp,
// which compares their canonical forms: case of ASCII letters, spaces and
// string types set aside) have equal keys.  Names with equal keys may
// still differ, so a key finds candidates that are compared in full.
// False when |der| is not a name.
bool name_key(const uint8_t *der, size_t len, uint64_t *key);
// The key of a parsed name; false when it cannot be encoded.
bool name_key(const X509_NAME *name, uint64_t *key);

}  // namespace ostrel::sim::detail
