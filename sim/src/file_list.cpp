// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "file_list.h"

#include <algorithm>
#include <map>

namespace ostrel::sim::detail {

namespace {

// Appends |files| to |out| in chunks of at most FileList::kChunk.
void put_chunked(std::vector<std::shared_ptr<const FileList::Chunk>> *out, const FileList::Chunk &files) {
    // The last chunk takes what is left: 600 files make chunks of 256, 256 and 88. No files make
    // no chunk, so none is ever empty, and chunk_of can read back() of each.
    for (size_t at = 0; at < files.size(); at += FileList::kChunk) {
        const size_t n = std::min(FileList::kChunk, files.size() - at);
        out->push_back(std::make_shared<const FileList::Chunk>(files.begin() + static_cast<long>(at),
                                                                files.begin() + static_cast<long>(at + n)));
    }
}

}  // namespace

// Needs at least one chunk, since the size less one would wrap with none; find and patched both
// test for that first. With chunks that end at "f" and "m", "c" gives 0, and "g" and "z" both give
// 1.
size_t FileList::chunk_of(const std::string &name) const {
    const auto it = std::lower_bound(chunks_.begin(), chunks_.end(), name,
                                     [](const auto &c, const std::string &n) { return c->back()->name < n; });
    return it == chunks_.end() ? chunks_.size() - 1 : static_cast<size_t>(it - chunks_.begin());
}

const FilePtr *FileList::find(const std::string &name) const {
    if (chunks_.empty()) return nullptr;
    const Chunk &c = *chunks_[chunk_of(name)];
    const auto it = std::lower_bound(c.begin(), c.end(), name,
                                     [](const FilePtr &f, const std::string &n) { return f->name < n; });
    // Points into the shared chunk, so it holds only while some list keeps that chunk.
    return it != c.end() && (*it)->name == name ? &*it : nullptr;
}

FileList FileList::patched(const FileList *before, const std::set<std::string> &gone, const std::vector<FilePtr> &came) {
    FileList out;
    if (before == nullptr || before->chunks_.empty()) {
        put_chunked(&out.chunks_, came);
        out.size_ = came.size();
        return out;
    }
    // The chunks that lose or gain a file, and what each gains.
    std::set<size_t> hit;
    std::map<size_t, Chunk> gains;
    for (const std::string &name : gone) hit.insert(before->chunk_of(name));
    for (const FilePtr &f : came) {
        const size_t c = before->chunk_of(f->name);
        hit.insert(c);
        // Files are appended in the order of |came|, so each chunk's gains stay sorted, as the
        // merge below requires.
        gains[c].push_back(f);
    }
    for (size_t i = 0; i < before->chunks_.size(); ++i) {
        if (hit.count(i) == 0) {
            out.chunks_.push_back(before->chunks_[i]);
            out.size_ += before->chunks_[i]->size();
            continue;
        }
        Chunk kept;
        // A changed file is named in |gone| and is also in |came|: its old entry drops out here,
        // and the merge puts in the new one, so the name appears once.
        for (const FilePtr &f : *before->chunks_[i])
            if (gone.count(f->name) == 0) kept.push_back(f);
        const Chunk &gained = gains[i];
        Chunk merged;
        merged.reserve(kept.size() + gained.size());
        std::merge(kept.begin(), kept.end(), gained.begin(), gained.end(), std::back_inserter(merged),
                   [](const FilePtr &a, const FilePtr &b) { return a->name < b->name; });
        // A full chunk that gains one file becomes chunks of 256 and 1; one that lost every file
        // adds none.
        put_chunked(&out.chunks_, merged);
        out.size_ += merged.size();
    }
    return out;
}

}  // namespace ostrel::sim::detail
