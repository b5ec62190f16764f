// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "changes.h"

#include <algorithm>

#include <ostrel_sim.hpp>

namespace ostrel::sim::detail {

namespace {

// Compares two store snapshots and turns their differences into notifications. changes() builds a
// ChangeFinder, whose run() merges the two file lists by name and hands a file that only the older
// one has to went() and a new or differing one to came(). These two collect certificate ids by
// kind and, for CRLs, the issuing CAs. The finder's own changes() then makes the entries from what
// was collected, so run() has to come first.
void append(std::vector<CertId> *to, const std::vector<CertId> &from) {
    to->insert(to->end(), from.begin(), from.end());
}

// What changed from |before| to |now|, found by the files of each: a file
// that the load kept is the same object in both and is passed over.
class ChangeFinder {
public:
    ChangeFinder(const Store &before, const Store &now) : before_(before), now_(now) {}

    // Walks the two sorted lists of files side by side, passing over the
    // chunks they share whole.
    void run() {
        const auto &a = before_.files().chunks(), &b = now_.files().chunks();
        Cursor x{a}, y{b};
        // Both lists must be sorted by name. With a, c before and b, c now, a is the smaller name
        // and went, then b is smaller than c and came, then the two c are compared.
        while (!x.done() || !y.done()) {
            if (x.at_shared_chunk(y)) {
                x.next_chunk(), y.next_chunk();
            } else if (!x.done() && !y.done() && x.file() == y.file()) {
                x.next(), y.next();
            } else if (y.done() || (!x.done() && x.file()->name < y.file()->name)) {
                went(*x.file()), x.next();
            } else if (x.done() || y.file()->name < x.file()->name) {
                came(nullptr, *y.file()), y.next();
            } else {
                came(x.file().get(), *y.file()), x.next(), y.next();
            }
        }
    }
    std::vector<Change> changes(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now) {
        std::vector<Change> out;
        if (!added_.empty()) out.push_back({kNotifyAdded, now, added_});
        if (!removed_.empty()) out.push_back({kNotifyRemoved, before, removed_});
        if (!changed_.empty()) out.push_back({kNotifyChanged, now, changed_});
        if (!revocation_.empty() || groups_) {
            // A CA is found twice when its CRL was replaced, once for the old file and once for
            // the new. std::unique drops only neighbours, hence the sort.
            std::sort(revocation_.begin(), revocation_.end(), [](const CertId &x, const CertId &y) {
                return x.file != y.file ? x.file->name < y.file->name : x.index < y.index;
            });
            revocation_.erase(std::unique(revocation_.begin(), revocation_.end()), revocation_.end());
            out.push_back({kNotifyRevocation, now, revocation_});
        }
        return out;
    }

private:
    // A place in a list of chunks.
    struct Cursor {
        const std::vector<std::shared_ptr<const FileList::Chunk>> &chunks;
        size_t chunk = 0, at = 0;
        bool done() const { return chunk == chunks.size(); }
        const FilePtr &file() const { return (*chunks[chunk])[at]; }
        void next() {
            if (++at == chunks[chunk]->size()) next_chunk();
        }
        void next_chunk() { ++chunk, at = 0; }
        // Both cursors must stand at the start of a chunk: a skip from the middle of one would
        // pass over files not yet compared with the other list.
        bool at_shared_chunk(const Cursor &o) const {
            return !done() && !o.done() && at == 0 && o.at == 0 && chunks[chunk] == o.chunks[o.chunk];
        }
    };

    // The CAs of |now| that issued the CRLs of file |f|.
    void crl_issuers(const StoreFile &f) {
        for (const CrlBlock &c : f.crls) {
            const ossl_ptr<X509_NAME> issuer = parse_name(f.bytes(c.block) + c.facts.issuer.at, c.facts.issuer.len);
            // A name that does not parse adds nobody. The search is in now_ even for a CRL that
            // went, since the revocation entry carries that snapshot.
            if (issuer) append(&revocation_, now_.certs_named(issuer.get()));
        }
    }
    void went(const StoreFile &old) {
        append(&removed_, before_.certs_in(old.name));
        crl_issuers(old);
        groups_ = groups_ || old.groups;
    }
    void came(const StoreFile *old, const StoreFile &file) {
        if (old == nullptr ? !file.certs.empty() : !file.same_certs(*old)) {
            // A file that had certificates and still has some is reported as changed as a whole,
            // so a certificate put into it gives no added entry.
            if (old == nullptr || old->certs.empty())
                append(&added_, now_.certs_in(file.name));
            else if (file.certs.empty())
                append(&removed_, before_.certs_in(file.name));
            else
                append(&changed_, now_.certs_in(file.name));
        }
        if (old == nullptr ? !file.crls.empty() : !file.same_crls(*old)) {
            crl_issuers(file);
            if (old) crl_issuers(*old);
        }
        const bool was_groups = old != nullptr && old->groups;
        if (file.groups != was_groups || (was_groups && file.group_names != old->group_names)) groups_ = true;
    }

    // Held by reference: both snapshots must outlive the finder.
    const Store &before_, &now_;
    std::vector<CertId> added_, removed_, changed_, revocation_;
    bool groups_ = false;
};

}  // namespace

std::vector<Change> changes(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now) {
    ChangeFinder f(*before, *now);
    f.run();
    return f.changes(before, now);
}


}  // namespace ostrel::sim::detail
