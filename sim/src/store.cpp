// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <ostrel_sim.hpp>

#include "fields.h"

namespace ostrel::sim::detail {

namespace {

constexpr size_t kMaxFileSize = 1 << 20;
constexpr size_t kMaxFileName = CERT_INFO_CA_FILE_SIZE - 1;  // a ca_files entry holds no longer name

// The names of the regular files directly in |dir| that the store may use,
// sorted; false when |dir| cannot be read.
bool list_files(const std::string &dir, std::vector<std::string> *names, std::vector<struct stat> *stats,
                std::string *error) {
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
        if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name.size() > kMaxFileName) continue;
        names->push_back(name);
        if (stats) stats->push_back(st);
    }
    return true;
}

bool read_file(const std::string &path, size_t size, Bytes *out) {
    if (size > kMaxFileSize) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out->size() <= kMaxFileSize;
}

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

}  // namespace

std::shared_ptr<const Store> Store::load(const std::string &dir, std::string *error) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    if (!list_files(dir, &names, &stats, error)) return nullptr;
    std::shared_ptr<Store> s(new Store());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        Bytes bytes;
        if (!read_file(dir + "/" + name, static_cast<size_t>(stats[i].st_size), &bytes)) continue;
        FileContent content;
        if (name == kLdapGroupsFile) {
            content.groups = true;
            content.group_names = group_lines(bytes);
            s->groups_.insert(content.group_names.begin(), content.group_names.end());
            s->files_[name] = std::move(content);
            continue;
        }
        for (const PemBlock &b : pem_blocks(bytes.data(), bytes.size())) {
            if (b.type == "CERTIFICATE" || b.type == "X509 CERTIFICATE" || b.type == "TRUSTED CERTIFICATE") {
                ossl_ptr<X509> cert = parse_der_cert(b.data.data(), b.data.size());
                if (!cert) continue;
                content.certs.push_back(b.data);
                s->certs_.push_back({name, std::move(cert)});
            } else if (b.type == "X509 CRL") {
                ossl_ptr<X509_CRL> crl = parse_der_crl(b.data.data(), b.data.size());
                if (!crl) continue;
                content.crls.push_back(b.data);
                s->crls_.push_back({name, std::move(crl)});
            }
        }
        if (!content.certs.empty() || !content.crls.empty()) s->files_[name] = std::move(content);
    }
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

std::string directory_signature(const std::string &dir) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    if (!list_files(dir, &names, &stats, nullptr)) return directory_missing(dir) ? "missing" : "unreadable";
    std::string sig;
    for (size_t i = 0; i < names.size(); ++i) {
        const struct stat &st = stats[i];
        sig += names[i];
        sig += '\0';
        sig += std::to_string(st.st_size) + ':' + std::to_string(st.st_ino) + ':' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
               std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
        sig += '\n';
    }
    return sig;
}

bool directory_missing(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISDIR(st.st_mode);
}

}  // namespace ostrel::sim::detail
