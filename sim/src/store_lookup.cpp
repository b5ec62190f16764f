// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The snapshot's look-ups by name: the certificates of a subject, the
// issuer of each, the CAs the runtime store holds, and what the trust
// store's lookup parses.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "parse_cache.h"
#include "store.h"

namespace ostrel::sim::detail {

namespace {

bool same_bytes(const StoreFile &a, const Span &x, const StoreFile &b, const Span &y) {
    return x.len == y.len && std::memcmp(a.bytes(x), b.bytes(y), x.len) == 0;
}

}  // namespace

std::vector<CertId> Store::certs_named(const X509_NAME *name) const {
    std::vector<CertId> out;
    uint64_t key = 0;
    if (!name_key(name, &key)) return out;
    const Bytes der = der_of(name);
    const auto [lo, hi] = keyed_range(by_subject_, key);
    for (auto it = lo; it != hi; ++it) {
        size_t len = 0;
        const uint8_t *subject = it->id.file->subject_der(it->id.index, &len);
        // The same bytes are the same name; other bytes under the same key
        // are compared as OpenSSL compares names.
        bool same = len == der.size() && std::memcmp(subject, der.data(), len) == 0;
        if (!same) {
            const ossl_ptr<X509_NAME> parsed = parse_name(subject, len);
            same = parsed && X509_NAME_cmp(parsed.get(), name) == 0;
        }
        if (same) out.push_back(it->id);
    }
    return out;
}

namespace {

bool valid_now(X509 *cert) {
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// The issuer OpenSSL takes among the candidates of one kind (anchors, or
// the others) as it meets them: the first valid now, else the one whose
// validity ends last.
struct Choice {
    CertId id;
    ossl_ptr<X509> cert;
    bool valid = false;
    void offer(CertId at, ossl_ptr<X509> ca) {
        if (cert && valid) return;
        const bool now = valid_now(ca.get());
        if (cert && !now && ASN1_TIME_compare(X509_get0_notAfter(ca.get()), X509_get0_notAfter(cert.get())) <= 0)
            return;
        id = at;
        cert = std::move(ca);
        valid = now;
    }
};

}  // namespace

// As OpenSSL builds a chain: it looks among the trust anchors first, and
// among the other CAs only when no anchor issued the certificate; of the
// certificates of the issuer's name that issued it (name, key identifier
// and key usage, X509_check_issued) it takes the first valid now, in store
// order, else the one whose validity ends last.
bool Store::find_issuer(CertId id, X509 *cert, CertId *issuer) const {
    (void)id;
    Choice anchor, other;
    for (CertId at : certs_named(X509_get_issuer_name(cert))) {
        ossl_ptr<X509> ca = this->cert(at);
        if (!ca || X509_check_issued(ca.get(), cert) != X509_V_OK) continue;
        Choice &kind = is_anchor(ca.get()) ? anchor : other;
        kind.offer(at, std::move(ca));
    }
    const Choice &taken = anchor.cert ? anchor : other;
    if (!taken.cert) return false;
    *issuer = taken.id;
    return true;
}

bool Store::issuer_of(CertId id, CertId *issuer) const {
    const int known = parsed_->issuer(id, issuer);
    if (known >= 0) return known == 1;
    const ossl_ptr<X509> cert = this->cert(id);
    CertId found;
    const bool there = cert && find_issuer(id, cert.get(), &found);
    ERR_clear_error();
    parsed_->keep_issuer(id, there ? found : CertId{});
    if (there) *issuer = found;
    return there;
}

// By the runs of certificates of one issuer name: a name that no store
// certificate has as its subject issued none of them; a name that one
// certificate has needs one certificate it issued to be found, not all.
std::vector<CertId> Store::issuers() const {
    std::vector<CertId> out;
    std::unordered_set<CertId, CertIdHash> in;
    for (auto run = by_issuer_.begin(); run != by_issuer_.end();) {
        const auto end = keyed_range(by_issuer_, run->key).second;
        const auto [lo, hi] = keyed_range(by_subject_, run->key);
        for (auto c = run; lo != hi && c != end; ++c) {
            if (hi - lo == 1 && in.count(lo->id) != 0) break;
            CertId at;
            if (issuer_of(c->id, &at) && in.insert(at).second) out.push_back(at);
        }
        run = end;
    }
    std::sort(out.begin(), out.end(), in_store_order);
    return out;
}

std::string Store::ca_file(CertId id) const {
    const StoreFile &f = *id.file;
    return ca_file_name(f.name, f.certs[id.index].pem_block, f.lookup_first == static_cast<long>(id.index));
}

std::vector<ossl_ptr<X509>> Store::parsed_certs_keyed(uint64_t key) const {
    std::vector<ossl_ptr<X509>> out;
    std::vector<CertId> seen;  // a certificate present twice is held once, as an add would
    const auto [lo, hi] = keyed_range(by_subject_, key);
    for (auto it = lo; it != hi; ++it) {
        const CertBlock &b = it->id.file->certs[it->id.index];
        if (std::any_of(seen.begin(), seen.end(), [&](const CertId &s) {
                return same_bytes(*s.file, s.file->certs[s.index].block, *it->id.file, b.block);
            }))
            continue;
        seen.push_back(it->id);
        if (ossl_ptr<X509> c = cert(it->id)) out.push_back(std::move(c));
    }
    return out;
}

void Store::make_crl_pool() const {
    ossl_ptr<STACK_OF(X509_CRL)> pool(sk_X509_CRL_new_null());
    std::unordered_set<std::string_view> seen;
    for (const StoreFile *f : crl_files_) {
        const std::vector<ossl_ptr<X509_CRL>> &parsed = f->parsed_crls();
        for (size_t i = 0; pool && i < f->crls.size(); ++i) {
            const Span &b = f->crls[i].block;
            if (!parsed[i] || !seen.emplace(reinterpret_cast<const char *>(f->bytes(b)), b.len).second) continue;
            if (X509_CRL_up_ref(parsed[i].get()) != 1 || sk_X509_CRL_push(pool.get(), parsed[i].get()) <= 0) {
                X509_CRL_free(parsed[i].get());
                pool.reset();
                break;
            }
            crl_issuers_.push_back(f->crls[i].facts.issuer_key);
        }
    }
    crl_pool_ = std::move(pool);
}

bool Store::verify_inputs(X509 *cert, VerifyInputs *out) const {
    std::call_once(crls_once_, [this] { make_crl_pool(); });
    if (!crl_pool_) return false;
    out->crls = crl_pool_.get();
    // The names a chain may reach, followed from the certificate's issuer
    // and from each CRL's.
    std::vector<uint64_t> todo = crl_issuers_;
    uint64_t key = 0;
    if (name_key(X509_get_issuer_name(cert), &key)) todo.push_back(key);
    std::unordered_set<uint64_t> reached;
    std::vector<CertId> found;
    while (!todo.empty()) {
        key = todo.back();
        todo.pop_back();
        if (!reached.insert(key).second) continue;
        const auto [lo, hi] = keyed_range(by_subject_, key);
        for (auto it = lo; it != hi; ++it) {
            found.push_back(it->id);
            todo.push_back(it->id.file->certs[it->id.index].facts.issuer_key);
        }
    }
    std::sort(found.begin(), found.end(), in_store_order);
    out->untrusted.reset(sk_X509_new_null());
    std::unordered_set<std::string_view> seen;
    for (const CertId &id : found) {
        const Span &b = id.file->certs[id.index].block;
        if (!out->untrusted) return false;
        if (!seen.emplace(reinterpret_cast<const char *>(id.file->bytes(b)), b.len).second) continue;
        ossl_ptr<X509> c = this->cert(id);
        if (!c || is_anchor(c.get())) continue;
        if (sk_X509_push(out->untrusted.get(), c.get()) <= 0) return false;
        (void)c.release();
    }
    ERR_clear_error();
    return out->untrusted != nullptr;
}

}  // namespace ostrel::sim::detail
