// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <ostrel_sim.hpp>

#include "fields.h"

namespace ostrel::sim::detail {

namespace {

constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxFileName = CERT_INFO_CA_FILE_SIZE - 1;  // a ca_files entry holds no longer name

// The names of the regular files directly in |dir| that the store may use,
// sorted; false when |dir| cannot be read.  Names of other things are left
// out: dot files and directories in silence, the rest with the reason in
// |*skipped| (when given).
bool list_files(const std::string &dir, std::vector<std::string> *names, std::vector<struct stat> *stats,
                std::string *error, std::vector<SkippedFile> *skipped = nullptr) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        if (error) *error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> found;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        found.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    for (const std::string &name : found) {
        struct stat st;
        if (stat((dir + "/" + name).c_str(), &st) != 0) {
            if (skipped) skipped->push_back({name, std::strerror(errno), {}});
            continue;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            if (skipped) skipped->push_back({name, "not a regular file", file_stamp(st)});
            continue;
        }
        if (name.size() > kMaxFileName) {
            if (skipped)
                skipped->push_back({name, "name longer than " + std::to_string(kMaxFileName) + " characters",
                                    file_stamp(st)});
            continue;
        }
        names->push_back(name);
        if (stats) stats->push_back(st);
    }
    return true;
}

// One file's part of a directory signature.
std::string signature_line(const std::string &name, const std::string &stamp) {
    return name + '\0' + stamp + '\n';
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string file_stamp(const struct stat &st) {
    return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
           std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
           std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

bool read_store_file(const std::string &path, Bytes *out, std::string *why, std::string *stamp) {
    out->clear();
    // Links are followed; what is checked and read is what was opened,
    // whatever the name leads to by then.  O_NONBLOCK: a FIFO or a device
    // put in place of a file never holds the reader.
    const Descriptor f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return *why = std::strerror(errno), false;
    struct stat st;
    if (fstat(f.fd, &st) != 0) return *why = std::strerror(errno), false;
    if (stamp) *stamp = file_stamp(st);
    if (!S_ISREG(st.st_mode)) return *why = "not a regular file", false;
    if (st.st_size > static_cast<off_t>(kMaxFileSize)) return *why = "larger than 1 MiB", false;
    // Room for the size found and one byte more, grown while the file
    // grows, up to one byte more than the bound: that byte tells a file
    // that grew past it.
    out->resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out->size()) {
            if (got > kMaxFileSize) break;
            out->resize(std::min(out->size() * 2, kMaxFileSize + 1));
        }
        const ssize_t n = read(f.fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return out->clear(), *why = std::strerror(errno), false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxFileSize) return out->clear(), *why = "larger than 1 MiB", false;
    out->resize(got);
    return true;
}

namespace {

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

// The certificate of a PEM block; a trusted certificate keeps the trust
// settings that follow it, read by OpenSSL's own reader.
ossl_ptr<X509> block_cert(const PemBlock &b) {
    return b.type == "TRUSTED CERTIFICATE" ? parse_der_trusted_cert(b.data.data(), b.data.size())
                                           : parse_der_cert(b.data.data(), b.data.size());
}

}  // namespace

// Reads the certificates and CRLs of store file |name| into |content|,
// |certs| and |crls|; false, with the reason, when it holds none.  Blocks
// that do not parse are left out and named in |*why| as well.
bool Store::read_pem_file(const std::string &name, const Bytes &bytes, FileContent *content, std::string *why) {
    std::vector<std::string> bad;
    size_t position = 0;
    for (const PemBlock &b : pem_blocks(bytes.data(), bytes.size())) {
        ++position;
        if (is_certificate_block(b.type)) {
            ossl_ptr<X509> cert = block_cert(b);
            if (!cert) {
                bad.push_back("block " + std::to_string(position) + " (" + b.type + ") does not parse");
                continue;
            }
            content->certs.push_back(b.data);
            certs_.push_back({name, std::move(cert)});
        } else if (b.type == "X509 CRL") {
            ossl_ptr<X509_CRL> crl = parse_der_crl(b.data.data(), b.data.size());
            if (!crl) {
                bad.push_back("block " + std::to_string(position) + " (" + b.type + ") does not parse");
                continue;
            }
            content->crls.push_back(b.data);
            crls_.push_back({name, std::move(crl)});
        }
    }
    ERR_clear_error();
    const bool used = !content->certs.empty() || !content->crls.empty();
    if (!used && bad.empty()) *why = position == 0 ? "not a PEM certificate or CRL" : "no PEM certificate or CRL";
    for (const std::string &b : bad) *why += (why->empty() ? "" : "; ") + b;
    return used;
}

std::shared_ptr<const Store> Store::load(const std::string &dir, std::string *error) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    std::shared_ptr<Store> s(new Store());
    if (!list_files(dir, &names, &stats, error, &s->skipped_)) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        Bytes bytes;
        std::string why, stamp;
        const bool read = read_store_file(dir + "/" + name, &bytes, &why, &stamp);
        // What was read, as directory_signature would have seen it: a file
        // that changed between the listing and the read differs from the
        // next listing.
        s->signature_ += signature_line(name, stamp.empty() ? file_stamp(stats[i]) : stamp);
        if (!read) {
            s->skipped_.push_back({name, why, stamp});
            continue;
        }
        FileContent content;
        if (name == kLdapGroupsFile) {
            content.groups = true;
            content.group_names = group_lines(bytes);
            s->groups_.insert(content.group_names.begin(), content.group_names.end());
            s->files_[name] = std::move(content);
            continue;
        }
        const bool used = s->read_pem_file(name, bytes, &content, &why);
        if (!why.empty()) s->skipped_.push_back({name, used ? why + "; the rest is used" : why, stamp});
        if (used) s->files_[name] = std::move(content);
    }
    std::sort(s->skipped_.begin(), s->skipped_.end(),
              [](const SkippedFile &a, const SkippedFile &b) { return a.file < b.file; });
    s->build_trust();
    return s;
}

ossl_ptr<X509_STORE> Store::new_trust() const {
    ossl_ptr<X509_STORE> trust(X509_STORE_new());
    if (trust) {
        for (const StoreCert &c : certs_) (void)X509_STORE_add_cert(trust.get(), c.cert.get());
        for (const StoreCrl &c : crls_) (void)X509_STORE_add_crl(trust.get(), c.crl.get());
    }
    ERR_clear_error();  // a certificate present twice is refused the second time, harmlessly
    return trust;
}

X509_STORE *Store::thread_trust() const {
    struct Kept {
        uint64_t id = 0;
        ossl_ptr<X509_STORE> trust;
    };
    thread_local Kept kept;
    if (kept.id != id_) {
        kept.trust = new_trust();
        kept.id = kept.trust ? id_ : 0;
    }
    return kept.trust ? kept.trust.get() : trust_.get();
}

std::shared_ptr<const Store> Store::empty() {
    std::shared_ptr<Store> s(new Store());
    s->build_trust();
    return s;
}

void Store::build_trust() {
    static std::atomic<uint64_t> loaded{0};
    id_ = ++loaded;
    trust_ = new_trust();
}

Verdict Store::verify(X509 *cert, uint32_t flags) const {
    ossl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    int err = X509_V_ERR_UNSPECIFIED;
    X509_STORE *trust = thread_trust();
    if (ctx && trust && X509_STORE_CTX_init(ctx.get(), trust, cert, nullptr) == 1) {
        unsigned long f = 0;
        if (flags & kVerifyCrlCheck) f |= X509_V_FLAG_CRL_CHECK;
        if (flags & kVerifyCrlCheckAll) f |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
        if (flags & kVerifyNoTime) f |= X509_V_FLAG_NO_CHECK_TIME;
        X509_STORE_CTX_set_flags(ctx.get(), f);
        const int rc = X509_verify_cert(ctx.get());
        err = rc == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
        if (rc != 1 && err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
    }
    ERR_clear_error();
    return {static_cast<uint32_t>(err), X509_verify_cert_error_string(err)};
}

std::vector<size_t> Store::certs_named(const X509_NAME *name) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < certs_.size(); ++i)
        if (X509_NAME_cmp(X509_get_subject_name(certs_[i].cert.get()), name) == 0) out.push_back(i);
    return out;
}

long Store::issuer_of(X509 *cert) const {
    for (size_t i = 0; i < certs_.size(); ++i)
        if (X509_check_issued(certs_[i].cert.get(), cert) == X509_V_OK) return static_cast<long>(i);
    return -1;
}

Revocation Store::revocation(X509 *cert) const {
    const X509_NAME *issuer = X509_get_issuer_name(cert);
    const std::vector<size_t> cas = certs_named(issuer);
    Revocation out{kRevokeUnknown, kMethodNone};
    for (const StoreCrl &c : crls_) {
        if (X509_NAME_cmp(X509_CRL_get_issuer(c.crl.get()), issuer) != 0) continue;
        // Only a CRL that the issuer really signed counts.
        const bool signed_by_issuer = std::any_of(cas.begin(), cas.end(), [&](size_t i) {
            EVP_PKEY *key = X509_get0_pubkey(certs_[i].cert.get());
            return key != nullptr && X509_CRL_verify(c.crl.get(), key) == 1;
        });
        if (!signed_by_issuer) continue;
        out.method = kMethodCrl;
        X509_REVOKED *entry = nullptr;
        if (X509_CRL_get0_by_cert(c.crl.get(), &entry, cert) == 1) {
            out.status = kRevokeRevoked;
            break;
        }
        out.status = kRevokeGood;
    }
    ERR_clear_error();
    return out;
}

kiv_cert_info Store::record(size_t index) const {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    X509 *cert = certs_[index].cert.get();
    r.info_word_1 = verify(cert, 0).status;
    r.info_word_2 = X509_check_ca(cert) > 0 ? 1 : 0;
    if (revocation(cert).method == kMethodCrl) {
        r.revoke_check_methods.methods[0] = kMethodCrl;
        r.revoke_check_methods.count = 1;
    }
    put_field_text(r.long_text, sizeof r.long_text, name_or_mark(X509_get_subject_name(cert)));
    put_field_text(r.short_text_1, sizeof r.short_text_1, serial_text(cert));
    put_field_text(r.short_text_2, sizeof r.short_text_2, validity_text(cert));
    put_field_text(r.mid_text_1, sizeof r.mid_text_1, name_or_mark(X509_get_issuer_name(cert)));
    put_field_text(r.mid_text_2, sizeof r.mid_text_2, certs_[index].file);

    // Position 0 is the issuer, named in the record itself; each later
    // position is the CA above the one before, up to a self-signed root.
    const Bytes issuer_der = der_of(X509_get_issuer_name(cert));
    if (!issuer_der.empty() && issuer_der.size() <= sizeof r.first_ca_name) {
        std::memcpy(r.first_ca_name, issuer_der.data(), issuer_der.size());
        r.first_ca_name_len = static_cast<uint32_t>(issuer_der.size());
    }
    uint32_t count = 1;  // ca_files[0] stays "" when the issuer is not in the store
    long at = issuer_of(cert);
    std::vector<long> seen;
    if (at >= 0) {
        count = 0;
        while (at >= 0 && count < CA_FILES_MAX && std::find(seen.begin(), seen.end(), at) == seen.end()) {
            seen.push_back(at);
            put_field_text(r.ca_files[count], sizeof r.ca_files[count], certs_[static_cast<size_t>(at)].file);
            ++count;
            X509 *ca = certs_[static_cast<size_t>(at)].cert.get();
            if (X509_check_issued(ca, ca) == X509_V_OK) break;  // the root
            at = issuer_of(ca);
        }
    }
    r.ca_count = count;
    ERR_clear_error();
    return r;
}

void SkipLog::report(const Store &now) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::string> told;
    std::vector<std::string> lines;
    for (const SkippedFile &f : now.skipped()) {
        std::string key = f.stamp + '\n' + f.why;
        const auto it = told_.find(f.file);
        if (it == told_.end() || it->second != key) lines.push_back(f.file + ": " + f.why);
        told.emplace(f.file, std::move(key));
    }
    told_ = std::move(told);
    for (const std::string &l : lines) sink_(l);
}

std::string directory_signature(const std::string &dir) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    if (!list_files(dir, &names, &stats, nullptr)) return directory_missing(dir) ? "missing" : "unreadable";
    std::string sig;
    for (size_t i = 0; i < names.size(); ++i) sig += signature_line(names[i], file_stamp(stats[i]));
    return sig;
}

bool directory_missing(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISDIR(st.st_mode);
}

}  // namespace ostrel::sim::detail
