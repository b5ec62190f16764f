// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a snapshot parsed and found, kept for the next that asks.
#pragma once

#include <mutex>
#include <unordered_map>

#include "store.h"

namespace ostrel::sim::detail {

// The certificates a snapshot parsed, and the issuers it found, kept for
// the next that asks: at most kMaxKept of each; when full, the next one
// starts a new set.  Safe to use from several threads.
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

private:
    std::mutex mu_;
    std::unordered_map<CertId, ossl_ptr<X509>, CertIdHash> certs_;
    std::unordered_map<CertId, CertId, CertIdHash> issuers_;  // file null: no issuer in the store
};

}  // namespace ostrel::sim::detail
