// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "timeline.h"

#include <algorithm>
#include <climits>
#include <unordered_set>

#include "store.h"

namespace ostrel::sim::detail {

namespace {

// A time as an index key, in the same order.
uint64_t time_key(int64_t t) { return static_cast<uint64_t>(t) ^ (uint64_t{1} << 63); }
// Flipping the sign bit again undoes time_key(): time -1 has key 0x7fffffffffffffff and time 0 has
// key 0x8000000000000000, so unsigned order follows signed order.
int64_t key_time(uint64_t k) { return static_cast<int64_t>(k ^ (uint64_t{1} << 63)); }

// The seconds common to both spans; when both contain the same |at|, the result contains it too
// and is never empty.
TimeSpan meet(TimeSpan a, TimeSpan b) { return {std::max(a.from, b.from), std::min(a.to, b.to)}; }

// span_in over the sorted times that |time| reads from [first, last).
template <typename It, typename Time>
TimeSpan span_around(It first, It last, int64_t at, Time time) {
    // |hi| is the first time after |at|, so the entry before it is the last one at or before |at|.
    // With times 10 and 20, |at| 15 gives [11, 19], 20 gives [20, 20] and 25 gives [21,
    // INT64_MAX]. A listed second is a span of its own, so it does not matter which side a
    // comparison puts it on.
    const It hi = std::upper_bound(first, last, at, [&](int64_t t, const auto &e) { return t < time(e); });
    if (hi != first && time(*(hi - 1)) == at) return {at, at};
    return {hi == first ? INT64_MIN : time(*(hi - 1)) + 1, hi == last ? INT64_MAX : time(*hi) - 1};
}

int64_t itself(int64_t t) { return t; }
int64_t time_of_entry(const Keyed &e) { return key_time(e.key); }

// The span around |at| of a certificate whose validity reads.
TimeSpan validity_span(const CertFacts &f, int64_t at) {
    // A certificate may carry a notAfter earlier than its notBefore; the binary search needs the
    // two in order.
    const int64_t times[2] = {std::min(f.not_before, f.not_after), std::max(f.not_before, f.not_after)};
    return span_around(times, times + 2, at, itself);
}

void times_of(const StoreFile &f, std::vector<Keyed> *out) {
    for (uint32_t i = 0; i < f.certs.size(); ++i) {
        const CertFacts &c = f.certs[i].facts;
        // These certificates go to |unread_| through unread_of() instead, so each one is in
        // exactly one of the two indices.
        if (!c.validity_read) continue;
        out->push_back({time_key(c.not_before), {&f, i}});
        if (c.not_after != c.not_before) out->push_back({time_key(c.not_after), {&f, i}});
    }
}

void unread_of(const StoreFile &f, std::vector<Keyed> *out) {
    for (uint32_t i = 0; i < f.certs.size(); ++i)
        if (!f.certs[i].facts.validity_read) out->push_back({0, {&f, i}});
}

}  // namespace

TimeSpan span_in(const std::vector<int64_t> &times, int64_t at) {
    return span_around(times.begin(), times.end(), at, itself);
}

void Timeline::patch_from(const Timeline *before, const std::unordered_set<const StoreFile *> &went,
                          const std::vector<FilePtr> &came) {
    // Entries point into their StoreFile, so both indices must be patched with the same |went| and
    // |came|, or one would keep pointers into files that left.
    by_time_ = patched_index(before ? &before->by_time_ : nullptr, went, came, times_of);
    unread_ = patched_index(before ? &before->unread_ : nullptr, went, came, unread_of);
}

const Timeline::CrlTimes &Timeline::crl_times() const {
    // Gathered on the first call, by one thread while others wait; nothing writes |crl_|
    // afterwards, so the returned reference is read without a lock.
    std::call_once(crl_once_, [this] {
        for (const StoreFile *f : store_.crl_files())
            for (const CrlBlock &c : f->crls) {
                // A nextUpdate there that does not read may still be one that
                // OpenSSL reads.
                if (!c.facts.this_update_read || (c.facts.next_update_given && !c.facts.next_update_read))
                    crl_.unread = true;
                if (c.facts.this_update_read) crl_.times.push_back(c.facts.this_update);
                if (c.facts.next_update_read) crl_.times.push_back(c.facts.next_update);
                // Signers are matched by name key alone, so every namesake of the CRL's issuer
                // adds its times, whether or not it signed the CRL.
                const auto [from, to] = keyed_range(store_.subject_index(), c.facts.issuer_key);
                for (auto it = from; it != to; ++it) {
                    const CertFacts &signer = facts_of(it->id);
                    if (!signer.validity_read) crl_.unread = true;
                    if (!signer.validity_read) continue;
                    crl_.times.push_back(signer.not_before);
                    crl_.times.push_back(signer.not_after);
                }
            }
        // span_in() and the lower_bound in may_differ() need sorted times; duplicates arise when
        // one signer's name issued several CRLs.
        std::sort(crl_.times.begin(), crl_.times.end());
        crl_.times.erase(std::unique(crl_.times.begin(), crl_.times.end()), crl_.times.end());
    });
    return crl_;
}

TimeSpan Timeline::span(const CertId &id, int64_t at) const {
    const TimeSpan moment{at, at};
    const CrlTimes &crls = crl_times();
    // One unreadable CRL or signer time narrows the span of every certificate to the single second
    // |at|, since no longer span can be vouched for.
    if (crls.unread || !facts_of(id).validity_read) return moment;
    TimeSpan s = meet(span_in(crls.times, at), validity_span(facts_of(id), at));
    // Up the issuer names, each namesake once (paths are short; a bound
    // against a store of loops).
    std::vector<CertId> seen{id}, next{id};
    // |next| is a stack of certificates whose issuers are still to be looked up. Each certificate
    // found can only narrow |s|, so the order of the walk does not affect the result.
    while (!next.empty()) {
        const CertFacts &f = facts_of(next.back());
        next.pop_back();
        if (f.issuer_key == f.subject_key) continue;  // a root, as far as names tell
        const auto [from, to] = keyed_range(store_.subject_index(), f.issuer_key);
        for (auto it = from; it != to; ++it) {
            // Checked before the bound, so certificates that name each other in a loop end the
            // walk without using it up.
            if (std::find(seen.begin(), seen.end(), it->id) != seen.end()) continue;
            const CertFacts &above = facts_of(it->id);
            // |seen| starts with |id|, which therefore counts towards kMostAbove.
            if (seen.size() >= kMostAbove || !above.validity_read) return moment;
            seen.push_back(it->id);
            next.push_back(it->id);
            s = meet(s, validity_span(above, at));
        }
    }
    return s;
}

// Taken over all readable times at once, not per record. With times 100 and 200, |at| 100 lies in
// [100, 100] and gives 101, the first second past that time; |at| 101 lies in [101, 199] and gives
// 200.
std::optional<int64_t> Timeline::next_change(int64_t at) const {
    const TimeSpan s =
        meet(span_around(by_time_.begin(), by_time_.end(), at, time_of_entry), span_in(crl_times().times, at));
    // An open end means no listed time follows, and adding 1 to it would overflow.
    if (s.to == INT64_MAX) return std::nullopt;
    return s.to + 1;
}

std::vector<CertId> Timeline::may_differ(int64_t t0, int64_t t1) const {
    std::vector<CertId> out;
    if (t0 == t1) return out;
    // The clock may have moved backwards, so the two times are put in order first.
    const int64_t lo = std::min(t0, t1), hi = std::max(t0, t1);
    const CrlTimes &crls = crl_times();
    // The first CRL time not before |lo|; both ends count, so from 100 to 200 a CRL time of
    // exactly 200 selects every record.
    const auto crl = std::lower_bound(crls.times.begin(), crls.times.end(), lo);
    if (crls.unread || (crl != crls.times.end() && *crl <= hi)) {  // every revocation check may differ
        store_.files().each([&](const FilePtr &f) {
            for (uint32_t i = 0; i < f->certs.size(); ++i) out.push_back({f.get(), i});
            return true;
        });
        return out;
    }
    // A certificate with both of its times in the range comes out twice here; below() drops the
    // repeat.
    const auto [from, to] = keyed_between(by_time_, time_key(lo), time_key(hi));
    for (auto it = from; it != to; ++it) out.push_back(it->id);
    for (const Keyed &e : unread_) out.push_back(e.id);
    return out.empty() ? out : below(std::move(out));
}

std::vector<CertId> Timeline::below(std::vector<CertId> from) const {
    std::unordered_set<CertId, CertIdHash> in;
    std::vector<CertId> out;
    for (const CertId &id : from)
        if (in.insert(id).second) out.push_back(id);
    // Each subject name key is followed once: what it issued is then in.
    std::unordered_set<uint64_t> followed;
    std::vector<CertId> todo = out;
    while (!todo.empty()) {
        const uint64_t key = facts_of(todo.back()).subject_key;
        todo.pop_back();
        // Namesakes share a key and would find the same issued certificates, so the second one is
        // skipped.
        if (!followed.insert(key).second) continue;
        const auto [lo, hi] = keyed_range(store_.issuer_index(), key);
        for (auto it = lo; it != hi; ++it)
            if (in.insert(it->id).second) {
                out.push_back(it->id);
                todo.push_back(it->id);
            }
    }
    // The walk leaves the records in stack order, while callers are promised store order.
    std::sort(out.begin(), out.end(), in_store_order);
    return out;
}

}  // namespace ostrel::sim::detail
