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
#include <string_view>
#include <unordered_set>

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

std::string ca_file_name(const std::string &file, size_t block, bool lookup_reads) {
    if (lookup_reads) return file;
    std::string name = "." + file + "." + std::to_string(block);
    return name.size() <= kMaxFileName ? name : std::string();
}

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

namespace {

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

// What store file |name| holds, from its |bytes|: null, with the reason in
// |*why|, when it holds nothing of use.  Blocks that do not parse are left
// out and named in |*why| as well.
std::shared_ptr<StoreFile> parse_file(const std::string &name, const Bytes &bytes, std::string *why) {
    auto f = std::make_shared<StoreFile>();
    FileContent &content = f->content;
    if (name == kLdapGroupsFile) {
        content.groups = true;
        content.group_names = group_lines(bytes);
        return f;
    }
    std::vector<std::string> bad;
    size_t position = 0;
    bool lookup_block_seen = false;
    for (const PemBlock &b : pem_blocks(bytes.data(), bytes.size())) {
        ++position;
        if (is_certificate_block(b.type)) {
            // The lookup (PEM_read_X509) reads the first block of these two
            // types, and fails on the file when that one does not parse.
            const bool lookup_reads = !lookup_block_seen && b.type != "TRUSTED CERTIFICATE";
            if (lookup_reads) lookup_block_seen = true;
            ossl_ptr<X509> cert = block_cert(b);
            if (!cert) {
                bad.push_back("block " + std::to_string(position) + " (" + b.type + ") does not parse");
                continue;
            }
            if (lookup_reads) f->lookup_first = static_cast<long>(f->certs.size());
            f->cert_blocks.push_back(position);
            content.certs.push_back(b.data);
            f->cert_subjects.push_back(name_hash(X509_get_subject_name(cert.get())));
            f->certs.push_back(std::move(cert));
        } else if (b.type == "X509 CRL") {
            ossl_ptr<X509_CRL> crl = parse_der_crl(b.data.data(), b.data.size());
            if (!crl) {
                bad.push_back("block " + std::to_string(position) + " (" + b.type + ") does not parse");
                continue;
            }
            content.crls.push_back(b.data);
            f->crls.push_back(std::move(crl));
        }
    }
    ERR_clear_error();
    const bool used = !content.certs.empty() || !content.crls.empty();
    if (!used && bad.empty()) *why = position == 0 ? "not a PEM certificate or CRL" : "no PEM certificate or CRL";
    for (const std::string &b : bad) *why += (why->empty() ? "" : "; ") + b;
    return used ? f : nullptr;
}

// Whether |cert| may end a path as its trust anchor: a self-signed
// certificate, or one with trust settings of its own.
bool is_anchor(X509 *cert) { return X509_self_signed(cert, 0) == 1 || X509_trusted(cert) == 1; }

template <typename T, int (*UpRef)(T *)>
ossl_ptr<T> shared_ref(T *p) {
    return UpRef(p) == 1 ? ossl_ptr<T>(p) : nullptr;
}

// The trust store of |files|: their trust anchors (is_anchor), built in
// one pass: the objects are gathered and sorted once, where adding them
// one by one would sort the growing list again for each.  A certificate
// present twice is kept once, as an add would.  The CRLs stay out of it:
// every verification is handed all of them (crl_pool_of), so OpenSSL sees
// each CRL whatever name its issuer has.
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
            if (is_anchor(f->certs[i].get())) ok = add(f->content.certs[i], X509_OBJECT_set1_X509, f->certs[i].get());
    }
    sk_X509_OBJECT_sort(objects);
    ERR_clear_error();
    return ok ? std::move(trust) : nullptr;
}

// The CAs of |files| that are no trust anchors, each once, in file order.
ossl_ptr<STACK_OF(X509)> untrusted_of(const std::map<std::string, std::shared_ptr<const StoreFile>> &files) {
    ossl_ptr<STACK_OF(X509)> out(sk_X509_new_null());
    std::unordered_set<std::string_view> seen;
    for (const auto &[name, f] : files) {
        for (size_t i = 0; out && i < f->certs.size(); ++i) {
            X509 *cert = f->certs[i].get();
            const Bytes &der = f->content.certs[i];
            if (is_anchor(cert) ||
                !seen.emplace(reinterpret_cast<const char *>(der.data()), der.size()).second)
                continue;
            if (X509_add_cert(out.get(), cert, X509_ADD_FLAG_UP_REF) != 1) out.reset();
        }
    }
    ERR_clear_error();
    return out;
}

// Every CRL of |files|, each once, in file order.
ossl_ptr<STACK_OF(X509_CRL)> crl_pool_of(const std::map<std::string, std::shared_ptr<const StoreFile>> &files) {
    ossl_ptr<STACK_OF(X509_CRL)> out(sk_X509_CRL_new_null());
    std::unordered_set<std::string_view> seen;
    for (const auto &[name, f] : files) {
        for (size_t i = 0; out && i < f->crls.size(); ++i) {
            const Bytes &der = f->content.crls[i];
            if (!seen.emplace(reinterpret_cast<const char *>(der.data()), der.size()).second) continue;
            ossl_ptr<X509_CRL> crl = shared_ref<X509_CRL, X509_CRL_up_ref>(f->crls[i].get());
            if (!crl || sk_X509_CRL_push(out.get(), crl.get()) <= 0)
                out.reset();
            else
                (void)crl.release();
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<const Store> Store::load(const std::string &dir, std::string *error) {
    return reload(dir, Reload{}, error);
}

std::shared_ptr<const Store> Store::reload(const std::string &dir, const Reload &how, std::string *error,
                                           LoadCount *count) {
    std::vector<std::string> names;
    std::vector<struct stat> stats;
    std::shared_ptr<Store> s(new Store());
    if (!list_files(dir, &names, &stats, error, &s->skipped_)) return nullptr;
    std::map<std::string, const SkippedFile *> skipped_before;
    if (how.before != nullptr)
        for (const SkippedFile &f : how.before->skipped_) skipped_before.emplace(f.file, &f);
    LoadCount n;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        const std::string listed = file_stamp(stats[i]);
        const StoreFile *old = nullptr;
        const SkippedFile *old_skip = nullptr;
        if (how.before != nullptr) {
            const auto it = how.before->files_.find(name);
            if (it != how.before->files_.end()) old = it->second.get();
            const auto sk = skipped_before.find(name);
            if (sk != skipped_before.end()) old_skip = sk->second;
        }
        // A file still written, or one that did not change, stays as it was.
        const bool held = how.held.count(name) != 0;
        const bool same = how.changed.count(name) == 0;
        if ((held && old != nullptr) || (same && old != nullptr && old->stamp == listed)) {
            s->files_.emplace(name, how.before->files_.at(name));
            s->signature_ += signature_line(name, old->stamp);
            if (old_skip) s->skipped_.push_back(*old_skip);
            ++n.kept;
            continue;
        }
        if (held || (same && old == nullptr && old_skip != nullptr && old_skip->stamp == listed)) {
            s->signature_ += signature_line(name, listed);
            if (old_skip) s->skipped_.push_back(*old_skip);
            continue;
        }
        Bytes bytes;
        std::string why, stamp;
        const bool read = read_store_file(dir + "/" + name, &bytes, &why, &stamp);
        // What was read, as directory_signature would have seen it: a file
        // that changed between the listing and the read differs from the
        // next listing.
        s->signature_ += signature_line(name, stamp.empty() ? listed : stamp);
        if (!read) {
            s->skipped_.push_back({name, why, stamp});
            continue;
        }
        ++n.read;
        std::shared_ptr<StoreFile> f = parse_file(name, bytes, &why);
        if (!why.empty()) s->skipped_.push_back({name, f ? why + "; the rest is used" : why, stamp});
        if (!f) continue;
        f->stamp = stamp;
        s->files_.emplace(name, std::move(f));
    }
    std::sort(s->skipped_.begin(), s->skipped_.end(),
              [](const SkippedFile &a, const SkippedFile &b) { return a.file < b.file; });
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
            certs_.push_back({name, shared_ref<X509, X509_up_ref>(f->certs[i].get()),
                              ca_file_name(name, f->cert_blocks[i], f->lookup_first == static_cast<long>(i))});
        }
        for (size_t i = 0; i < f->crls.size(); ++i) {
            crls_.push_back({name, shared_ref<X509_CRL, X509_CRL_up_ref>(f->crls[i].get())});
        }
        if (f->content.groups) groups_.insert(f->content.group_names.begin(), f->content.group_names.end());
    }
    trust_ = trust_of(files_);
    untrusted_ = untrusted_of(files_);
    crl_pool_ = crl_pool_of(files_);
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

int Store::run_verification(X509 *cert, unsigned long flags, int purpose, CrlOutcome *watch) const {
    ossl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    int err = X509_V_ERR_UNSPECIFIED;
    X509_STORE *trust = trust_.get();
    if (ctx && trust && untrusted_ && crl_pool_ && X509_STORE_CTX_init(ctx.get(), trust, cert, untrusted_.get()) == 1 &&
        (purpose == 0 || X509_STORE_CTX_set_purpose(ctx.get(), purpose) == 1)) {
        X509_STORE_CTX_set0_crls(ctx.get(), crl_pool_.get());
        X509_STORE_CTX_set_flags(ctx.get(), flags);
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
    ERR_clear_error();
    return err;
}

Verdict Store::verify(X509 *cert, uint32_t flags) const {
    int err = X509_V_OK;
    for (const int purpose : openssl_purposes(flags)) {
        err = run_verification(cert, openssl_verify_flags(flags), purpose, nullptr);
        if (err != X509_V_OK) break;
    }
    return {static_cast<uint32_t>(err), X509_verify_cert_error_string(err)};
}

std::vector<size_t> Store::certs_named(const X509_NAME *name) const {
    return named(by_subject_, name, [this](size_t i) { return X509_get_subject_name(certs_[i].cert.get()); });
}

std::vector<size_t> Store::issuers() const {
    std::vector<bool> issued(certs_.size());
    for (const StoreCert &c : certs_) {
        const long at = issuer_of(c.cert.get());
        if (at >= 0) issued[static_cast<size_t>(at)] = true;
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < issued.size(); ++i)
        if (issued[i]) out.push_back(i);
    return out;
}

long Store::issuer_of(X509 *cert) const {
    for (size_t i : certs_named(X509_get_issuer_name(cert)))
        if (X509_check_issued(certs_[i].cert.get(), cert) == X509_V_OK) return static_cast<long>(i);
    return -1;
}

Revocation Store::revocation(X509 *cert) const {
    CrlOutcome outcome;
    (void)run_verification(cert, openssl_verify_flags(kRevocationFlags), 0, &outcome);
    if (!outcome.completed)
        return {kRevokeUnknown, kMethodNone, X509_verify_cert_error_string(X509_V_ERR_UNSPECIFIED)};
    // The CRL check found a usable CRL that does not list the certificate.
    if (!outcome.decided) return {kRevokeGood, kMethodCrl, {}};
    if (outcome.error == X509_V_ERR_CERT_REVOKED) return {kRevokeRevoked, kMethodCrl, {}};
    return {kRevokeUnknown, kMethodNone, X509_verify_cert_error_string(outcome.error)};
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
            // An entry names the CA's own file in the runtime store.
            const StoreCert &ca_cert = certs_[static_cast<size_t>(at)];
            put_field_text(r.ca_files[count], sizeof r.ca_files[count], ca_cert.ca_file);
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
