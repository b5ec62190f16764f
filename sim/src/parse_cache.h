// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a snapshot parsed and found, kept for the next that asks.
#pragma once

#include <mutex>
#include <unordered_map>

#include "store.h"

namespace ostrel::sim::detail {

// The certificates a snapshot parsed, and the issuers it found, kept for
// the next that asks, and for the next snapshot as far as a change leaves
// them: at most kMaxKept of each; when full, the next one starts a new
// set.  Safe to use from several threads.  A parsed certificate is shared
// with the snapshots after (OpenSSL counts its references atomically), and
// only the thread that reads the store or a thread it waits for calls
// OpenSSL in a process that forks workers, so no fork finds one of its
// locks held.
class ParseCache {
public:
    static constexpr size_t kMaxKept = 4096;

    ossl_ptr<X509> cert(CertId id) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            const auto it = certs_.find(id);
            if (it != certs_.end() && X509_up_ref(it->second.get()) == 1) return ossl_ptr<X509>(it->second.get());
        }
        ossl_ptr<X509> cert = parse_cert(*id.file, id.index);
        if (!cert || X509_up_ref(cert.get()) != 1) return cert;
        std::lock_guard<std::mutex> lock(mu_);
        if (certs_.size() >= kMaxKept) certs_.clear();
        certs_[id] = ossl_ptr<X509>(cert.get());
        return cert;
    }
    // The issuer of |id| found before: 1 and |*issuer|, 0 for none, -1
    // when not looked for yet.
    int issuer(CertId id, CertId *issuer) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = issuers_.find(id);
        if (it == issuers_.end()) return -1;
        *issuer = it->second;
        return it->second.file != nullptr ? 1 : 0;
    }
    void keep_issuer(CertId id, CertId issuer) {
        std::lock_guard<std::mutex> lock(mu_);
        if (issuers_.size() >= kMaxKept) issuers_.clear();
        issuers_[id] = issuer;
    }

    // Takes over from the cache of the snapshot before, |before|, the
    // certificates parsed of the files kept (those |kept| holds true
    // for), and the issuers found that |still| holds true for, each
    // with the issuer found (file null: none).  |before| may serve
    // meanwhile; this one serves nothing yet.
    template <typename Kept, typename Still>
    void carry_from(ParseCache &before, Kept kept, Still still) {
        std::lock_guard<std::mutex> lock(before.mu_);
        for (const auto &[id, cert] : before.certs_)
            if (kept(id.file) && X509_up_ref(cert.get()) == 1) certs_.emplace(id, ossl_ptr<X509>(cert.get()));
        for (const auto &[id, issuer] : before.issuers_)
            if (still(id, issuer)) issuers_.emplace(id, issuer);
    }

private:
    std::mutex mu_;
    std::unordered_map<CertId, ossl_ptr<X509>, CertIdHash> certs_;
    std::unordered_map<CertId, CertId, CertIdHash> issuers_;  // file null: no issuer in the store
};

}  // namespace ostrel::sim::detail
