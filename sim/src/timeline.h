// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// When the statuses of a store's records can change: at the notBefore and
// notAfter of certificates and the thisUpdate and nextUpdate of CRLs, the
// only times OpenSSL's verification compares the verification time with.
// Between two such times every answer of the store stays the same, so a
// record made at one time holds until the next, and a clock that moves
// within one span changes nothing.  The times come from the walk of each
// certificate and CRL (der_walk.h): no certificate is parsed for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "der_walk.h"

namespace ostrel::sim::detail {

class Store;
struct CertId;
struct CertIdHash;

// The seconds [from, to] around a time during which a status holds.
struct TimeSpan {
    int64_t from, to;
    bool holds(int64_t t) const { return t >= from && t <= to; }
};

class Timeline {
public:
    explicit Timeline(const Store &store);

    // The span around |at| during which the record of |id| keeps its
    // status.  It counts the times of the certificate, of every store
    // certificate that may stand above it in a path (each one named as
    // the issuer on the way up), of every CRL and of every certificate
    // that may sign one.  A time that does not read as DER counts as
    // changing at every second.
    TimeSpan span(const CertId &id, int64_t at) const;
    // The first second after |at| at which some record's status may
    // change; nullopt when none ever does.
    std::optional<int64_t> next_change(int64_t at) const;
    // The records whose status may differ between |t0| and |t1|.
    std::vector<CertId> may_differ(int64_t t0, int64_t t1) const;

private:
    std::vector<CertId> ids_;                 // the store's certificates, in store order
    std::vector<std::vector<int64_t>> own_;   // each one's path times, sorted
    std::vector<bool> unread_;                // a time on its path does not read
    std::vector<int64_t> crl_times_;          // the CRLs' and their signers' times, sorted
    bool crl_unread_ = false, any_unread_ = false;
    std::vector<int64_t> all_;                // every time above, sorted, once each
    std::unordered_map<const void *, size_t> first_of_file_;  // the place of each file's first certificate
};

// The span around |at| between the sorted |times|: [at, at] when |at| is
// one of them, else from the one before (exclusive) to the one after.
TimeSpan span_in(const std::vector<int64_t> &times, int64_t at);

}  // namespace ostrel::sim::detail
