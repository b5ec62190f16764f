// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate store as the simulator reads it: the CA certificates and
// CRLs of the store's PEM files, indexed by the names a chain asks for,
// and the LDAP group list.  A Store is a snapshot: it never changes once
// built, it is built on one thread and runs none of its own, and every
// thread that answers may share it (a process may also fork with it, as
// long as no other thread of that process uses it meanwhile).
//
// Nothing is parsed while a store is read: each certificate is walked for
// its names and indexed by them, and OpenSSL parses a certificate only
// when a verification's lookup by subject, a record or the runtime store
// asks for it.  The next snapshot is made from the one before and the
// names of the files that changed: only those are looked at and read, and
// the indices are patched rather than built again.
#pragma once

#include <ostrel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_list.h"
#include "keyed_index.h"
#include "ossl.h"
#include "store_files.h"
#include "timeline.h"
#include "trust.h"

namespace ostrel::sim::detail {

class Store;
class RecordCache;

// What a verification is handed besides the trust store.
struct VerifyInputs {
    ossl_ptr<STACK_OF(X509)> untrusted;
    STACK_OF(X509_CRL) *crls = nullptr;  // the store's own
};
class ParseCache;
struct LoadPatch;

// How a load went: the files it read, and those it kept.
struct LoadCount {
    size_t read = 0;
    size_t kept = 0;
};

// What a load reads again.  With |rescan| (or without a store before)
// every name of the directory is looked at, and a file named in |changed|
// or whose stamp differs is read; without it only the names in |changed|
// are looked at, and every other file is kept from the store before.  A
// file named in |held| (still being written) keeps its version in the
// store before, or stays out when it had none.
struct Reload {
    const Store *before = nullptr;
    std::set<std::string> changed;
    std::set<std::string> held;
    bool rescan = true;
    bool signature = false;  // keep the directory_signature of what was read (signature())
};

// Why a load failed: the directory's error number (ENOENT, EACCES, EMFILE,
// ENOMEM, EIO, ...), and the text.
struct LoadError {
    int err = 0;
    std::string text;
};

class Store {
public:
    // Reads |dir|; null, with |*error| set, when it is not a readable
    // directory.  Files that hold nothing of use are skipped.
    static std::shared_ptr<const Store> load(const std::string &dir, std::string *error);
    // Reads |dir| again as |how| says, each file kept taken from
    // |how.before|.  Null, with |*error| set (when given), when the
    // directory cannot be listed or a file cannot be read for want of
    // descriptors, memory or for an I/O error (|why| says which): then
    // nothing changed can be trusted, and the load is to be tried again.
    static std::shared_ptr<const Store> reload(const std::string &dir, const Reload &how, std::string *error,
                                               LoadCount *count = nullptr, LoadError *why = nullptr);
    // A store without files: what a store directory that is gone serves.
    static std::shared_ptr<const Store> empty();
    ~Store();

    // The files used, by name.
    const FileList &files() const { return files_; }
    const StoreFile *file(const std::string &name) const;
    // The certificates of the store in file-name order, then in file
    // order; at most |limit|.
    std::vector<CertId> first_certs(size_t limit) const;
    size_t cert_count() const { return cert_count_; }
    // The certificates that file |name| holds.
    std::vector<CertId> certs_in(const std::string &name) const;
    bool group_in_use(const std::string &name) const;
    // The directory_signature of the files as they were read (kept only
    // when the load was asked for it).
    const std::string &signature() const { return signature_; }
    // The files left out, by name.
    const std::vector<SkippedFile> &skipped() const { return skipped_; }

    // Verifies |cert| against the store's CA certificates with the
    // simulator's verification flag bits, at time |at| (seconds since
    // 1970: OpenSSL's verification time).
    Verdict verify(X509 *cert, uint32_t flags, int64_t at) const { return trust_->verify(cert, flags, at); }
    // The outcome of |cert|'s own CRL check as OpenSSL decides it in a
    // verification with kRevocationFlags at time |at|, whatever else that
    // verification finds wrong with the path.
    Revocation revocation(X509 *cert, int64_t at) const { return trust_->revocation(cert, at); }
    // The information record of store certificate |id| at time |at|, made
    // on first use (and kept for a while) for the span of times its status
    // holds for (timeline()).
    kiv_cert_info record(CertId id, int64_t at) const;
    // When the records' statuses can change, from the walked certificates
    // and CRLs (none is parsed for it).
    const Timeline &timeline() const { return timeline_; }

    // Certificate |id| as OpenSSL parses it; null when it does not parse
    // or there is no memory.
    ossl_ptr<X509> cert(CertId id) const;
    // The store certificates whose subject is |name|, in store order.
    std::vector<CertId> certs_named(const X509_NAME *name) const;
    // The CAs that records name in ca_files: the certificates that issued
    // one of the store's (a self-signed one included), in store order.
    std::vector<CertId> issuers() const;
    // The store certificate that issued |id|, if any (cached).
    bool issuer_of(CertId id, CertId *issuer) const;
    // Its name in the runtime store (ca_file_name), "" when it has none.
    std::string ca_file(CertId id) const;

    // For the trust store's lookup: the distinct certificates whose
    // subject has key |key|, parsed.
    std::vector<ossl_ptr<X509>> parsed_certs_keyed(uint64_t key) const;
    // What a verification of |cert| is handed besides the trust anchors,
    // as openssl verify is with -untrusted and -CRLfile: every CRL of the
    // store, and the CAs that are no anchors among those that a chain from
    // |cert| or from a CRL's issuer could pass through (every certificate
    // whose subject is reached by following issuer names, in store order,
    // each once).  OpenSSL picks from them only by those names, so it
    // picks what it would pick from every CA of the store.  False when
    // there is no memory.
    bool verify_inputs(X509 *cert, VerifyInputs *out) const;

    // The certificates by the name key of their subject, and of their
    // issuer.
    const KeyedIndex &subject_index() const { return by_subject_; }
    const KeyedIndex &issuer_index() const { return by_issuer_; }
    // The files that hold CRLs, by name.
    const std::vector<const StoreFile *> &crl_files() const { return crl_files_; }

private:
    using Index = KeyedIndex;
    Store();
    void patch_from(const Store *before, const LoadPatch &p);
    void carry_caches(const Store &before, const std::unordered_set<const StoreFile *> &went,
                      const std::vector<FilePtr> &came);
    bool find_issuer(CertId id, X509 *cert, CertId *issuer) const;
    void make_crl_pool() const;

    FileList files_;
    std::vector<const StoreFile *> crl_files_;  // the files with CRLs, by name
    size_t cert_count_ = 0;
    Index by_subject_, by_issuer_;
    // Every CRL of the store, each once, in store order, and their
    // issuers' name keys: made on first use.
    mutable std::once_flag crls_once_;
    mutable ossl_ptr<STACK_OF(X509_CRL)> crl_pool_;
    mutable std::vector<uint64_t> crl_issuers_;
    const StoreFile *groups_ = nullptr;
    std::vector<SkippedFile> skipped_;
    std::string signature_;
    std::unique_ptr<TrustStore> trust_;
    std::unique_ptr<ParseCache> parsed_;
    std::unique_ptr<RecordCache> records_;
    Timeline timeline_{*this};
};

// Tells of each skipped store file once per version of it: a file is told
// again only when it changed, or is skipped for another reason.  Safe to
// use from several threads.
class SkipLog {
public:
    using Sink = std::function<void(const std::string &)>;
    explicit SkipLog(Sink sink) : sink_(std::move(sink)) {}
    // Hands "<file>: <why>" to the sink for each file |now| skips that was
    // not told in this version.
    void report(const Store &now);

private:
    std::mutex mu_;
    Sink sink_;
    std::map<std::string, std::string> told_;  // file -> stamp and reason
};

}  // namespace ostrel::sim::detail
