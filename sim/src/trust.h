// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The trust store of a snapshot and the verifications made over it.  It
// holds no certificate up front: OpenSSL asks its lookup by subject for
// the certificates (and CRLs) whose subject (issuer) a chain names, and
// the lookup parses those from the store and adds every certificate of
// that name at once, as a hashed directory lookup does, so a verification
// sees what it would see with the whole store loaded.  What the lookup
// added stays until the trust store holds kMaxCached objects; then
// verifications that begin go to a new, empty one, and the old one goes
// with the last verification that uses it.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::sim::detail {

class Store;

// The outcome of a verification: 0 or an OpenSSL verification code, and
// its text.
struct Verdict {
    uint32_t status;
    std::string text;
};

// The outcome of a revocation check.
struct Revocation {
    uint32_t status;  // kRevokeGood, kRevokeRevoked, kRevokeUnknown
    uint32_t method;  // kMethodNone, kMethodCrl
    std::string why;  // for kRevokeUnknown: OpenSSL's words ("CRL has expired")
};

// The OpenSSL verification flags (X509_V_FLAG_*) of the simulator's flag
// bits; other bits are ignored.
unsigned long openssl_verify_flags(uint32_t flags);

struct CrlOutcome;

class TrustStore {
public:
    // The objects a trust store holds before verifications move on to a
    // new one.
    static constexpr size_t kMaxCached = 4096;

    // A trust store over |store|, which outlives it.
    explicit TrustStore(const Store &store) : store_(store) {}
    TrustStore(const TrustStore &) = delete;
    TrustStore &operator=(const TrustStore &) = delete;

    Verdict verify(X509 *cert, uint32_t flags) const;
    Revocation revocation(X509 *cert) const;

private:
    // X509_verify_cert with OpenSSL flags |flags|: 0 or the first error.
    // With |watch|, every error is passed over and the certificate's CRL
    // check is watched instead.
    int run_verification(X509 *cert, unsigned long flags, CrlOutcome *watch) const;
    struct Generation;
    std::shared_ptr<Generation> current() const;

    const Store &store_;
    mutable std::mutex mu_;
    mutable std::shared_ptr<Generation> current_;
};

}  // namespace ostrel::sim::detail
