// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "keyed_index.h"

#include <algorithm>

namespace ostrel::sim::detail {

namespace {

// A change of at most this many files is spliced in.
constexpr size_t kFewFiles = 64;

bool keyed_before(const Keyed &a, const Keyed &b) {
    return a.key != b.key ? a.key < b.key : in_store_order(a.id, b.id);
}

}  // namespace

bool in_store_order(const CertId &a, const CertId &b) {
    return a.file != b.file ? a.file->name < b.file->name : a.index < b.index;
}

KeyedRange keyed_range(const KeyedIndex &index, uint64_t key) { return keyed_between(index, key, key); }

KeyedRange keyed_between(const KeyedIndex &index, uint64_t lo, uint64_t hi) {
    const auto from =
        std::lower_bound(index.begin(), index.end(), lo, [](const Keyed &e, uint64_t k) { return e.key < k; });
    const auto to = std::upper_bound(from, index.end(), hi, [](uint64_t k, const Keyed &e) { return k < e.key; });
    return {from, to};
}

namespace {

// The places in |before| of the entries of the files in |went|, sorted;
// false when one is not found where it should be.
bool places_of(const KeyedIndex &before, const std::unordered_set<const StoreFile *> &went, EntriesOf entries,
               std::vector<size_t> *out) {
    std::vector<Keyed> gone;
    for (const StoreFile *f : went) entries(*f, &gone);
    for (const Keyed &e : gone) {
        const auto at = std::lower_bound(before.begin(), before.end(), e, keyed_before);
        if (at == before.end() || !(at->id == e.id) || at->key != e.key) return false;
        out->push_back(static_cast<size_t>(at - before.begin()));
    }
    std::sort(out->begin(), out->end());
    return true;
}

// |before| without the entries at |cuts|, with |fresh| merged in: the
// runs between copied whole.
KeyedIndex spliced(const KeyedIndex &before, const std::vector<size_t> &cuts, const std::vector<Keyed> &fresh) {
    std::vector<size_t> puts;  // where each fresh entry goes among those before
    puts.reserve(fresh.size());
    for (const Keyed &e : fresh)
        puts.push_back(static_cast<size_t>(std::lower_bound(before.begin(), before.end(), e, keyed_before) -
                                           before.begin()));
    KeyedIndex out;
    out.reserve(before.size() - cuts.size() + fresh.size());
    const size_t n = before.size();
    size_t at = 0, ci = 0, fi = 0;
    for (;;) {
        const size_t cut = ci < cuts.size() ? cuts[ci] : n, put = fi < fresh.size() ? puts[fi] : n;
        const size_t stop = std::min(cut, put);
        out.insert(out.end(), before.begin() + static_cast<long>(at), before.begin() + static_cast<long>(stop));
        at = stop;
        if (fi < fresh.size() && put == at) {
            out.push_back(fresh[fi++]);
        } else if (ci < cuts.size() && cut == at) {
            ++at;
            ++ci;
        } else {
            return out;
        }
    }
}

}  // namespace

// A change of a few files finds their entries by key and copies the runs
// between; a change of many filters every entry.
KeyedIndex patched_index(const KeyedIndex *before, const std::unordered_set<const StoreFile *> &went,
                         const std::vector<FilePtr> &came, EntriesOf entries) {
    std::vector<Keyed> fresh;
    for (const FilePtr &f : came) entries(*f, &fresh);
    // Made in store order, as |came| is by name: sorted by key alone, they
    // keep it within a key, which spares comparing names.
    std::stable_sort(fresh.begin(), fresh.end(), [](const Keyed &a, const Keyed &b) { return a.key < b.key; });
    static const KeyedIndex kNone;
    std::vector<size_t> cuts;
    if (went.size() <= kFewFiles && places_of(before ? *before : kNone, went, entries, &cuts))
        return spliced(before ? *before : kNone, cuts, fresh);
    KeyedIndex out;
    out.reserve((before ? before->size() : 0) + fresh.size());
    auto it = fresh.begin();
    if (before)
        for (const Keyed &e : *before) {
            if (went.count(e.id.file) != 0) continue;
            for (; it != fresh.end() && keyed_before(*it, e); ++it) out.push_back(*it);
            out.push_back(e);
        }
    out.insert(out.end(), it, fresh.end());
    return out;
}

}  // namespace ostrel::sim::detail
