// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "timeline.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "store.h"

namespace ostrel::sim::detail {

namespace {

// An ASN.1 time as seconds since 1970; nullopt when it does not read.
std::optional<int64_t> seconds_of(const ASN1_TIME *t) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return static_cast<int64_t>(timegm(&tm));
}

void add_time(std::vector<int64_t> *to, const ASN1_TIME *t) {
    if (const std::optional<int64_t> s = seconds_of(t)) to->push_back(*s);
}

void add_validity(std::vector<int64_t> *to, X509 *cert) {
    add_time(to, X509_get0_notBefore(cert));
    add_time(to, X509_get0_notAfter(cert));
}

void sort_once(std::vector<int64_t> *v) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
}

Span meet(Span a, Span b) { return {std::max(a.from, b.from), std::min(a.to, b.to)}; }

// The times of certificate |index| and of every store certificate that may
// stand above it: each one named as the issuer of a certificate on the way
// up, as OpenSSL may pick any of them (it prefers one valid at the time).
std::vector<int64_t> path_times(const Store &store, size_t index) {
    std::vector<int64_t> out;
    std::vector<size_t> seen, next = {index};
    add_validity(&out, store.certs()[index].cert.get());
    seen.push_back(index);
    while (!next.empty() && seen.size() < 64) {  // paths are short; a bound against a store of loops
        const size_t at = next.back();
        next.pop_back();
        X509 *cert = store.certs()[at].cert.get();
        if (X509_check_issued(cert, cert) == X509_V_OK) continue;  // a root
        for (size_t i : store.certs_named(X509_get_issuer_name(cert))) {
            if (std::find(seen.begin(), seen.end(), i) != seen.end()) continue;
            seen.push_back(i);
            add_validity(&out, store.certs()[i].cert.get());
            next.push_back(i);
        }
    }
    sort_once(&out);
    return out;
}

}  // namespace

Span span_in(const std::vector<int64_t> &times, int64_t at) {
    const auto hi = std::upper_bound(times.begin(), times.end(), at);
    if (hi != times.begin() && *(hi - 1) == at) return {at, at};
    return {hi == times.begin() ? INT64_MIN : *(hi - 1) + 1, hi == times.end() ? INT64_MAX : *hi - 1};
}

Timeline::Timeline(const Store &store) {
    for (const StoreCrl &c : store.crls()) {
        add_time(&crl_times_, X509_CRL_get0_lastUpdate(c.crl.get()));
        add_time(&crl_times_, X509_CRL_get0_nextUpdate(c.crl.get()));
        for (size_t i : store.certs_named(X509_CRL_get_issuer(c.crl.get())))
            add_validity(&crl_times_, store.certs()[i].cert.get());
    }
    sort_once(&crl_times_);
    all_ = crl_times_;
    own_.reserve(store.certs().size());
    for (size_t i = 0; i < store.certs().size(); ++i) {
        own_.push_back(path_times(store, i));
        all_.insert(all_.end(), own_.back().begin(), own_.back().end());
    }
    sort_once(&all_);
}

Span Timeline::span(size_t index, int64_t at) const {
    return meet(span_in(own_[index], at), span_in(crl_times_, at));
}

std::optional<int64_t> Timeline::next_change(int64_t at) const {
    const Span s = span_in(all_, at);
    if (s.to == INT64_MAX) return std::nullopt;
    return s.to + 1;
}

std::vector<size_t> Timeline::may_differ(int64_t t0, int64_t t1) const {
    std::vector<size_t> out;
    if (span_in(all_, t0).holds(t1)) return out;
    const bool crls = !span_in(crl_times_, t0).holds(t1);  // every record's revocation check may differ
    for (size_t i = 0; i < own_.size(); ++i)
        if (crls || !span_in(own_[i], t0).holds(t1)) out.push_back(i);
    return out;
}

}  // namespace ostrel::sim::detail
