// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Copying and zeroing blocks of bytes through the C library, never expanded
// in place.  Compilers expand a copy or fill whose size they know or can
// bound (a result block, a field of a record) into a string instruction
// that is several times slower than the library's own routine on some
// machines; the library picks the fastest way for the machine it runs on.
#pragma once

#include <cstddef>
#include <cstring>

namespace ostrel::wire {

[[gnu::noinline]] inline void copy_bytes(void *dst, const void *src, size_t n) { std::memcpy(dst, src, n); }

[[gnu::noinline]] inline void zero_bytes(void *dst, size_t n) { std::memset(dst, 0, n); }

}  // namespace ostrel::wire
