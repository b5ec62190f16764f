// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <ostrel.h>
#include <ostrel_sim.hpp>

namespace ostrel::sim::detail {

namespace {

// A store file holds at most 1 MiB, but for one whose use is its CRLs
// alone: public CAs publish CRLs of tens of megabytes.
constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxCrlFileSize = 64 << 20;
constexpr size_t kMaxFileName = CERT_INFO_CA_FILE_SIZE - 1;  // a ca_files entry holds no longer name

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

std::vector<std::string> group_lines(const Bytes &text) {
    std::vector<std::string> out;
    std::string line;
    auto flush = [&] {
        const char *blanks = " \t\r";
        const size_t b = line.find_first_not_of(blanks);
        if (b != std::string::npos && line[b] != '#') {
            const size_t e = line.find_last_not_of(blanks);
            out.push_back(line.substr(b, e - b + 1));
        }
        line.clear();
    };
    for (uint8_t c : text) {
        if (c == '\n')
            flush();
        else
            line.push_back(static_cast<char>(c));
    }
    flush();
    return out;
}

bool is_certificate_block(const std::string &type) {
    return type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE";
}

// Whether what follows a trusted certificate is shaped as its trust
// settings: nothing, or one SEQUENCE that fills the rest.
bool trust_settings_shaped(const Bytes &b, size_t from) {
    if (from == b.size()) return true;
    if (b[from] != 0x30 || from + 2 > b.size()) return false;
    size_t p = from + 1, len = b[p++];
    if (len & 0x80) {
        const size_t n = len & 0x7F;
        if (n == 0 || n > 4 || b.size() - p < n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | b[p++];
    }
    return b.size() - p == len;
}

bool walked(const Bytes &data, bool trusted, CertFacts *facts) {
    return walk_certificate(data.data(), data.size(), !trusted, facts) &&
           (!trusted || trust_settings_shaped(data, facts->cert.len));
}

// Walks one certificate block into |*data| and |*facts|.  When the walk
// finds the bytes misshapen, OpenSSL's own parse has the last word, so a
// block is left out only when OpenSSL leaves it out too; one that OpenSSL
// reads but the walk does not follow (BER lengths, say) is kept as
// OpenSSL encodes it again.  Bytes after the certificate of a
// "CERTIFICATE" block are dropped, as OpenSSL's PEM reader passes over
// them.
bool walk_cert_block(const PemBlock &b, Bytes *data, CertFacts *facts) {
    const bool trusted = b.type == "TRUSTED CERTIFICATE";
    *data = b.data;
    if (walked(*data, trusted, facts)) return true;
    if (!trusted && walk_certificate(data->data(), data->size(), /*whole=*/false, facts) &&
        facts->cert.at == 0 && facts->cert.len < data->size()) {
        data->resize(facts->cert.len);
        if (walked(*data, trusted, facts)) return true;
        *data = b.data;
    }
    const ossl_ptr<X509> cert = trusted ? parse_der_trusted_cert(b.data.data(), b.data.size())
                                        : parse_der_cert(b.data.data(), b.data.size());
    unsigned char *der = nullptr;
    const int n = !cert ? -1 : trusted ? i2d_X509_AUX(cert.get(), &der) : i2d_X509(cert.get(), &der);
    if (n > 0) data->assign(der, der + n);
    OPENSSL_free(der);
    ERR_clear_error();
    return n > 0 && walked(*data, trusted, facts);
}

// A time as OpenSSL reads it (ASN1_TIME_to_tm), which is how its
// verification compares it; false when OpenSSL does not read it either.
bool openssl_time(const ASN1_TIME *t, int64_t *out) {
    struct tm tm;
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

// The times of a certificate whose validity the walk leaves to OpenSSL
// (a fraction of a second, an offset, no seconds), as OpenSSL reads them:
// a verification's outcome changes at them all the same.  Only such
// certificates are parsed.
void read_times_as_openssl(const Bytes &data, bool trusted, CertFacts *facts) {
    if (facts->validity_read) return;
    const ossl_ptr<X509> cert =
        trusted ? parse_der_trusted_cert(data.data(), data.size()) : parse_der_cert(data.data(), data.size());
    facts->validity_read = cert && openssl_time(X509_get0_notBefore(cert.get()), &facts->not_before) &&
                           openssl_time(X509_get0_notAfter(cert.get()), &facts->not_after);
    ERR_clear_error();
}

void read_times_as_openssl(const Bytes &data, CrlFacts *facts) {
    if (facts->this_update_read && (facts->next_update_read || !facts->next_update_given)) return;
    const ossl_ptr<X509_CRL> crl = parse_der_crl(data.data(), data.size());
    if (crl && !facts->this_update_read)
        facts->this_update_read = openssl_time(X509_CRL_get0_lastUpdate(crl.get()), &facts->this_update);
    if (crl && facts->next_update_given && !facts->next_update_read)
        facts->next_update_read = openssl_time(X509_CRL_get0_nextUpdate(crl.get()), &facts->next_update);
    ERR_clear_error();
}

void add_cert(StoreFile *f, const Bytes &data, bool trusted, const CertFacts &facts, size_t position) {
    CertBlock c;
    c.block = {static_cast<uint32_t>(f->der.size()), static_cast<uint32_t>(data.size())};
    c.facts = facts;
    c.pem_block = static_cast<uint32_t>(position);
    c.trusted = trusted;
    f->der.insert(f->der.end(), data.begin(), data.end());
    f->certs.push_back(c);
}

void add_crl(StoreFile *f, const PemBlock &b, const CrlFacts &facts) {
    f->crls.push_back({{static_cast<uint32_t>(f->der.size()), static_cast<uint32_t>(b.data.size())}, facts});
    f->der.insert(f->der.end(), b.data.begin(), b.data.end());
}

}  // namespace

FileStamp stamp_of(const struct stat &st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

std::string stamp_text(const FileStamp &s) {
    return std::to_string(s.dev) + ':' + std::to_string(s.ino) + ':' + std::to_string(s.size) + ':' +
           std::to_string(s.mtime.tv_sec) + '.' + std::to_string(s.mtime.tv_nsec) + ':' +
           std::to_string(s.ctime.tv_sec) + '.' + std::to_string(s.ctime.tv_nsec);
}

const uint8_t *StoreFile::cert_der(size_t i, size_t *len) const {
    const CertBlock &c = certs[i];
    *len = c.facts.cert.len;
    return der.data() + c.block.at + c.facts.cert.at;
}

const uint8_t *StoreFile::subject_der(size_t i, size_t *len) const {
    const CertBlock &c = certs[i];
    *len = c.facts.subject.len;
    return der.data() + c.block.at + c.facts.subject.at;
}

bool StoreFile::same_certs(const StoreFile &o) const {
    if (certs.size() != o.certs.size()) return false;
    for (size_t i = 0; i < certs.size(); ++i) {
        const Span &a = certs[i].block, &b = o.certs[i].block;
        if (a.len != b.len || std::memcmp(bytes(a), o.bytes(b), a.len) != 0) return false;
    }
    return true;
}

bool StoreFile::same_crls(const StoreFile &o) const {
    if (crls.size() != o.crls.size()) return false;
    for (size_t i = 0; i < crls.size(); ++i) {
        const Span &a = crls[i].block, &b = o.crls[i].block;
        if (a.len != b.len || std::memcmp(bytes(a), o.bytes(b), a.len) != 0) return false;
    }
    return true;
}

ossl_ptr<X509> parse_cert(const StoreFile &f, size_t i) {
    const CertBlock &c = f.certs[i];
    ossl_ptr<X509> cert = c.trusted ? parse_der_trusted_cert(f.bytes(c.block), c.block.len)
                                    : parse_der_cert(f.bytes(c.block), c.block.len);
    ERR_clear_error();
    return cert;
}

const std::vector<ossl_ptr<X509_CRL>> &StoreFile::parsed_crls() const {
    std::call_once(crls_once_, [this] {
        for (size_t i = 0; i < crls.size(); ++i) parsed_crls_.push_back(parse_crl(*this, i));
    });
    return parsed_crls_;
}

ossl_ptr<X509_CRL> parse_crl(const StoreFile &f, size_t i) {
    ossl_ptr<X509_CRL> crl = parse_der_crl(f.bytes(f.crls[i].block), f.crls[i].block.len);
    ERR_clear_error();
    return crl;
}

ossl_ptr<X509_NAME> parse_name(const uint8_t *der, size_t len) {
    if (len > LONG_MAX) return nullptr;
    const unsigned char *p = der;
    ossl_ptr<X509_NAME> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    ERR_clear_error();
    return name;
}

std::shared_ptr<StoreFile> read_file_content(const std::string &name, const Bytes &bytes, std::string *why) {
    auto f = std::make_shared<StoreFile>();
    f->name = name;
    if (name == kLdapGroupsFile) {
        f->groups = true;
        // What counts is which groups are named, not in what order.
        f->group_names = group_lines(bytes);
        std::sort(f->group_names.begin(), f->group_names.end());
        f->group_names.erase(std::unique(f->group_names.begin(), f->group_names.end()), f->group_names.end());
        return f;
    }
    std::vector<std::string> bad;
    size_t position = 0;
    bool lookup_block_seen = false;
    const bool crls_only = bytes.size() > kMaxFileSize;
    for (const FoundBlock &found : pem_blocks_each(bytes.data(), bytes.size())) {
        ++position;
        const PemBlock &b = found.block;
        if (crls_only && is_certificate_block(b.type)) {
            bad.push_back("block " + std::to_string(position) + " (" + b.type + ") is in a file larger than 1 MiB");
            lookup_block_seen = true;
            continue;
        }
        if (!found.decoded) {
            // Told, and passed over: the blocks after it are read.  The
            // lookup (PEM_read_X509) stops at it, so no later block is the
            // one the lookup reads.
            bad.push_back("block " + std::to_string(position) + " (" + b.type + ") cannot be decoded");
            lookup_block_seen = true;
            continue;
        }
        const std::string not_parsed = "block " + std::to_string(position) + " (" + b.type + ") does not parse";
        if (is_certificate_block(b.type)) {
            // The lookup (PEM_read_X509) reads the first block of these two
            // types, and fails on the file when that one does not parse.
            const bool lookup_reads = !lookup_block_seen && b.type != "TRUSTED CERTIFICATE";
            if (lookup_reads) lookup_block_seen = true;
            CertFacts facts;
            Bytes data;
            if (!walk_cert_block(b, &data, &facts)) {
                bad.push_back(not_parsed);
                continue;
            }
            if (lookup_reads) f->lookup_first = static_cast<long>(f->certs.size());
            read_times_as_openssl(data, b.type == "TRUSTED CERTIFICATE", &facts);
            add_cert(f.get(), data, b.type == "TRUSTED CERTIFICATE", facts, position);
        } else if (b.type == "X509 CRL") {
            CrlFacts facts;
            if (!walk_crl(b.data.data(), b.data.size(), &facts)) {
                bad.push_back(not_parsed);
                continue;
            }
            read_times_as_openssl(b.data, &facts);
            add_crl(f.get(), b, facts);
        }
    }
    f->der.shrink_to_fit();
    f->certs.shrink_to_fit();
    const bool used = !f->certs.empty() || !f->crls.empty();
    if (!used && crls_only) return *why = "larger than 1 MiB", nullptr;  // and no CRL in it
    if (!used && bad.empty()) *why = position == 0 ? "not a PEM certificate or CRL" : "no PEM certificate or CRL";
    for (const std::string &b : bad) *why += (why->empty() ? "" : "; ") + b;
    return used ? f : nullptr;
}

bool read_store_file(const std::string &path, Bytes *out, std::string *why, FileStamp *stamp, bool *found,
                     int *err) {
    out->clear();
    if (found) *found = false;
    if (err) *err = 0;
    const auto fail = [&](int e) {
        out->clear();
        *why = std::strerror(e);
        if (err) *err = e;
        return false;
    };
    // Links are followed; what is checked and read is what was opened,
    // whatever the name leads to by then.  O_NONBLOCK: a FIFO or a device
    // put in place of a file never holds the reader.
    const Descriptor f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return fail(errno);
    struct stat st;
    if (fstat(f.fd, &st) != 0) return fail(errno);
    if (stamp) *stamp = stamp_of(st);
    if (found) *found = true;
    if (!S_ISREG(st.st_mode)) return *why = "not a regular file", false;
    if (st.st_size > static_cast<off_t>(kMaxCrlFileSize)) return *why = "larger than 64 MiB", false;
    // Room for the size found and one byte more, grown while the file
    // grows, up to one byte more than the bound: that byte tells a file
    // that grew past it.
    out->resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out->size()) {
            if (got > kMaxCrlFileSize) break;
            out->resize(std::min(out->size() * 2, kMaxCrlFileSize + 1));
        }
        const ssize_t n = read(f.fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxCrlFileSize) return out->clear(), *why = "larger than 64 MiB", false;
    out->resize(got);
    return true;
}

int look_at(const std::string &dir, const std::string &name, Listed *out, SkippedFile *skipped) {
    if (name.empty() || name[0] == '.') return 0;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0) {
        // A name that is gone is not there; a link to nowhere is told.
        const int err = errno;
        struct stat link;
        if (lstat((dir + "/" + name).c_str(), &link) != 0) return -1;
        *skipped = {name, std::strerror(err), {}};
        return 0;
    }
    if (S_ISDIR(st.st_mode)) return 0;
    const FileStamp stamp = stamp_of(st);
    if (!S_ISREG(st.st_mode)) {
        *skipped = {name, "not a regular file", stamp_text(stamp)};
        return 0;
    }
    if (name.size() > kMaxFileName) {
        *skipped = {name, "name longer than " + std::to_string(kMaxFileName) + " characters", stamp_text(stamp)};
        return 0;
    }
    *out = {name, stamp};
    return 1;
}

bool list_files(const std::string &dir, std::vector<Listed> *names, std::vector<SkippedFile> *skipped, int *err) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *err = errno;
        return false;
    }
    std::vector<std::string> found;
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        found.emplace_back(e->d_name);
    }
    const int read_err = errno;
    closedir(d);
    if (read_err != 0) {  // a listing cut short would read as files removed
        *err = read_err;
        return false;
    }
    std::sort(found.begin(), found.end());
    for (const std::string &name : found) {
        Listed l;
        SkippedFile s;
        const int got = look_at(dir, name, &l, &s);
        if (got == 1) names->push_back(std::move(l));
        if (got == 0 && !s.file.empty() && skipped) skipped->push_back(std::move(s));
        if (got == -1 && skipped) skipped->push_back({name, std::strerror(ENOENT), {}});
    }
    return true;
}

std::string ca_file_name(const std::string &file, size_t block, bool lookup_reads) {
    if (lookup_reads) return file;
    std::string name = "." + file + "." + std::to_string(block);
    return name.size() <= kMaxFileName ? name : std::string();
}

std::string signature_line(const std::string &name, const FileStamp &stamp) {
    return name + '\0' + stamp_text(stamp) + '\n';
}

std::string directory_signature(const std::string &dir) {
    std::vector<Listed> names;
    int err = 0;
    if (!list_files(dir, &names, nullptr, &err)) return directory_missing(dir) ? "missing" : "unreadable";
    std::string sig;
    for (const Listed &l : names) sig += signature_line(l.name, l.stamp);
    return sig;
}

bool directory_missing(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISDIR(st.st_mode);
}

}  // namespace ostrel::sim::detail
