// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The codec's trace lines.  A call gathers its lines in a Trace and hands
// them to standard output with one write when the Trace goes out of scope,
// on every return path: the lines of one call stay together, in order, and
// cost one stdio call instead of one formatted print each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ostrel::certinfo {

class Trace {
public:
    Trace() = default;
    ~Trace() { flush(); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Appends one line made of its pieces, in order: text literals as they
    // are, 32-bit words as signed decimals.  The last piece ends the line
    // with "\n".
    template <typename... Pieces>
    void line(const Pieces &...pieces) {
        constexpr size_t most = (PieceSize<Pieces>::most + ... + 0);
        static_assert(most <= kCapacity, "a trace line fits the buffer");
        if (most > kCapacity - len_) flush();
        char *out = buf_ + len_;
        ((out = put(out, pieces)), ...);
        len_ = static_cast<size_t>(out - buf_);
    }

private:
    static constexpr size_t kCapacity = 2048;  // every line of one call, as the codec writes them
    static constexpr size_t kMaxDecimal = 11;  // "-2147483648"

    // The most characters a piece can put.
    template <typename T>
    struct PieceSize;
    template <size_t N>
    struct PieceSize<char[N]> {
        static constexpr size_t most = N - 1;
    };

    template <size_t N>
    static char *put(char *out, const char (&text)[N]) {
        std::memcpy(out, text, N - 1);
        return out + N - 1;
    }

    // The word as a signed 32-bit decimal, written from its last digit
    // back, two digits at a time.
    static char *put(char *out, uint32_t word) {
        const bool negative = (word >> 31) != 0;
        uint32_t m = negative ? 0u - word : word;
        if (negative) *out++ = '-';
        char *const end = out + decimal_digits(m);
        char *p = end;
        for (; m >= 100; m /= 100) {
            p -= 2;
            std::memcpy(p, kDigitPairs + 2 * (m % 100), 2);
        }
        if (m >= 10) std::memcpy(p - 2, kDigitPairs + 2 * m, 2);
        else p[-1] = static_cast<char>('0' + m);
        return end;
    }

    static size_t decimal_digits(uint32_t m) {
        size_t n = 1;
        for (uint32_t bound = 10; n < 10 && m >= bound; bound *= 10) ++n;
        return n;
    }

    // "00", "01", ... "99".
    static constexpr char kDigitPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";

    void flush() {
        if (len_ != 0) std::fwrite(buf_, 1, len_, stdout);
        len_ = 0;
    }

    char buf_[kCapacity];
    size_t len_ = 0;
};

template <>
struct Trace::PieceSize<uint32_t> {
    static constexpr size_t most = Trace::kMaxDecimal;
};

}  // namespace ostrel::certinfo
