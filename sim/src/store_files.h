// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Reading the store directory: which names it lists, each file's bytes
// (read once, through one descriptor, with a bound), and what a file
// holds: its PEM blocks as DER, each certificate and CRL walked (not
// parsed) for the names it is indexed by, or the LDAP group list.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "der_walk.h"
#include "ossl.h"

namespace ostrel::sim::detail {

// The identity and version of a file: device, inode, size and times.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {}, ctime = {};
    bool operator==(const FileStamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};
FileStamp stamp_of(const struct stat &st);
// The stamp as text, to tell versions of a file apart in the logs' memory.
std::string stamp_text(const FileStamp &s);

// One certificate of a file: where its block lies in the file's DER, its
// place among the file's PEM blocks (from 1), and what the walk found
// (with the times in a form the walk does not read as OpenSSL reads them:
// a fraction of a second, an offset from UTC, no seconds).
struct CertBlock {
    Span block;  // the whole PEM body (a trusted certificate with its settings)
    CertFacts facts;  // spans relative to the block
    uint32_t pem_block = 0;
    bool trusted = false;  // a "TRUSTED CERTIFICATE"
};

struct CrlBlock {
    Span block;
    CrlFacts facts;
};

// One store file as read: the DER of its certificates and CRLs, kept once,
// and what each holds.  Never changes once read, so a load keeps the files
// that did not change from the store before, and every snapshot that
// holds a file shares it.
struct StoreFile {
    std::string name;
    FileStamp stamp;
    Bytes der;  // the blocks' DER, one after the other
    std::vector<CertBlock> certs;
    std::vector<CrlBlock> crls;
    long lookup_first = -1;  // the index in |certs| of the one the CA name lookup reads, or -1
    bool groups = false;     // the LDAP group list
    std::vector<std::string> group_names;  // sorted, each once

    const uint8_t *bytes(const Span &s) const { return der.data() + s.at; }
    // A certificate's own DER (without trust settings), and its names'.
    const uint8_t *cert_der(size_t i, size_t *len) const;
    const uint8_t *subject_der(size_t i, size_t *len) const;
    // Whether the certificates (or the CRLs) of two versions are the same.
    bool same_certs(const StoreFile &o) const;
    bool same_crls(const StoreFile &o) const;
    // The CRLs as OpenSSL parses them (null for one that does not parse),
    // parsed on first use and kept with the file, for every snapshot that
    // holds it.
    const std::vector<ossl_ptr<X509_CRL>> &parsed_crls() const;

private:
    mutable std::once_flag crls_once_;
    mutable std::vector<ossl_ptr<X509_CRL>> parsed_crls_;
};

// The certificate as OpenSSL parses it, or null.
ossl_ptr<X509> parse_cert(const StoreFile &f, size_t i);
ossl_ptr<X509_CRL> parse_crl(const StoreFile &f, size_t i);
// Parses a name, or null.
ossl_ptr<X509_NAME> parse_name(const uint8_t *der, size_t len);

// A store file that is not used, and why ("larger than 1 MiB", ...).
struct SkippedFile {
    std::string file;
    std::string why;
    std::string stamp;  // the file as it was found (stamp_text), to tell a change of it; "" when not found
};

// What file |name| holds, from its |bytes|: null, with the reason in
// |*why|, when it holds nothing of use.  Each PEM block is tried on its
// own; blocks that cannot be decoded or do not parse are left out and
// named in |*why| as well, and so are the certificates of a file of more
// than 1 MiB, which only CRLs may fill ("larger than 1 MiB" when it holds
// no CRL).
std::shared_ptr<StoreFile> read_file_content(const std::string &name, const Bytes &bytes, std::string *why);

// A store file's bytes, read once through one descriptor: opened
// (following links) without blocking, checked to be a regular file of at
// most 64 MiB (what a file of CRLs may hold), then read with a bound of
// 64 MiB + 1 bytes.  False, with the
// reason in |*why|, when it cannot be used; |*err| (when given) is the
// system's error number of a failure to open or read, else 0.  |*stamp|
// (when given) tells this version of the file from others.
bool read_store_file(const std::string &path, Bytes *out, std::string *why, FileStamp *stamp = nullptr,
                     bool *found = nullptr, int *err = nullptr);

// One name of a listing: a regular file the store may use, with the stamp
// its stat found.
struct Listed {
    std::string name;
    FileStamp stamp;
};
// The names of the regular files directly in |dir| that the store may use,
// sorted; false, with the system's error number in |*err|, when |dir|
// cannot be read.  Names of other things are left out: dot files and
// directories in silence, the rest with the reason in |*skipped| (when
// given).
bool list_files(const std::string &dir, std::vector<Listed> *names, std::vector<SkippedFile> *skipped, int *err);
// Looks at one name of |dir| as list_files would: 1 when it is a file the
// store may use (|*out| set), 0 when it is to be left out (|*skipped| set
// when it is told), -1 when it is not there.
int look_at(const std::string &dir, const std::string &name, Listed *out, SkippedFile *skipped);

// The name of a CA's own file in the runtime store, where the library's CA
// name lookup reads the first certificate of a file: the store file's own
// name for the certificate that the lookup reads from it (the first
// "CERTIFICATE" or "X509 CERTIFICATE" block), else "." FILE "." BLOCK (its
// PEM block's place in the file, from 1), which no store file can be
// named, as the store leaves dot files out.  "" when that name is longer
// than a ca_files entry holds.
std::string ca_file_name(const std::string &file, size_t block, bool lookup_reads);

// A cheap fingerprint of a directory's files (names, sizes, times, inodes),
// to tell whether it must be read again.
std::string directory_signature(const std::string &dir);
// One file's part of it.
std::string signature_line(const std::string &name, const FileStamp &stamp);

// Whether nothing is at |dir|, or something that is not a directory.
bool directory_missing(const std::string &dir);

}  // namespace ostrel::sim::detail
