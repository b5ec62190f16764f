// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "store.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <ostrel_sim.hpp>

#include "parse_cache.h"
#include "records.h"

namespace ostrel::sim::detail {

namespace {

bool by_name(const FilePtr &a, const FilePtr &b) { return a->name < b->name; }

// A failure that says nothing about the file, only about this moment: the
// load is tried again rather than the file taken as gone.
bool transient(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN; }

const SkippedFile *find_skipped(const std::vector<SkippedFile> &skipped, const std::string &name) {
    const auto it = std::lower_bound(skipped.begin(), skipped.end(), name,
                                     [](const SkippedFile &f, const std::string &n) { return f.file < n; });
    return it != skipped.end() && it->file == name ? &*it : nullptr;
}

}  // namespace

// What a load decided anew: the names whose file or skip entry in the
// store before no longer holds, and what they hold now.
struct LoadPatch {
    std::set<std::string> updated;
    std::vector<FilePtr> added;
    std::vector<SkippedFile> skipped;
};

namespace {

// Reads the files of one load and decides what each name holds.
class Loader {
public:
    Loader(const std::string &dir, const Reload &how, const FileList *old_files,
           const std::vector<SkippedFile> *old_skipped)
        : dir_(dir), how_(how), old_files_(old_files), old_skipped_(old_skipped) {}

    // Decides listed name |l|; false on a failure to be tried again.
    bool decide(const Listed &l, std::string *signature);
    void gone(const std::string &name) { patch.updated.insert(name); }
    void skip(SkippedFile s) {
        patch.updated.insert(s.file);
        patch.skipped.push_back(std::move(s));
    }

    LoadPatch patch;
    LoadCount count;
    LoadError error;

private:
    const FilePtr *old_file(const std::string &name) const {
        return old_files_ ? old_files_->find(name) : nullptr;
    }
    const SkippedFile *old_skip(const std::string &name) const {
        return old_skipped_ ? find_skipped(*old_skipped_, name) : nullptr;
    }

    const std::string &dir_;
    const Reload &how_;
    const FileList *old_files_;
    const std::vector<SkippedFile> *old_skipped_;
};

bool Loader::decide(const Listed &l, std::string *signature) {
    const std::string &name = l.name;
    const FilePtr *old = old_file(name);
    const SkippedFile *was_skipped = old_skip(name);
    // A file still written, or one that did not change, stays as it was.
    const bool held = how_.held.count(name) != 0;
    const bool same = how_.changed.count(name) == 0;
    if ((held && old) || (same && old && (*old)->stamp == l.stamp)) {
        if (signature) *signature += signature_line(name, (*old)->stamp);
        ++count.kept;
        return true;
    }
    if (held || (same && !old && was_skipped && was_skipped->stamp == stamp_text(l.stamp))) {
        if (signature) *signature += signature_line(name, l.stamp);
        return true;
    }
    Bytes bytes;
    std::string why;
    FileStamp stamp;
    bool found = false;
    int err = 0;
    const bool read = read_store_file(dir_ + "/" + name, &bytes, &why, &stamp, &found, &err);
    if (!read && transient(err)) {
        error = {err, dir_ + "/" + name + ": " + why};
        return false;
    }
    // What was read, as directory_signature would have seen it: a file
    // that changed between the listing and the read differs from the
    // next listing.
    if (signature) *signature += signature_line(name, found ? stamp : l.stamp);
    if (!read) {
        skip({name, why, found ? stamp_text(stamp) : std::string()});
        return true;
    }
    ++count.read;
    std::shared_ptr<StoreFile> f = read_file_content(name, bytes, &why);
    patch.updated.insert(name);
    if (!why.empty()) patch.skipped.push_back({name, f ? why + "; the rest is used" : why, stamp_text(stamp)});
    if (f) {
        f->stamp = stamp;
        patch.added.push_back(std::move(f));
    }
    return true;
}

}  // namespace

Store::Store() : trust_(std::make_unique<TrustStore>(*this)), parsed_(std::make_unique<ParseCache>()),
                 records_(std::make_unique<RecordCache>()) {}
Store::~Store() = default;

std::shared_ptr<const Store> Store::load(const std::string &dir, std::string *error) {
    return reload(dir, Reload{}, error);
}

std::shared_ptr<const Store> Store::empty() {
    std::shared_ptr<Store> s(new Store());
    s->patch_from(nullptr, LoadPatch{});
    return s;
}

namespace {

// Every name of |dir| decided: false when the directory cannot be listed
// or a file cannot be read for now.
bool rescan(const std::string &dir, const Reload &how, const FileList *old_files,
            const std::vector<SkippedFile> *old_skipped, Loader *loader, std::string *signature) {
    std::vector<Listed> names;
    std::vector<SkippedFile> skipped;
    int err = 0;
    if (!list_files(dir, &names, &skipped, &err)) {
        loader->error = {err, dir + ": " + std::strerror(err)};
        return false;
    }
    (void)how;
    // The names there are kept only to tell what a store before held that
    // has gone: a first reading has nothing to compare.
    const bool compare = old_files != nullptr || old_skipped != nullptr;
    std::unordered_set<std::string> there;
    for (const Listed &l : names) {
        if (compare) there.insert(l.name);
        if (!loader->decide(l, signature)) return false;
    }
    for (SkippedFile &s : skipped) {
        if (compare) there.insert(s.file);
        loader->skip(std::move(s));
    }
    // Whatever the store before held under a name that is no longer there.
    if (old_files)
        old_files->each([&](const FilePtr &f) {
            if (there.count(f->name) == 0) loader->gone(f->name);
            return true;
        });
    if (old_skipped)
        for (const SkippedFile &s : *old_skipped)
            if (there.count(s.file) == 0) loader->gone(s.file);
    return true;
}

// The names in |how.changed| decided, each looked at alone.
bool look_again(const std::string &dir, const Reload &how, Loader *loader) {
    for (const std::string &name : how.changed) {
        if (how.held.count(name) != 0) continue;  // keeps its version before
        Listed l;
        SkippedFile s;
        switch (look_at(dir, name, &l, &s)) {
        case 1:
            if (!loader->decide(l, nullptr)) return false;
            break;
        case 0:
            if (!s.file.empty())
                loader->skip(std::move(s));
            else
                loader->gone(name);
            break;
        default: {
            const int err = errno;
            if (transient(err)) {
                loader->error = {err, dir + "/" + name + ": " + std::strerror(err)};
                return false;
            }
            loader->gone(name);
        }
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<const Store> Store::reload(const std::string &dir, const Reload &how, std::string *error,
                                           LoadCount *count, LoadError *why) {
    const Store *before = how.before;
    Loader loader(dir, how, before ? &before->files_ : nullptr, before ? &before->skipped_ : nullptr);
    std::shared_ptr<Store> s(new Store());
    std::string *signature = how.signature ? &s->signature_ : nullptr;
    const bool ok = how.rescan || before == nullptr
                        ? rescan(dir, how, before ? &before->files_ : nullptr, before ? &before->skipped_ : nullptr,
                                 &loader, signature)
                        : look_again(dir, how, &loader);
    if (!ok) {
        if (error) *error = loader.error.text;
        if (why) *why = loader.error;
        return nullptr;
    }
    s->patch_from(before, loader.patch);
    if (count != nullptr) *count = loader.count;
    return s;
}

void Store::patch_from(const Store *before, const LoadPatch &p) {
    std::unordered_set<const StoreFile *> went;
    std::vector<FilePtr> came = p.added;
    std::sort(came.begin(), came.end(), by_name);
    if (before) {
        for (const std::string &name : p.updated)
            if (const FilePtr *f = before->files_.find(name)) went.insert(f->get());
        for (const SkippedFile &s : before->skipped_)
            if (p.updated.count(s.file) == 0) skipped_.push_back(s);
        for (const StoreFile *f : before->crl_files_)
            if (went.count(f) == 0) crl_files_.push_back(f);
    }
    files_ = FileList::patched(before ? &before->files_ : nullptr, p.updated, came);
    for (const FilePtr &f : came)
        if (!f->crls.empty()) crl_files_.push_back(f.get());
    std::sort(crl_files_.begin(), crl_files_.end(),
              [](const StoreFile *a, const StoreFile *b) { return a->name < b->name; });
    skipped_.insert(skipped_.end(), p.skipped.begin(), p.skipped.end());
    std::sort(skipped_.begin(), skipped_.end(), [](const SkippedFile &a, const SkippedFile &b) { return a.file < b.file; });
    const auto subjects = [](const StoreFile &f, std::vector<Keyed> *out) {
        for (uint32_t i = 0; i < f.certs.size(); ++i) out->push_back({f.certs[i].facts.subject_key, {&f, i}});
    };
    const auto issuers = [](const StoreFile &f, std::vector<Keyed> *out) {
        for (uint32_t i = 0; i < f.certs.size(); ++i) out->push_back({f.certs[i].facts.issuer_key, {&f, i}});
    };
    by_subject_ = patched_index(before ? &before->by_subject_ : nullptr, went, came, subjects);
    by_issuer_ = patched_index(before ? &before->by_issuer_ : nullptr, went, came, issuers);
    timeline_.patch_from(before ? &before->timeline_ : nullptr, went, came);
    if (before) carry_caches(*before, went, came);
    cert_count_ = by_subject_.size();
    const FilePtr *groups = files_.find(kLdapGroupsFile);
    groups_ = groups && (*groups)->groups ? groups->get() : nullptr;
}

// What the snapshot before parsed of the files kept stays parsed; the
// issuer found for a certificate kept stays unless a certificate of its
// issuer's name key came or went: the candidates are the same.  One taken
// among several candidates is looked for again, as the choice between
// them follows which is valid now.
void Store::carry_caches(const Store &before, const std::unordered_set<const StoreFile *> &went,
                         const std::vector<FilePtr> &came) {
    std::unordered_set<uint64_t> touched;
    const auto touch = [&](const StoreFile &f) {
        for (const CertBlock &c : f.certs) touched.insert(c.facts.subject_key);
    };
    for (const StoreFile *f : went) touch(*f);
    for (const FilePtr &f : came) touch(*f);
    const auto kept = [&](const StoreFile *f) { return f != nullptr && went.count(f) == 0; };
    parsed_->carry_from(*before.parsed_, kept, [&](CertId id, CertId issuer) {
        const uint64_t key = facts_of(id).issuer_key;
        const auto [lo, hi] = keyed_range(by_subject_, key);
        return kept(id.file) && (issuer.file == nullptr || kept(issuer.file)) && touched.count(key) == 0 &&
               hi - lo <= 1;
    });
}

const StoreFile *Store::file(const std::string &name) const {
    const FilePtr *f = files_.find(name);
    return f ? f->get() : nullptr;
}

std::vector<CertId> Store::first_certs(size_t limit) const {
    std::vector<CertId> out;
    files_.each([&](const FilePtr &f) {
        for (uint32_t i = 0; i < f->certs.size() && out.size() < limit; ++i) out.push_back({f.get(), i});
        return out.size() < limit;
    });
    return out;
}

std::vector<CertId> Store::certs_in(const std::string &name) const {
    std::vector<CertId> out;
    if (const StoreFile *f = file(name))
        for (uint32_t i = 0; i < f->certs.size(); ++i) out.push_back({f, i});
    return out;
}

bool Store::group_in_use(const std::string &name) const {
    return groups_ != nullptr && std::binary_search(groups_->group_names.begin(), groups_->group_names.end(), name);
}

kiv_cert_info Store::record(CertId id, int64_t at) const {
    return records_->get(
        id, at, [&] { return timeline_.span(id, at); }, [&] { return make_record(*this, id, at); });
}

ossl_ptr<X509> Store::cert(CertId id) const { return parsed_->cert(id); }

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

}  // namespace ostrel::sim::detail
