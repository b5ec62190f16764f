// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "trust.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <unordered_set>
#include <vector>

#include <ostrel_sim.hpp>

#include "der_walk.h"
#include "store.h"

namespace ostrel::sim::detail {

namespace {

// What one trust store's lookup has added: the name keys whose anchors
// it holds, every one of each key.  Guarded by the trust store's own lock
// (X509_STORE_lock).
struct Added {
    const Store *store;
    std::unordered_set<uint64_t> certs;
    size_t objects = 0;
    std::atomic<bool> full{false};
};

// Adds every anchor of name key |key| to |xs|, once: all of them under one
// hold of the lock, so that OpenSSL, which asks its lookups only for names
// it holds nothing of, finds all of a name or none.
bool add_keyed(Added *a, X509_STORE *xs, uint64_t key) {
    if (X509_STORE_lock(xs) != 1) return false;
    const bool done = a->certs.count(key) != 0;
    X509_STORE_unlock(xs);
    if (done) return true;
    // Parsed outside the lock; a lookup of the same key meanwhile parses
    // them too, and only the first adds them.
    std::vector<X509_OBJECT *> objects;
    bool ok = true;
    auto wrap = [&](auto set, auto *p) {
        X509_OBJECT *o = X509_OBJECT_new();
        if (o == nullptr || set(o, p) != 1) {
            X509_OBJECT_free(o);
            ok = false;
            return;
        }
        objects.push_back(o);
    };
    for (const ossl_ptr<X509> &c : a->store->parsed_certs_keyed(key))
        if (is_anchor(c.get())) wrap(X509_OBJECT_set1_X509, c.get());
    if (!ok || X509_STORE_lock(xs) != 1) {
        for (X509_OBJECT *o : objects) X509_OBJECT_free(o);
        return false;
    }
    STACK_OF(X509_OBJECT) *held = X509_STORE_get0_objects(xs);
    if (a->certs.insert(key).second) {
        for (X509_OBJECT *&o : objects) {
            if (sk_X509_OBJECT_push(held, o) <= 0) {
                a->full = true;  // not all of the name is held: the next verifications start anew
                break;
            }
            o = nullptr;
            ++a->objects;
        }
        if (a->objects >= TrustStore::kMaxCached) a->full = true;
    }
    X509_STORE_unlock(xs);
    for (X509_OBJECT *o : objects) X509_OBJECT_free(o);  // those not pushed
    return true;
}

// The lookup by subject: |ret| borrows the object that |xs| holds, as
// OpenSSL's own lookups hand it over (the caller takes its reference).
// The CRLs are handed to each verification, never looked up.
int by_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret) {
    auto *a = static_cast<Added *>(X509_LOOKUP_get_method_data(lu));
    X509_STORE *xs = X509_LOOKUP_get_store(lu);
    uint64_t key = 0;
    if (a == nullptr || xs == nullptr || type != X509_LU_X509 || !name_key(name, &key)) return 0;
    if (!add_keyed(a, xs, key) || X509_STORE_lock(xs) != 1) return 0;
    X509_OBJECT *o = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(xs), type, name);
    int ok = 0;
    if (o != nullptr) {
        X509 *x = X509_OBJECT_get0_X509(o);
        ok = X509_OBJECT_set1_X509(ret, x);
        if (ok == 1) X509_free(x);
    }
    X509_STORE_unlock(xs);
    return ok == 1 ? 1 : 0;
}

void free_added(X509_LOOKUP *lu) { delete static_cast<Added *>(X509_LOOKUP_get_method_data(lu)); }

struct MethodDeleter {
    void operator()(X509_LOOKUP_METHOD *m) const { X509_LOOKUP_meth_free(m); }
};

// The lookup method over a store's index, made once.
X509_LOOKUP_METHOD *index_method() {
    static const std::unique_ptr<X509_LOOKUP_METHOD, MethodDeleter> method([] {
        X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("ostrel store index");
        if (m != nullptr &&
            (X509_LOOKUP_meth_set_get_by_subject(m, by_subject) != 1 || X509_LOOKUP_meth_set_free(m, free_added) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }());
    return method.get();
}

}  // namespace

struct TrustStore::Generation {
    ossl_ptr<X509_STORE> xs;
    Added *added = nullptr;  // owned by |xs|'s lookup
};

std::shared_ptr<TrustStore::Generation> TrustStore::current() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_ && !current_->added->full) return current_;
    auto g = std::make_shared<Generation>();
    g->xs.reset(X509_STORE_new());
    X509_LOOKUP_METHOD *m = index_method();
    X509_LOOKUP *lu = g->xs && m ? X509_STORE_add_lookup(g->xs.get(), m) : nullptr;
    if (lu == nullptr) return current_;  // no memory: the one there is, if any
    auto *a = new Added{&store_, {}, 0, {}};
    if (X509_LOOKUP_set_method_data(lu, a) != 1) {
        delete a;
        return current_;
    }
    g->added = a;
    current_ = g;
    return g;
}

unsigned long openssl_verify_flags(uint32_t flags) {
    struct Bit {
        uint32_t ours;
        unsigned long openssl;
    };
    static constexpr Bit kBits[] = {
        {kVerifyCrlCheck, X509_V_FLAG_CRL_CHECK},
        {kVerifyCrlCheckAll, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL},
        {kVerifyNoTime, X509_V_FLAG_NO_CHECK_TIME},
        {kVerifyPolicyCheck, X509_V_FLAG_POLICY_CHECK},
        {kVerifyExplicitPolicy, X509_V_FLAG_EXPLICIT_POLICY},
        {kVerifyInhibitAny, X509_V_FLAG_INHIBIT_ANY},
        {kVerifyInhibitMap, X509_V_FLAG_INHIBIT_MAP},
        {kVerifyExtendedCrl, X509_V_FLAG_EXTENDED_CRL_SUPPORT},
        {kVerifyDeltas, X509_V_FLAG_USE_DELTAS},
        {kVerifyX509Strict, X509_V_FLAG_X509_STRICT},
    };
    unsigned long out = 0;
    for (const Bit &b : kBits)
        if ((flags & b.ours) != 0) out |= b.openssl;
    return out;
}

std::vector<int> openssl_purposes(uint32_t flags) {
    std::vector<int> out;
    if ((flags & kVerifySslServer) != 0) out.push_back(X509_PURPOSE_SSL_SERVER);
    if ((flags & kVerifySslClient) != 0) out.push_back(X509_PURPOSE_SSL_CLIENT);
    if (out.empty()) out.push_back(0);
    return out;
}

bool is_anchor(X509 *cert) { return X509_self_signed(cert, 0) == 1 || X509_trusted(cert) == 1; }

// What the revocation check learns while OpenSSL verifies: the first
// outcome of the certificate's own CRL check.
struct CrlOutcome {
    bool completed = false;  // the verification ran to its end
    bool decided = false;
    int error = X509_V_OK;  // X509_V_ERR_CERT_REVOKED, or why no CRL could be used
};

namespace {

// Goes on past every error of the path, so that the certificate's CRL
// check is reached whatever else is wrong, and keeps the first thing that
// check reports.  Inside the verification of a CRL issuer's own path it
// leaves OpenSSL's decision alone.
int watch_crl_check(int ok, X509_STORE_CTX *ctx) {
    if (X509_STORE_CTX_get0_parent_ctx(ctx) != nullptr) return ok;
    auto *outcome = static_cast<CrlOutcome *>(X509_STORE_CTX_get_app_data(ctx));
    if (ok == 0 && outcome != nullptr && !outcome->decided && X509_STORE_CTX_get_error_depth(ctx) == 0) {
        const int err = X509_STORE_CTX_get_error(ctx);
        // A CRL is in hand for every CRL error but the one that says none is.
        if (err == X509_V_ERR_UNABLE_TO_GET_CRL || X509_STORE_CTX_get0_current_crl(ctx) != nullptr) {
            outcome->decided = true;
            outcome->error = err;
        }
    }
    return 1;
}

}  // namespace

int TrustStore::run_verification(X509 *cert, unsigned long flags, int purpose, int64_t at, CrlOutcome *watch) const {
    // Held to the end: the objects the lookup hands over live in it.
    const std::shared_ptr<Generation> g = current();
    VerifyInputs in;
    const bool inputs = store_.verify_inputs(cert, &in);
    ossl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    int err = X509_V_ERR_UNSPECIFIED;
    if (ctx && g && inputs && X509_STORE_CTX_init(ctx.get(), g->xs.get(), cert, in.untrusted.get()) == 1 &&
        (purpose == 0 || X509_STORE_CTX_set_purpose(ctx.get(), purpose) == 1)) {
        X509_STORE_CTX_set0_crls(ctx.get(), in.crls);
        X509_STORE_CTX_set_flags(ctx.get(), flags);
        // A verification time would win over "ignore validity periods".
        if ((flags & X509_V_FLAG_NO_CHECK_TIME) == 0)
            X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(at));
        if (watch != nullptr) {
            X509_STORE_CTX_set_app_data(ctx.get(), watch);
            X509_STORE_CTX_set_verify_cb(ctx.get(), watch_crl_check);
        }
        const int rc = X509_verify_cert(ctx.get());
        err = rc == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
        if (rc != 1 && err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
        // With the watch every error is passed over, so only a verification
        // that broke off (no memory, ...) ends below 1.
        if (watch != nullptr) watch->completed = rc >= 0;
    }
    ctx.reset();
    ERR_clear_error();
    return err;
}

Verdict TrustStore::verify(X509 *cert, uint32_t flags, int64_t at) const {
    int err = X509_V_OK;
    for (const int purpose : openssl_purposes(flags)) {
        err = run_verification(cert, openssl_verify_flags(flags), purpose, at, nullptr);
        if (err != X509_V_OK) break;
    }
    return {static_cast<uint32_t>(err), X509_verify_cert_error_string(err)};
}

Revocation TrustStore::revocation(X509 *cert, int64_t at) const {
    CrlOutcome outcome;
    (void)run_verification(cert, openssl_verify_flags(kRevocationFlags), 0, at, &outcome);
    if (!outcome.completed)
        return {kRevokeUnknown, kMethodNone, X509_verify_cert_error_string(X509_V_ERR_UNSPECIFIED)};
    // The CRL check found a usable CRL that does not list the certificate.
    if (!outcome.decided) return {kRevokeGood, kMethodCrl, {}};
    if (outcome.error == X509_V_ERR_CERT_REVOKED) return {kRevokeRevoked, kMethodCrl, {}};
    return {kRevokeUnknown, kMethodNone, X509_verify_cert_error_string(outcome.error)};
}

}  // namespace ostrel::sim::detail
