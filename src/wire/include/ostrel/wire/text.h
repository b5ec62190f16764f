// Texts in fixed-size character fields, as records and name blocks hold
// them: the characters up to the first NUL, or the whole field when it
// holds none.
#pragma once

#include <cstddef>
#include <cstring>

namespace ostrel::wire {

// Length of the NUL-terminated text in a field of |size| bytes, or |size|
// when the field holds no NUL (the text is then not terminated inside it).
inline size_t field_text_len(const char *field, size_t size) {
    const void *nul = std::memchr(field, '\0', size);
    return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : size;
}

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
