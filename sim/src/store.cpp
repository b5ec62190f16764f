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
#include <string_view>
#include <unordered_set>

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

bool FileStamp::operator==(const FileStamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           mode == o.mode && uid == o.uid && gid == o.gid;
}

namespace {

FileStamp stamp_of(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_mode, st.st_uid, st.st_gid};
}

// The hash that OpenSSL's lookup by subject uses (X509_NAME_hash_ex): equal
// names hash alike, and names that hash alike are compared in full.
unsigned long name_hash(const X509_NAME *name) {
    int ok = 0;
    const unsigned long h = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    ERR_clear_error();
    return ok ? h : 0;
}

// The indices under |hash| whose name is |name|, in index order.
template <typename NameOf>
std::vector<size_t> named(const std::unordered_multimap<unsigned long, size_t> &index, const X509_NAME *name,
                          NameOf name_of) {
    std::vector<size_t> out;
    const auto [b, e] = index.equal_range(name_hash(name));
    for (auto it = b; it != e; ++it)
        if (X509_NAME_cmp(name_of(it->second), name) == 0) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
}

// What file |name| holds, from its |bytes|.
std::shared_ptr<StoreFile> parse_file(const std::string &name, const Bytes &bytes) {
    auto f = std::make_shared<StoreFile>();
    FileContent &content = f->content;
    if (name == kLdapGroupsFile) {
        content.groups = true;
        content.group_names = group_lines(bytes);
        return f;
    }
    for (const PemBlock &b : pem_blocks(bytes.data(), bytes.size())) {
        if (b.type == "CERTIFICATE" || b.type == "X509 CERTIFICATE" || b.type == "TRUSTED CERTIFICATE") {
            ossl_ptr<X509> cert = parse_der_cert(b.data.data(), b.data.size());
            if (!cert) continue;
            content.certs.push_back(b.data);
            f->cert_subjects.push_back(name_hash(X509_get_subject_name(cert.get())));
            f->certs.push_back(std::move(cert));
        } else if (b.type == "X509 CRL") {
            ossl_ptr<X509_CRL> crl = parse_der_crl(b.data.data(), b.data.size());
            if (!crl) continue;
            content.crls.push_back(b.data);
            f->crl_issuers.push_back(name_hash(X509_CRL_get_issuer(crl.get())));
            f->crls.push_back(std::move(crl));
        }
    }
    if (content.certs.empty() && content.crls.empty()) return nullptr;
    return f;
}

template <typename T, int (*UpRef)(T *)>
ossl_ptr<T> shared_ref(T *p) {
    return UpRef(p) == 1 ? ossl_ptr<T>(p) : nullptr;
}

// A trust store of |certs| and |crls|, built in one pass: the objects are
// gathered and sorted once, where adding them one by one would sort the
// growing list again for each.  A certificate or CRL present twice is kept
// once, as an add would.
ossl_ptr<X509_STORE> trust_of(const std::map<std::string, std::shared_ptr<const StoreFile>> &files) {
    ossl_ptr<X509_STORE> trust(X509_STORE_new());
    if (!trust) return trust;
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(trust.get());
    std::unordered_set<std::string_view> seen;
    auto add = [&](const Bytes &der, auto set, auto *p) {
        if (!seen.emplace(reinterpret_cast<const char *>(der.data()), der.size()).second) return true;
        X509_OBJECT *o = X509_OBJECT_new();
        if (o == nullptr || set(o, p) != 1 || sk_X509_OBJECT_push(objects, o) <= 0) {
            X509_OBJECT_free(o);
            return false;
        }
        return true;
    };
    bool ok = true;
    for (const auto &[name, f] : files) {
        for (size_t i = 0; ok && i < f->certs.size(); ++i)
            ok = add(f->content.certs[i], X509_OBJECT_set1_X509, f->certs[i].get());
        for (size_t i = 0; ok && i < f->crls.size(); ++i)
            ok = add(f->content.crls[i], X509_OBJECT_set1_X509_CRL, f->crls[i].get());
    }
    sk_X509_OBJECT_sort(objects);
    ERR_clear_error();
    return ok ? std::move(trust) : nullptr;
}

}  // namespace

std::shared_ptr<const Store> Store::load(const std::string &dir, std::string *error) {
    return reload(dir, Reload{}, error);
}

std::shared_ptr<const Store> Store::reload(const std::string &dir, const Reload &how, std::string *error,
                                           LoadCount *count) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    if (!list_files(dir, &names, &stats, error)) return nullptr;
    std::shared_ptr<Store> s(new Store());
    LoadCount n;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        const FileStamp stamp = stamp_of(stats[i]);
        const std::shared_ptr<const StoreFile> *old = nullptr;
        if (how.before != nullptr) {
            const auto it = how.before->files_.find(name);
            if (it != how.before->files_.end()) old = &it->second;
        }
        if (how.held.count(name) != 0 || (old != nullptr && (*old)->stamp == stamp && how.changed.count(name) == 0)) {
            if (old != nullptr) s->files_.emplace(name, *old), ++n.kept;
            continue;
        }
        Bytes bytes;
        if (!read_file(dir + "/" + name, static_cast<size_t>(stats[i].st_size), &bytes)) continue;
        ++n.read;
        std::shared_ptr<StoreFile> f = parse_file(name, bytes);
        if (!f) continue;
        f->stamp = stamp;
        s->files_.emplace(name, std::move(f));
    }
    s->assemble();
    if (count != nullptr) *count = n;
    return s;
}

std::shared_ptr<const Store> Store::empty() {
    std::shared_ptr<Store> s(new Store());
    s->assemble();
    return s;
}

void Store::assemble() {
    for (const auto &[name, f] : files_) {
        file_certs_[name] = {certs_.size(), f->certs.size()};
        for (size_t i = 0; i < f->certs.size(); ++i) {
            by_subject_.emplace(f->cert_subjects[i], certs_.size());
            certs_.push_back({name, shared_ref<X509, X509_up_ref>(f->certs[i].get())});
        }
        for (size_t i = 0; i < f->crls.size(); ++i) {
            by_crl_issuer_.emplace(f->crl_issuers[i], crls_.size());
            crls_.push_back({name, shared_ref<X509_CRL, X509_CRL_up_ref>(f->crls[i].get())});
        }
        if (f->content.groups) groups_.insert(f->content.group_names.begin(), f->content.group_names.end());
    }
    trust_ = trust_of(files_);
    record_once_.reset(new std::once_flag[certs_.size()]);
    records_.reset(new std::unique_ptr<kiv_cert_info>[certs_.size()]);
}

std::vector<size_t> Store::certs_in(const std::string &name) const {
    std::vector<size_t> out;
    const auto it = file_certs_.find(name);
    if (it == file_certs_.end()) return out;
    for (size_t i = 0; i < it->second.second; ++i) out.push_back(it->second.first + i);
    return out;
}

Verdict Store::verify(X509 *cert, uint32_t flags) const {
    ossl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    int err = X509_V_ERR_UNSPECIFIED;
    X509_STORE *trust = trust_.get();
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
    return named(by_subject_, name, [this](size_t i) { return X509_get_subject_name(certs_[i].cert.get()); });
}

std::vector<size_t> Store::crls_named(const X509_NAME *name) const {
    return named(by_crl_issuer_, name, [this](size_t i) { return X509_CRL_get_issuer(crls_[i].crl.get()); });
}

long Store::issuer_of(X509 *cert) const {
    for (size_t i : certs_named(X509_get_issuer_name(cert)))
        if (X509_check_issued(certs_[i].cert.get(), cert) == X509_V_OK) return static_cast<long>(i);
    return -1;
}

Revocation Store::revocation(X509 *cert) const {
    const X509_NAME *issuer = X509_get_issuer_name(cert);
    const std::vector<size_t> cas = certs_named(issuer);
    Revocation out{kRevokeUnknown, kMethodNone};
    for (size_t k : crls_named(issuer)) {
        const StoreCrl &c = crls_[k];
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

const kiv_cert_info &Store::record(size_t index) const {
    std::call_once(record_once_[index], [&] { records_[index] = std::make_unique<kiv_cert_info>(make_record(index)); });
    return *records_[index];
}

kiv_cert_info Store::make_record(size_t index) const {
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
