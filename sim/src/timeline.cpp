// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "timeline.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "store.h"

namespace ostrel::sim::detail {

namespace {

void sort_once(std::vector<int64_t> *v) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
}

TimeSpan meet(TimeSpan a, TimeSpan b) { return {std::max(a.from, b.from), std::min(a.to, b.to)}; }

const CertFacts &facts_of(const CertId &id) { return id.file->certs[id.index].facts; }

// Adds a certificate's validity to |to|; false when it did not read.
bool add_validity(std::vector<int64_t> *to, const CertFacts &f) {
    if (!f.validity_read) return false;
    to->push_back(f.not_before);
    to->push_back(f.not_after);
    return true;
}

}  // namespace

TimeSpan span_in(const std::vector<int64_t> &times, int64_t at) {
    const auto hi = std::upper_bound(times.begin(), times.end(), at);
    if (hi != times.begin() && *(hi - 1) == at) return {at, at};
    return {hi == times.begin() ? INT64_MIN : *(hi - 1) + 1, hi == times.end() ? INT64_MAX : *hi - 1};
}

Timeline::Timeline(const Store &store) {
    std::unordered_multimap<uint64_t, size_t> by_subject;  // name keys: a key may stand for several names
    store.files().each([&](const FilePtr &file) {
        first_of_file_.emplace(file.get(), ids_.size());
        for (uint32_t i = 0; i < file->certs.size(); ++i) {
            by_subject.emplace(file->certs[i].facts.subject_key, ids_.size());
            ids_.push_back(CertId{file.get(), i});
        }
        return true;
    });
    store.files().each([&](const FilePtr &file) {
        for (const CrlBlock &c : file->crls) {
            crl_unread_ = crl_unread_ || !c.facts.this_update_read;
            if (c.facts.this_update_read) crl_times_.push_back(c.facts.this_update);
            if (c.facts.next_update_read) crl_times_.push_back(c.facts.next_update);
            const auto [from, to] = by_subject.equal_range(c.facts.issuer_key);
            for (auto it = from; it != to; ++it)
                crl_unread_ = !add_validity(&crl_times_, facts_of(ids_[it->second])) || crl_unread_;
        }
        return true;
    });
    sort_once(&crl_times_);
    all_ = crl_times_;
    own_.resize(ids_.size());
    unread_.resize(ids_.size());
    std::vector<size_t> seen, next;
    for (size_t k = 0; k < ids_.size(); ++k) {
        // Up the issuer names, each namesake once (paths are short; a bound
        // against a store of loops).
        seen.assign(1, k);
        next.assign(1, k);
        bool unread = !add_validity(&own_[k], facts_of(ids_[k]));
        while (!next.empty() && seen.size() < 64) {
            const CertFacts &f = facts_of(ids_[next.back()]);
            next.pop_back();
            if (f.issuer_key == f.subject_key) continue;  // a root, as far as names tell
            const auto [from, to] = by_subject.equal_range(f.issuer_key);
            for (auto it = from; it != to; ++it) {
                if (std::find(seen.begin(), seen.end(), it->second) != seen.end()) continue;
                seen.push_back(it->second);
                next.push_back(it->second);
                unread = !add_validity(&own_[k], facts_of(ids_[it->second])) || unread;
            }
        }
        unread_[k] = unread;
        any_unread_ = any_unread_ || unread;
        sort_once(&own_[k]);
        all_.insert(all_.end(), own_[k].begin(), own_[k].end());
    }
    sort_once(&all_);
}

TimeSpan Timeline::span(const CertId &id, int64_t at) const {
    const auto it = first_of_file_.find(id.file);
    if (it == first_of_file_.end()) return {at, at};
    const size_t k = it->second + id.index;
    if (k >= ids_.size() || unread_[k] || crl_unread_) return {at, at};
    return meet(span_in(own_[k], at), span_in(crl_times_, at));
}

std::optional<int64_t> Timeline::next_change(int64_t at) const {
    const TimeSpan s = span_in(all_, at);
    if (s.to == INT64_MAX) return std::nullopt;
    return s.to + 1;
}

std::vector<CertId> Timeline::may_differ(int64_t t0, int64_t t1) const {
    std::vector<CertId> out;
    if (t0 == t1) return out;
    const bool crls = crl_unread_ || !span_in(crl_times_, t0).holds(t1);  // every revocation check may differ
    const bool any = crls || any_unread_ || !span_in(all_, t0).holds(t1);
    for (size_t k = 0; any && k < ids_.size(); ++k)
        if (crls || unread_[k] || !span_in(own_[k], t0).holds(t1)) out.push_back(ids_[k]);
    return out;
}

}  // namespace ostrel::sim::detail
