// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Texts into and out of the fixed fields of records, name blocks and
// replies.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <ostrel/wire/text.h>

namespace ostrel::sim::detail {

// Copies |text| into a field of |size| bytes (at least 4) and ends it
// with a NUL.  A text that does not fit is cut at a UTF-8 character
// boundary and ends with "...", so a reader sees it was cut.  Bytes after
// the NUL are left as they are.
inline constexpr char kCutMark[] = "...";
inline void put_field_text(char *field, size_t size, const std::string &text) {
    size_t n = text.size();
    const bool cut = n > size - 1;
    if (cut) {
        n = size - sizeof kCutMark;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // inside a character
    }
    std::memcpy(field, text.data(), n);
    if (cut) {
        std::memcpy(field + n, kCutMark, sizeof kCutMark - 1);
        n += sizeof kCutMark - 1;
    }
    field[n] = '\0';
}

// The text of a field: up to its first NUL, or all |size| bytes.
inline std::string field_string(const char *field, size_t size) {
    return std::string(field, wire::field_text_len(field, size));
}

}  // namespace ostrel::sim::detail
