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

    // The word as a signed 32-bit decimal.
    static char *put(char *out, uint32_t word) {
        char digits[kMaxDecimal];
        size_t n = 0;
        const bool negative = (word >> 31) != 0;
        uint32_t magnitude = negative ? 0u - word : word;
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) *out++ = '-';
        while (n != 0) *out++ = digits[--n];
        return out;
    }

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
