// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The trust store of a snapshot and the verifications made over it, as
// openssl verify makes them with -CAfile (the trust anchors), -untrusted
// (the other CAs) and -CRLfile (every CRL).  The trust store holds no
// certificate up front: OpenSSL asks its lookup by subject for the
// anchors whose subject a chain names, and the lookup parses those from
// the store and adds every anchor of that name at once, as a hashed
// directory lookup does.  The other CAs a verification is handed are
// those a chain from its certificate, or from a CRL's issuer, could pass
// through (Store::verify_inputs), so it sees what it would see with the
// whole store loaded.  A snapshot after a change starts with an empty
// trust store, but with the certificates parsed before of the files it
// kept (Store::cert), so refilling it parses only what changed: sharing
// OpenSSL's stores across snapshots would share their locks as well.
// What the lookup added stays until the trust store holds kMaxCached
// objects; then verifications that begin go to a new, empty one, and the
// old one goes with the last verification that uses it.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// The purposes (X509_PURPOSE_*) that the simulator's flag bits ask for, in
// the order they are checked; {0} when they ask for none.
std::vector<int> openssl_purposes(uint32_t flags);

// Whether |cert| may end a path as its trust anchor: a self-signed
// certificate, or one with trust settings of its own.
bool is_anchor(X509 *cert);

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

    // At time |at| (seconds since 1970): OpenSSL's verification time.
    Verdict verify(X509 *cert, uint32_t flags, int64_t at) const;
    Revocation revocation(X509 *cert, int64_t at) const;

private:
    // X509_verify_cert with OpenSSL flags |flags| and the purpose
    // |purpose| (X509_PURPOSE_*, 0 for none): 0 or the first error.  With
    // |watch|, every error is passed over and the certificate's CRL check
    // is watched instead.
    int run_verification(X509 *cert, unsigned long flags, int purpose, int64_t at, CrlOutcome *watch) const;
    struct Generation;
    std::shared_ptr<Generation> current() const;

    const Store &store_;
    mutable std::mutex mu_;
    mutable std::shared_ptr<Generation> current_;
};

}  // namespace ostrel::sim::detail
