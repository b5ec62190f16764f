// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Texts in fixed-size character fields, as records and name blocks hold
// them: the characters up to the first NUL, or the whole field when it
// holds none.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::wire {

// The offset of the first NUL in the |size| bytes at |p|, or |size| when
// they hold none.  Most texts are short, and a call of memchr costs more
// than they do: their first bytes are looked at here, a word at a time,
// and only what follows goes to memchr.
inline size_t find_nul(const char *p, size_t size) {
    constexpr size_t kWordScan = 32;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    size_t at = 0;
    for (; at < kWordScan && size - at >= sizeof(uint64_t); at += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        // The high bit of each byte that is zero, and of no other.
        const uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7);
        if (zero == 0) continue;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(zero) : std::countl_zero(zero);
        return at + static_cast<size_t>(bit) / 8;
    }
    const void *nul = std::memchr(p + at, '\0', size - at);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : size;
}

// Length of the NUL-terminated text in a field of |size| bytes, or |size|
// when the field holds no NUL (the text is then not terminated inside it).
inline size_t field_text_len(const char *field, size_t size) { return find_nul(field, size); }

// Whether a field of |size| bytes holds a text that fills it: a NUL in its
// last byte and in no other.
inline bool fills_field(const char *field, size_t size) {
    return size != 0 && field[size - 1] == '\0' && std::memchr(field, '\0', size - 1) == nullptr;
}

// Copies the characters of |src| (a field of |size| bytes) up to its first
// NUL, or all |size| of them, into |dst| (also |size| bytes) and fills the
// rest of |dst| with zeros.  No terminator is added behind a full field.
inline void copy_bounded_field(char *dst, const char *src, size_t size) {
    const size_t len = field_text_len(src, size);
    std::memcpy(dst, src, len);
    std::memset(dst + len, 0, size - len);
}

}  // namespace ostrel::wire
