// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The indices of a snapshot: its certificates under a 64-bit key (the key
// of a name, or a time), sorted by key and, within one key, in store
// order.  The next snapshot's index is the one before without the files
// that went and with the entries of those that came merged in, so that a
// change costs what changed and one copy of the index, never a sort of it.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "file_list.h"

namespace ostrel::sim::detail {

// One certificate of a snapshot: the file that holds it and its place
// among that file's certificates.  Valid while a snapshot that holds the
// file lives.
struct CertId {
    const StoreFile *file = nullptr;
    uint32_t index = 0;
    bool operator==(const CertId &) const = default;
};
struct CertIdHash {
    size_t operator()(const CertId &c) const {
        return std::hash<const void *>()(c.file) * 31 + c.index;
    }
};
// Store order: by file name, then by place in the file.
bool in_store_order(const CertId &a, const CertId &b);
// What the walk of certificate |id| found.
inline const CertFacts &facts_of(const CertId &id) { return id.file->certs[id.index].facts; }

// One certificate under one key.
struct Keyed {
    uint64_t key;
    CertId id;
};
using KeyedIndex = std::vector<Keyed>;
using KeyedRange = std::pair<KeyedIndex::const_iterator, KeyedIndex::const_iterator>;

// The entries under |key|, and those whose key lies in [lo, hi].
KeyedRange keyed_range(const KeyedIndex &index, uint64_t key);
KeyedRange keyed_between(const KeyedIndex &index, uint64_t lo, uint64_t hi);

// The entries an index holds for the certificates of one file.
using EntriesOf = void (*)(const StoreFile &file, std::vector<Keyed> *out);
// |before| (null: none) without the entries of the files in |went|, with
// those of |came| (sorted by name, as a FileList is) merged in.
KeyedIndex patched_index(const KeyedIndex *before, const std::unordered_set<const StoreFile *> &went,
                         const std::vector<FilePtr> &came, EntriesOf entries);

}  // namespace ostrel::sim::detail
