// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Ownership of malloc'd blocks inside the library: released with free on
// every path unless handed to the caller with release().
#pragma once

#include <cstdlib>
#include <memory>

namespace ostrel {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

template <typename T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// malloc of |n| bytes as an owning pointer; null on failure.
template <typename T = unsigned char>
HeapPtr<T> heap_alloc(size_t n) {
    return HeapPtr<T>(static_cast<T *>(std::malloc(n)));
}

}  // namespace ostrel
