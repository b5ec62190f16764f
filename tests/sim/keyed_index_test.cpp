// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// An index patched change after change holds what one built anew from the
// same files holds, in the same order: for changes of a few files (spliced
// in) and of many (filtered), with keys that many certificates share.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyed_index.h"

namespace ostrel::test {
namespace {

using sim::detail::FilePtr;
using sim::detail::Keyed;
using sim::detail::KeyedIndex;
using sim::detail::StoreFile;

void by_subject(const StoreFile &f, std::vector<Keyed> *out) {
    for (uint32_t i = 0; i < f.certs.size(); ++i) out->push_back({f.certs[i].facts.subject_key, {&f, i}});
}

// A file of one to three certificates whose keys are drawn from a few.
FilePtr file_named(const std::string &name, std::mt19937 *rng) {
    auto f = std::make_shared<StoreFile>();
    f->name = name;
    const size_t n = 1 + (*rng)() % 3;
    for (size_t i = 0; i < n; ++i) {
        sim::detail::CertBlock c;
        c.facts.subject_key = (*rng)() % 16;
        f->certs.push_back(c);
    }
    return f;
}

std::vector<std::pair<uint64_t, std::string>> entries_of(const KeyedIndex &index) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const Keyed &e : index) out.emplace_back(e.key, e.id.file->name + "#" + std::to_string(e.id.index));
    return out;
}

size_t index_holds(const KeyedIndex &index, const StoreFile *f) {
    return static_cast<size_t>(std::count_if(index.begin(), index.end(), [&](const Keyed &e) { return e.id.file == f; }));
}

TEST(KeyedIndex, APatchedIndexHoldsWhatOneBuiltAnewHolds) {
    std::mt19937 rng(29);
    std::vector<FilePtr> files;  // the snapshot's files, by name
    for (int i = 0; i < 300; ++i) files.push_back(file_named("f" + std::to_string(1000 + i), &rng));
    KeyedIndex index = sim::detail::patched_index(nullptr, {}, files, by_subject);
    for (const size_t changed : {1u, 1u, 2u, 3u, 5u, 64u, 65u, 200u}) {
        std::unordered_set<const StoreFile *> went;
        std::vector<FilePtr> came, held;  // |held|: the files that went, alive while the index before lives
        for (size_t k = 0; k < changed; ++k) {
            const size_t at = rng() % files.size();
            if (index_holds(index, files[at].get()) == 0) continue;  // one that came in this change
            went.insert(files[at].get());
            held.push_back(files[at]);
            switch (rng() % 3) {
            case 0:  // changed in place
                files[at] = file_named(files[at]->name, &rng);
                came.push_back(files[at]);
                break;
            case 1:  // gone
                files.erase(files.begin() + static_cast<long>(at));
                break;
            default:  // gone, and another came
                files[at] = file_named("g" + std::to_string(rng()), &rng);
                came.push_back(files[at]);
            }
        }
        std::sort(came.begin(), came.end(), [](const FilePtr &a, const FilePtr &b) { return a->name < b->name; });
        std::sort(files.begin(), files.end(), [](const FilePtr &a, const FilePtr &b) { return a->name < b->name; });
        const KeyedIndex patched = sim::detail::patched_index(&index, went, came, by_subject);
        const KeyedIndex anew = sim::detail::patched_index(nullptr, {}, files, by_subject);
        ASSERT_EQ(entries_of(patched), entries_of(anew)) << changed << " files changed";
        index = patched;
    }
}

}  // namespace
}  // namespace ostrel::test
