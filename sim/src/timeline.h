// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// When the statuses of a store's records can change: at the notBefore and
// notAfter of certificates and the thisUpdate and nextUpdate of CRLs, the
// only times OpenSSL's verification compares the verification time with.
// Between two such times every answer of the store stays the same, so a
// record made at one time holds until the next, and a clock that moves
// within one span changes nothing.  The times come from the walk of each
// certificate and CRL (der_walk.h): no certificate is parsed for them.
//
// A timeline costs what changed: it keeps one index of the certificates'
// times, patched per change as the store's name indices are; what stands
// above or below a certificate is found in those name indices when asked;
// the CRLs' times are gathered once per snapshot from the few files that
// hold CRLs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "keyed_index.h"

namespace ostrel::sim::detail {

class Store;

// The seconds [from, to] around a time during which a status holds.
struct TimeSpan {
    int64_t from, to;
    bool holds(int64_t t) const { return t >= from && t <= to; }
};

class Timeline {
public:
    // The timeline of |store|, which outlives it, empty until patched.
    explicit Timeline(const Store &store) : store_(store) {}
    Timeline(const Timeline &) = delete;
    Timeline &operator=(const Timeline &) = delete;
    // The times of the files of the timeline |before| (null: none) without
    // those of |went|, with those of |came|.
    void patch_from(const Timeline *before, const std::unordered_set<const StoreFile *> &went,
                    const std::vector<FilePtr> &came);

    // The span around |at| during which the record of |id| keeps its
    // status.  It counts the times of the certificate, of every store
    // certificate that may stand above it in a path (each one named as
    // the issuer on the way up, at most kMostAbove of them), of every CRL
    // and of every certificate that may sign one.  A time that does not
    // read as DER, or more certificates above than that, count as a
    // change at every second.
    TimeSpan span(const CertId &id, int64_t at) const;
    // The first second after |at| at which some record's status may
    // change; nullopt when none ever does.
    std::optional<int64_t> next_change(int64_t at) const;
    // The records whose status may differ between |t0| and |t1|, in store
    // order: those with a time between them or one that does not read,
    // and every certificate they may have issued, over and over; every
    // record when a CRL's time lies between them or does not read.
    std::vector<CertId> may_differ(int64_t t0, int64_t t1) const;

    // The certificates a walk up from one counts at most.
    static constexpr size_t kMostAbove = 64;

private:
    // The CRLs' times and those of the certificates that may sign them,
    // sorted, each once; |unread| when one of them does not read.
    struct CrlTimes {
        std::vector<int64_t> times;
        bool unread = false;
    };
    const CrlTimes &crl_times() const;
    // The certificates issued below those of |from|, and those, each once.
    std::vector<CertId> below(std::vector<CertId> from) const;

    const Store &store_;
    KeyedIndex by_time_;  // each certificate under its notBefore and its notAfter (time_key)
    KeyedIndex unread_;   // the certificates whose validity does not read, under 0
    mutable std::once_flag crl_once_;
    mutable CrlTimes crl_;
};

// The span around |at| between the sorted |times|: [at, at] when |at| is
// one of them, else from the one before (exclusive) to the one after.
TimeSpan span_in(const std::vector<int64_t> &times, int64_t at);

}  // namespace ostrel::sim::detail
