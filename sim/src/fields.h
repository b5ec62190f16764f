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

// Copies |text| into a field of |size| bytes, cut to fit, and ends it with
// a NUL.  Bytes after the NUL are left as they are.
inline void put_field_text(char *field, size_t size, const std::string &text) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The text of a field: up to its first NUL, or all |size| bytes.
inline std::string field_string(const char *field, size_t size) {
    return std::string(field, wire::field_text_len(field, size));
}

}  // namespace ostrel::sim::detail
