// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Bounds-checked cursors: every parse of outside bytes reads through a
// ReadCursor, every encoding writes through a WriteCursor, so no decoding or
// encoding function does its own offset arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "be32.h"
#include "bytes.h"
#include "text.h"

namespace ostrel::wire {

// A layout of words: a struct whose members are all uint32_t (or arrays or
// structs of them), declared in wire order.  Its size is its size on the
// wire and offsetof gives each word's offset there; in memory the words are
// in host order, on the wire big-endian.
template <typename T>
concept WordLayout = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T> &&
                     alignof(T) == alignof(uint32_t) && sizeof(T) % sizeof(uint32_t) == 0 &&
                     std::has_unique_object_representations_v<T>;

// A view of the bytes not yet read.  Each get checks that the bytes are
// there before it advances, and leaves the cursor untouched when they are
// not.
class ReadCursor {
public:
    ReadCursor(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    size_t remaining() const { return left_; }
    const uint8_t *position() const { return p_; }
    // Bytes read since |mark|, a copy of this cursor taken earlier.
    size_t read_since(const ReadCursor &mark) const { return mark.left_ - left_; }

    [[nodiscard]] bool get_u32(uint32_t *out) {
        if (left_ < 4) return false;
        *out = load_be32(p_);
        advance(4);
        return true;
    }

    // Reads the words of a layout, all of them or none.
    template <WordLayout T>
    [[nodiscard]] bool get_words(T *out) {
        if (left_ < sizeof(T)) return false;
        // Word by word into |out| itself: a copy through a block of words
        // would read them back wider than they were stored, and stall.
        auto *bytes = reinterpret_cast<unsigned char *>(out);
        for (size_t at = 0; at < sizeof(T); at += sizeof(uint32_t)) {
            const uint32_t w = load_be32(p_);
            std::memcpy(bytes + at, &w, sizeof w);
            advance(4);
        }
        return true;
    }

    // Copies the next |n| bytes to |out|.
    [[nodiscard]] bool get_bytes(void *out, size_t n) {
        if (left_ < n) return false;
        if (n != 0) copy_bytes(out, p_, n);
        advance(n);
        return true;
    }

    [[nodiscard]] bool skip(size_t n) {
        if (left_ < n) return false;
        advance(n);
        return true;
    }

    // Hands the next |n| bytes to |child|, a cursor of their own, and moves
    // past them: a part read with its own bound.
    [[nodiscard]] bool take(size_t n, ReadCursor *child) {
        if (left_ < n) return false;
        *child = ReadCursor(p_, n);
        advance(n);
        return true;
    }

    // The length of the NUL-terminated text at the cursor, its NUL
    // included, for a text that fits a field of |field_size| bytes: false
    // when no NUL lies within the first |field_size| remaining bytes.  Reads
    // nothing past them and does not move.  (memchr itself: find_nul's word
    // scan measured slower on the decoder's texts than on the encoder's.)
    [[nodiscard]] bool peek_text(size_t field_size, size_t *len) const {
        const size_t limit = left_ < field_size ? left_ : field_size;
        const void *nul = std::memchr(p_, '\0', limit);
        if (nul == nullptr) return false;
        *len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p_) + 1;
        return true;
    }

    // Whether the |field_size| bytes at |offset| past the cursor hold a
    // text that fills a field of that size: a NUL in the last byte and in
    // no other.  Reads nothing past the remaining bytes and does not move.
    [[nodiscard]] bool fills_field(size_t offset, size_t field_size) const {
        if (offset > left_ || left_ - offset < field_size) return false;
        return wire::fills_field(reinterpret_cast<const char *>(p_ + offset), field_size);
    }

private:
    void advance(size_t n) {
        p_ += n;
        left_ -= n;
    }

    const uint8_t *p_;
    size_t left_;
};

// Appends to a buffer of fixed size.  A put that does not fit writes
// nothing and sets a sticky error that every later put respects; check ok()
// once at the end.
class WriteCursor {
public:
    WriteCursor(uint8_t *data, size_t size) : begin_(data), size_(size) {}

    bool ok() const { return ok_; }
    size_t offset() const { return used_; }
    // Bytes written since offset |mark|.
    size_t written_since(size_t mark) const { return used_ - mark; }

    void put_u32(uint32_t v) {
        if (!room(4)) return;
        store_be32(begin_ + used_, v);
        used_ += 4;
    }

    // Writes the words of a layout, all of them or none.
    template <WordLayout T>
    void put_words(const T &in) {
        if (!room(sizeof(T))) return;
        // Word by word out of |in| itself: a copy into a block of words
        // would read them wider than they were stored, and stall.
        const auto *bytes = reinterpret_cast<const unsigned char *>(&in);
        for (size_t at = 0; at < sizeof(T); at += sizeof(uint32_t)) {
            uint32_t w;
            std::memcpy(&w, bytes + at, sizeof w);
            store_be32(begin_ + used_, w);
            used_ += 4;
        }
    }

    void put_bytes(const void *src, size_t n) {
        if (!room(n)) return;
        if (n != 0) copy_bytes(begin_ + used_, src, n);
        used_ += n;
    }

    // Rewrites a 32-bit word already written at |offset|.
    void patch_u32(size_t offset, uint32_t v) {
        if (offset > used_ || used_ - offset < 4) {
            ok_ = false;
            return;
        }
        store_be32(begin_ + offset, v);
    }

    // Appends the text of a field of |field_size| bytes with its NUL; the
    // field must hold a NUL.
    void put_text(const char *field, size_t field_size) {
        const size_t nul = find_nul(field, field_size);
        if (nul == field_size) {
            ok_ = false;
            return;
        }
        put_bytes(field, nul + 1);
    }

private:
    bool room(size_t n) {
        if (!ok_ || size_ - used_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }

    uint8_t *begin_;
    size_t size_;
    size_t used_ = 0;
    bool ok_ = true;
};

// Every message has an encode and, where it is read, a decode (requests.h,
// replies.h); a word layout travels as its words.
template <WordLayout T>
void encode(WriteCursor &w, const T &words) {
    w.put_words(words);
}

template <WordLayout T>
[[nodiscard]] bool decode(ReadCursor &r, T *words) {
    return r.get_words(words);
}

}  // namespace ostrel::wire
