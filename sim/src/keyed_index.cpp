// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "keyed_index.h"

#include <algorithm>

namespace ostrel::sim::detail {

namespace {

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

KeyedIndex patched_index(const KeyedIndex *before, const std::unordered_set<const StoreFile *> &went,
                         const std::vector<FilePtr> &came, EntriesOf entries) {
    std::vector<Keyed> fresh;
    for (const FilePtr &f : came) entries(*f, &fresh);
    std::sort(fresh.begin(), fresh.end(), keyed_before);
    KeyedIndex out;
    out.reserve((before ? before->size() : 0) + fresh.size());
    auto it = fresh.begin();
    if (before)
        for (const Keyed &e : *before) {
            if (!went.empty() && went.count(e.id.file) != 0) continue;
            for (; it != fresh.end() && keyed_before(*it, e); ++it) out.push_back(*it);
            out.push_back(e);
        }
    out.insert(out.end(), it, fresh.end());
    return out;
}

}  // namespace ostrel::sim::detail
