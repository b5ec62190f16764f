// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The edge-case stores, made by the generator (support/pki.h): each a set
// of store files, the certificates to verify against it, the flag sets to
// try, and the verdicts that show the case reaches what it is made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::test {

struct EdgeLeaf {
    std::string name;
    std::string pem;
};

// OpenSSL's verdict on a leaf with some flags, pinned so that a case that
// stops testing what it names fails.
struct Pinned {
    std::string leaf;
    uint32_t bits;
    int status;
};

struct EdgeStore {
    std::string name{};
    std::vector<std::pair<std::string, std::string>> files{};  // store file name and content
    std::vector<EdgeLeaf> leaves{};
    std::vector<uint32_t> flag_sets{};
    std::vector<Pinned> pinned{};
};

// Every edge-case store, made anew (keys and all) on each call; the large
// CRL has |large_crl_entries| entries.
std::vector<EdgeStore> edge_stores(size_t large_crl_entries);

}  // namespace ostrel::test
