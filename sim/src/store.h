// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate store as the simulator reads it: the CA certificates and
// CRLs of the store's PEM files, the LDAP group list, and the trust store
// built from them.  A Store never changes once loaded: it is a snapshot,
// shared by every thread that answers from it.  A changed directory is
// loaded anew, reading only the files that changed.
#pragma once

#include <ostrel.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ossl.h"

namespace ostrel::sim::detail {

struct StoreCert {
    std::string file;  // the file in the store that holds it
    ossl_ptr<X509> cert;
    // Its name in the runtime store (ca_file_name), "" when it has none.
    std::string ca_file;
};

// The name of a CA's own file in the runtime store, where the library's CA
// name lookup reads the first certificate of a file: the store file's own
// name for the certificate that the lookup reads from it (the first
// "CERTIFICATE" or "X509 CERTIFICATE" block), else "." FILE "." BLOCK (its
// PEM block's place in the file, from 1), which no store file can be
// named, as the store leaves dot files out.  "" when that name is longer
// than a ca_files entry holds.
std::string ca_file_name(const std::string &file, size_t block, bool lookup_reads);

struct StoreCrl {
    std::string file;
    ossl_ptr<X509_CRL> crl;
};

// What one file contributed, for telling changes apart.
struct FileContent {
    std::vector<Bytes> certs;  // DER, in file order
    std::vector<Bytes> crls;
    bool groups = false;       // the LDAP group list
    std::vector<std::string> group_names;
};

// A store file that is not used, and why ("larger than 1 MiB", ...).
struct SkippedFile {
    std::string file;
    std::string why;
    std::string stamp;  // the file as it was found (file_stamp), to tell a change of it
};

// One store file as read: its content, parsed, with the name hashes of its
// certificates (subjects) and CRLs (issuers), and the stamp (file_stamp) of
// what was read.  Never changes once read, so a load keeps the files that
// did not change from the store before.
struct StoreFile {
    std::string stamp;
    FileContent content;
    std::vector<ossl_ptr<X509>> certs;  // as content.certs
    std::vector<unsigned long> cert_subjects;
    std::vector<size_t> cert_blocks;  // each certificate's PEM block, from 1
    long lookup_first = -1;  // the index in |certs| of the one the CA name lookup reads, or -1
    std::vector<ossl_ptr<X509_CRL>> crls;  // as content.crls
};

// How a load went: the files it read, and those it kept.
struct LoadCount {
    size_t read = 0;
    size_t kept = 0;
};

// What a load reads again.  A file named in |changed|, or whose stamp
// differs, is read; a file named in |held| (still being written) keeps its
// version in the store before, or stays out when it had none.
struct Reload {
    const class Store *before = nullptr;
    std::set<std::string> changed;
    std::set<std::string> held;
};

// The outcome of a verification: 0 or an OpenSSL verification code, and
// its text.
struct Verdict {
    uint32_t status;
    std::string text;
};

// The outcome of a revocation check.
struct Revocation {
    uint32_t status;  // kRevokeGood, kRevokeRevoked, kRevokeUnknown
    uint32_t method;  // kMethodNone, kMethodCrl
    std::string why;  // for kRevokeUnknown: OpenSSL's words ("CRL has expired")
};

// The OpenSSL verification flags (X509_V_FLAG_*) of the simulator's flag
// bits; other bits are ignored.
unsigned long openssl_verify_flags(uint32_t flags);
// The purposes (X509_PURPOSE_*) that the simulator's flag bits ask for, in
// the order they are checked; {0} when they ask for none.
std::vector<int> openssl_purposes(uint32_t flags);

struct CrlOutcome;

class Store {
public:
    // Reads |dir|; null, with |*error| set, when it is not a readable
    // directory.  Files that hold nothing of use are skipped.
    static std::shared_ptr<const Store> load(const std::string &dir, std::string *error);
    // Reads |dir| again, each unchanged file taken from |how.before|.
    static std::shared_ptr<const Store> reload(const std::string &dir, const Reload &how, std::string *error,
                                               LoadCount *count = nullptr);
    // A store without files: what a store directory that is gone serves.
    static std::shared_ptr<const Store> empty();

    const std::vector<StoreCert> &certs() const { return certs_; }
    const std::vector<StoreCrl> &crls() const { return crls_; }
    const std::map<std::string, std::shared_ptr<const StoreFile>> &files() const { return files_; }
    // Indices of the certificates that file |name| holds.
    std::vector<size_t> certs_in(const std::string &name) const;
    bool group_in_use(const std::string &name) const { return groups_.count(name) != 0; }
    // The directory_signature of the files as they were read.
    const std::string &signature() const { return signature_; }
    // The files left out, by name.
    const std::vector<SkippedFile> &skipped() const { return skipped_; }

    // Verifies |cert| against the store's CA certificates with the
    // simulator's verification flag bits.
    Verdict verify(X509 *cert, uint32_t flags) const;
    // The outcome of |cert|'s own CRL check as OpenSSL decides it in a
    // verification with kRevocationFlags, whatever else that verification
    // finds wrong with the path.
    Revocation revocation(X509 *cert) const;
    // The information record of store certificate |index|, made on first
    // use, once for this store.
    const kiv_cert_info &record(size_t index) const;
    // Indices of the store certificates whose subject is |name|.
    std::vector<size_t> certs_named(const X509_NAME *name) const;
    // Indices of the certificates that issued one of the store's (a
    // self-signed one included): the CAs that records name in ca_files.
    std::vector<size_t> issuers() const;

private:
    Store() = default;
    // X509_verify_cert over the trust store with OpenSSL flags |flags| and
    // the purpose |purpose| (X509_PURPOSE_*, 0 for none): 0 or the first
    // error.  With |watch|, every error is passed over and the
    // certificate's CRL check is watched instead.
    int run_verification(X509 *cert, unsigned long flags, int purpose, CrlOutcome *watch) const;
    // Gathers the certificates, CRLs and groups of |files_| and builds the
    // trust store and the indices over them.
    void assemble();
    // The store certificate that issued |cert|, or -1.
    long issuer_of(X509 *cert) const;
    kiv_cert_info make_record(size_t index) const;

    std::map<std::string, std::shared_ptr<const StoreFile>> files_;
    std::vector<StoreCert> certs_;  // by file name, then in file order
    std::vector<StoreCrl> crls_;
    std::map<std::string, std::pair<size_t, size_t>> file_certs_;  // first index, count
    std::unordered_multimap<unsigned long, size_t> by_subject_;      // certificate subjects
    std::set<std::string> groups_;
    std::vector<SkippedFile> skipped_;
    std::string signature_;
    ossl_ptr<X509_STORE> trust_;
    // What every verification is also handed, as openssl verify is with
    // -untrusted and -CRLfile: the CAs that are no trust anchors, through
    // which a path may pass and among which OpenSSL looks for the issuer
    // of an indirect CRL, and every CRL, which it searches whatever their
    // issuer's name.
    ossl_ptr<STACK_OF(X509)> untrusted_;
    ossl_ptr<STACK_OF(X509_CRL)> crl_pool_;
    // The records, each made once, on first use.
    mutable std::unique_ptr<std::once_flag[]> record_once_;
    mutable std::unique_ptr<std::unique_ptr<kiv_cert_info>[]> records_;
};

// A store file's bytes, read once through one descriptor: opened
// (following links) without blocking, checked to be a regular file of at
// most 1 MiB, then read with a bound of 1 MiB + 1 bytes.  False, with the
// reason in |*why|, when it cannot be used.  |*stamp| (when given) tells
// this version of the file from others.
bool read_store_file(const std::string &path, Bytes *out, std::string *why, std::string *stamp = nullptr);
// The identity and version of a file: device, inode, size and times.
std::string file_stamp(const struct stat &st);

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

// A cheap fingerprint of a directory's files (names, sizes, times, inodes),
// to tell whether it must be read again.
std::string directory_signature(const std::string &dir);

// Whether nothing is at |dir|, or something that is not a directory.
bool directory_missing(const std::string &dir);

}  // namespace ostrel::sim::detail
