// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The files of a snapshot, sorted by name, in chunks that the snapshots
// share: the next snapshot copies only the chunks that hold a file that
// changed.  So a change touches neither the reference counts nor the
// pages of the files it kept (a forked worker shares those pages with its
// parent as long as neither writes them), and a change of one file costs
// one chunk, not the whole list.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store_files.h"

namespace ostrel::sim::detail {

using FilePtr = std::shared_ptr<const StoreFile>;

class FileList {
public:
    // The most files a chunk holds; a chunk that grows past it is split.
    static constexpr size_t kChunk = 256;
    using Chunk = std::vector<FilePtr>;

    // |before| (null: an empty list) without the files named in |gone|,
    // with |came| (sorted by name, each named in |gone| when |before| held
    // that name) put in.
    static FileList patched(const FileList *before, const std::set<std::string> &gone, const std::vector<FilePtr> &came);

    size_t size() const { return size_; }
    // The file named |name|, or null.
    const FilePtr *find(const std::string &name) const;
    const std::vector<std::shared_ptr<const Chunk>> &chunks() const { return chunks_; }
    // Calls |f| with each file, in name order, until it returns false.
    template <typename F>
    void each(F f) const {
        for (const auto &c : chunks_)
            for (const FilePtr &p : *c)
                if (!f(p)) return;
    }

private:
    // The chunk that holds |name|, or would: the first whose last name is
    // not before it, else the last.
    size_t chunk_of(const std::string &name) const;

    std::vector<std::shared_ptr<const Chunk>> chunks_;
    size_t size_ = 0;
};

}  // namespace ostrel::sim::detail
