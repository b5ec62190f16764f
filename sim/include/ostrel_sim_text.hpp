// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_text.hpp - texts from outside (file names, certificate texts,
// command names, what a peer sent) as the daemon's log, the tool's tables
// and the monitor show them: one line whatever they hold, so that a name
// never forges a log line or splits a table row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::sim {

namespace text_detail {

// The length of the UTF-8 sequence that starts |s| at |at|, 0 when none
// starts there (a stray or cut byte, an overlong or surrogate form).
inline size_t utf8_length(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b = byte(at);
    const size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || at + n > s.size()) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    if (n == 3 && ((b == 0xE0 && byte(at + 1) < 0xA0) || (b == 0xED && byte(at + 1) >= 0xA0))) return 0;
    if (n == 4 && ((b == 0xF0 && byte(at + 1) < 0x90) || (b == 0xF4 && byte(at + 1) >= 0x90))) return 0;
    return n;
}

inline void put_hex(std::string *out, uint8_t b) {
    static const char digits[] = "0123456789abcdef";
    *out += "\\x";
    *out += digits[b >> 4];
    *out += digits[b & 15];
}

}  // namespace text_detail

// |s| with every control character written out: newline, tab and
// carriage return as \n, \t and \r, any other C0 or C1 control, DEL, and
// each byte that is not part of valid UTF-8 as \xHH.  Other characters,
// backslashes included, stay as they are.
inline std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[at]);
        if (b >= 0x20 && b < 0x7F) {
            out += s[at++];
            continue;
        }
        if (b == '\n' || b == '\t' || b == '\r') {
            out += b == '\n' ? "\\n" : b == '\t' ? "\\t" : "\\r";
            ++at;
            continue;
        }
        const size_t n = b >= 0x80 ? text_detail::utf8_length(s, at) : 0;
        const bool c1 = n == 2 && b == 0xC2 && static_cast<uint8_t>(s[at + 1]) < 0xA0;  // U+0080 to U+009F
        if (n == 0 || c1) {
            for (size_t i = 0; i < (c1 ? 2 : 1); ++i) text_detail::put_hex(&out, static_cast<uint8_t>(s[at + i]));
            at += c1 ? 2 : 1;
            continue;
        }
        out.append(s.substr(at, n));
        at += n;
    }
    return out;
}

}  // namespace ostrel::sim
