// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The information records of store certificates, made when a reply or a
// notification asks for them, and the certificate information replies
// made from them.
#pragma once

#include <ostrel.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace ostrel::sim::detail {

// The record of certificate |id| of |store| at time |at|: its
// verification status, whether it is a CA, its revocation method, its
// texts and its chain's CA files.
kiv_cert_info make_record(const Store &store, CertId id, int64_t at);

// The records a snapshot made, kept for the next reply that asks: at most
// kMaxKept of them (about 3.5 KiB each); when full, the next one made
// starts a new set.  Safe to use from several threads.
class RecordCache {
public:
    static constexpr size_t kMaxKept = 256;
    // The record of |id| at time |at|, made with |make| when none is kept
    // for a span of times that holds |at|; one made is kept for |span()|,
    // the span around |at| during which its status holds.
    template <typename Span, typename Make>
    kiv_cert_info get(CertId id, int64_t at, Span span, Make make) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            const auto it = kept_.find(id);
            if (it != kept_.end() && it->second.span.holds(at)) return *it->second.record;
        }
        auto made = std::make_unique<kiv_cert_info>(make());
        const kiv_cert_info out = *made;
        std::lock_guard<std::mutex> lock(mu_);
        if (kept_.size() >= kMaxKept) kept_.clear();
        kept_[id] = Kept{std::move(made), span()};
        return out;
    }

private:
    struct Kept {
        std::unique_ptr<kiv_cert_info> record;
        TimeSpan span;
    };
    std::mutex mu_;
    std::unordered_map<CertId, Kept, CertIdHash> kept_;
};

// Encodes the records of store certificates |which| (at most 16) as they
// are at time |at| with the library's encoder, pack_cert_info_to_reply.
// False when it fails.
bool encode_records(const Store &store, const std::vector<CertId> &which, int64_t at, Bytes *out);

}  // namespace ostrel::sim::detail
