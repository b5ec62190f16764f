// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate store as the simulator reads it: the CA certificates and
// CRLs of the store's PEM files, the LDAP group list, and the trust store
// built from them.  A Store never changes once loaded; a changed directory
// is loaded anew.
#pragma once

#include <ostrel.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ossl.h"

namespace ostrel::sim::detail {

struct StoreCert {
    std::string file;  // the file in the store that holds it
    ossl_ptr<X509> cert;
};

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
};

class Store {
public:
    // Reads |dir|; null, with |*error| set, when it is not a readable
    // directory.  Files that hold nothing of use are skipped.
    static std::shared_ptr<const Store> load(const std::string &dir, std::string *error);
    // A store without files: what a store directory that is gone serves.
    static std::shared_ptr<const Store> empty();

    const std::vector<StoreCert> &certs() const { return certs_; }
    const std::vector<StoreCrl> &crls() const { return crls_; }
    const std::map<std::string, FileContent> &files() const { return files_; }
    bool group_in_use(const std::string &name) const { return groups_.count(name) != 0; }
    // The directory_signature of the files as they were read.
    const std::string &signature() const { return signature_; }
    // The files left out, by name.
    const std::vector<SkippedFile> &skipped() const { return skipped_; }

    // Verifies |cert| against the store's CA certificates with the
    // simulator's verification flag bits.  Each thread verifies over a
    // trust store of its own, since OpenSSL locks one trust store for each
    // lookup of an issuer.
    Verdict verify(X509 *cert, uint32_t flags) const;
    // Looks |cert| up in the CRLs that its issuer signed.
    Revocation revocation(X509 *cert) const;
    // The information record of store certificate |index|.
    kiv_cert_info record(size_t index) const;
    // Indices of the store certificates whose subject is |name|.
    std::vector<size_t> certs_named(const X509_NAME *name) const;

private:
    Store() = default;
    bool read_pem_file(const std::string &name, const Bytes &bytes, FileContent *content, std::string *why);
    // Gives the store its number and its trust store.
    void build_trust();
    // A trust store of the store's certificates and CRLs.
    ossl_ptr<X509_STORE> new_trust() const;
    // This thread's trust store for this store.
    X509_STORE *thread_trust() const;
    // The store certificate that issued |cert|, or -1.
    long issuer_of(X509 *cert) const;

    std::vector<StoreCert> certs_;
    std::vector<StoreCrl> crls_;
    std::set<std::string> groups_;
    std::map<std::string, FileContent> files_;
    std::vector<SkippedFile> skipped_;
    std::string signature_;
    ossl_ptr<X509_STORE> trust_;
    uint64_t id_ = 0;  // tells this store from every other one loaded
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
