// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The capture file that `ostrel capture` writes and `ostrel chart` reads:
// pcapng, a sequence of blocks, each with its total length at both ends.
// Our files hold one section of one interface, and every block is written
// little-endian (the section header's byte-order magic says so); a reader
// takes either byte order, as the magic tells.
//
//   block                 fixed part (offset: field)                         then
//   section header (SHB)  0 type 0x0A0D0D0A, 4 total length, 8 byte-order    options, total length
//                         magic 0x1A2B3C4D, 12 major 1, 14 minor 0,
//                         16 section length (-1: not given), 24
//   interface (IDB)       0 type 1, 4 total length, 8 link type, 10 0,       options, total length
//                         12 snap length, 16
//   enhanced packet (EPB) 0 type 6, 4 total length, 8 interface, 12 time     data padded to 4,
//                         high, 16 time low (microseconds), 20 captured      options, total length
//                         length, 24 original length, 28
//
// An option is a 16-bit code, a 16-bit length and its value padded to 4
// bytes; the list ends with code 0, length 0.  The packets' link type is
// user 0 (147): each packet is one copy from the bus hub, its copy head
// and then the frame as it crossed, or a note (bus_frame.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <ostrel/wire/cursor.h>

namespace ostrel::wire::pcapng {

inline constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceType = 1;
inline constexpr uint32_t kEnhancedPacketType = 6;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
inline constexpr uint16_t kMajor = 1;
inline constexpr uint16_t kMinor = 0;
inline constexpr uint16_t kLinkTypeUser0 = 147;

inline constexpr size_t kSectionHeaderFixed = 24;
inline constexpr size_t kInterfaceFixed = 16;
inline constexpr size_t kPacketFixed = 28;
inline constexpr size_t kTrailer = 4;  // the total length again
inline constexpr size_t kOffTotalLength = 4;
inline constexpr size_t kOffMagic = 8;
inline constexpr size_t kOffSectionLength = 16;
inline constexpr size_t kOffLinkType = 8;
inline constexpr size_t kOffSnapLength = 12;
inline constexpr size_t kOffInterfaceId = 8;
inline constexpr size_t kOffTimeHigh = 12;
inline constexpr size_t kOffCapturedLength = 20;
inline constexpr size_t kOffOriginalLength = 24;
static_assert(kOffSectionLength + 8 == kSectionHeaderFixed, "the section length closes the SHB's fixed part");
static_assert(kOffSnapLength + 4 == kInterfaceFixed, "the snap length closes the IDB's fixed part");
static_assert(kOffOriginalLength + 4 == kPacketFixed, "the original length closes the EPB's fixed part");

// Option codes.
inline constexpr uint16_t kOptEnd = 0;
inline constexpr uint16_t kOptComment = 1;         // every block
inline constexpr uint16_t kOptShbHardware = 2;
inline constexpr uint16_t kOptShbOs = 3;
inline constexpr uint16_t kOptShbUserAppl = 4;     // the tool and its version
inline constexpr uint16_t kOptIfName = 2;
inline constexpr uint16_t kOptIfDescription = 3;
inline constexpr uint16_t kOptIfTsresol = 9;       // one byte: 6, microseconds
inline constexpr uint16_t kOptEpbDropCount = 4;    // 64 bits: packets lost just before this one
inline constexpr size_t kOptionHead = 4;

constexpr size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

struct Option {
    uint16_t code;
    const void *value;
    uint16_t len;
};

// The bytes that |options| take, with the end of the list; 0 for none
// (then no end is written either).
inline size_t options_size(std::span<const Option> options) {
    if (options.empty()) return 0;
    size_t n = kOptionHead;
    for (const Option &o : options) n += kOptionHead + padded(o.len);
    return n;
}

inline size_t section_header_size(std::span<const Option> o) { return kSectionHeaderFixed + options_size(o) + kTrailer; }
inline size_t interface_size(std::span<const Option> o) { return kInterfaceFixed + options_size(o) + kTrailer; }
inline size_t packet_size(size_t data_len, std::span<const Option> o) {
    return kPacketFixed + padded(data_len) + options_size(o) + kTrailer;
}

// Appends little-endian integers to a buffer of fixed size, through a
// WriteCursor: a put that does not fit writes nothing and sets the
// cursor's sticky error.
class LeWriter {
public:
    LeWriter(uint8_t *data, size_t size) : w_(data, size) {}
    bool ok() const { return w_.ok(); }
    size_t offset() const { return w_.offset(); }

    void put_u16(uint16_t v) { put_le(v, 2); }
    void put_u32(uint32_t v) { put_le(v, 4); }
    void put_u64(uint64_t v) { put_le(v, 8); }
    void put_bytes(const void *src, size_t n) { w_.put_bytes(src, n); }
    void pad_to_4() {
        static constexpr uint8_t kZeros[3] = {};
        w_.put_bytes(kZeros, padded(offset()) - offset());
    }

private:
    void put_le(uint64_t v, size_t n) {
        uint8_t bytes[8];
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        w_.put_bytes(bytes, n);
    }
    WriteCursor w_;
};

inline void put_options(LeWriter &w, std::span<const Option> options) {
    if (options.empty()) return;
    for (const Option &o : options) {
        w.put_u16(o.code);
        w.put_u16(o.len);
        w.put_bytes(o.value, o.len);
        w.pad_to_4();
    }
    w.put_u16(kOptEnd);
    w.put_u16(0);
}

// A section header whose section length is not given.
inline void put_section_header(LeWriter &w, std::span<const Option> options) {
    const auto total = static_cast<uint32_t>(section_header_size(options));
    w.put_u32(kSectionHeaderType);
    w.put_u32(total);
    w.put_u32(kByteOrderMagic);
    w.put_u16(kMajor);
    w.put_u16(kMinor);
    w.put_u64(UINT64_MAX);
    put_options(w, options);
    w.put_u32(total);
}

inline void put_interface(LeWriter &w, uint16_t link_type, uint32_t snap_length, std::span<const Option> options) {
    const auto total = static_cast<uint32_t>(interface_size(options));
    w.put_u32(kInterfaceType);
    w.put_u32(total);
    w.put_u16(link_type);
    w.put_u16(0);
    w.put_u32(snap_length);
    put_options(w, options);
    w.put_u32(total);
}

// A packet of interface 0 at |time_us| microseconds since the epoch, all
// of |data| captured.
inline void put_packet(LeWriter &w, uint64_t time_us, const uint8_t *data, uint32_t len,
                       std::span<const Option> options) {
    const auto total = static_cast<uint32_t>(packet_size(len, options));
    w.put_u32(kEnhancedPacketType);
    w.put_u32(total);
    w.put_u32(0);
    w.put_u32(static_cast<uint32_t>(time_us >> 32));
    w.put_u32(static_cast<uint32_t>(time_us));
    w.put_u32(len);
    w.put_u32(len);
    w.put_bytes(data, len);
    w.pad_to_4();
    put_options(w, options);
    w.put_u32(total);
}

// ---- Reading ---------------------------------------------------------------

// Integers in the byte order of the section being read, from bytes that
// a cursor has bounded.
struct ByteOrder {
    bool big = false;
    uint16_t u16(const uint8_t *p) const {
        return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t u32(const uint8_t *p) const {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{p[big ? 3 - i : i]} << (8 * i);
        return v;
    }
    uint64_t u64(const uint8_t *p) const {
        const uint64_t a = u32(p), b = u32(p + 4);
        return big ? (a << 32 | b) : (b << 32 | a);
    }
};

// A ReadCursor over a block, or a part of one, that reads integers in the
// section's byte order.  Each get checks the bytes are there first and
// leaves the reader untouched when they are not.
class BlockReader {
public:
    BlockReader() : r_(nullptr, 0) {}
    BlockReader(const uint8_t *data, size_t size, ByteOrder order) : r_(data, size), order_(order) {}

    size_t remaining() const { return r_.remaining(); }
    const uint8_t *position() const { return r_.position(); }

    [[nodiscard]] bool get_u16(uint16_t *out) { return get(out, 2, &ByteOrder::u16); }
    [[nodiscard]] bool get_u32(uint32_t *out) { return get(out, 4, &ByteOrder::u32); }
    [[nodiscard]] bool get_u64(uint64_t *out) { return get(out, 8, &ByteOrder::u64); }
    [[nodiscard]] bool skip(size_t n) { return r_.skip(n); }
    // The next |n| bytes as a reader of their own (an option's value, a
    // block's body), and past them.
    [[nodiscard]] bool take(size_t n, BlockReader *child) {
        child->order_ = order_;
        return r_.take(n, &child->r_);
    }

private:
    template <typename T>
    bool get(T *out, size_t n, T (ByteOrder::*read)(const uint8_t *) const) {
        if (r_.remaining() < n) return false;
        *out = (order_.*read)(r_.position());
        return r_.skip(n);
    }

    ReadCursor r_;
    ByteOrder order_;
};

// The byte order that the section header |block| of |len| bytes declares;
// false when it is no section header of a version we read.  Its type reads
// the same in both orders.
[[nodiscard]] inline bool section_order(const uint8_t *block, size_t len, ByteOrder *order) {
    if (len < kSectionHeaderFixed + kTrailer) return false;
    for (const bool big : {false, true}) {
        BlockReader head(block, kSectionHeaderFixed, ByteOrder{big});
        uint32_t type = 0, total = 0, magic = 0;
        uint16_t major = 0;
        if (!head.get_u32(&type) || type != kSectionHeaderType || !head.get_u32(&total) || !head.get_u32(&magic) ||
            !head.get_u16(&major))
            return false;
        if (magic != kByteOrderMagic) continue;  // the other order, maybe
        if (major != kMajor) return false;
        *order = ByteOrder{big};
        return true;
    }
    return false;
}

// One enhanced packet read in place.
struct Packet {
    uint32_t interface = 0;
    uint64_t time = 0;  // in the interface's units: microseconds in our files
    const uint8_t *data = nullptr;
    uint32_t captured = 0;
    uint32_t original = 0;
    const char *comment = nullptr;  // the first comment, not NUL-terminated
    size_t comment_len = 0;
    uint64_t dropped = 0;  // epb_dropcount, 0 without it
};

// Reads the options of a packet from |body| (what follows its data, up to
// its trailer) into |p|; false when one does not fit.
[[nodiscard]] inline bool parse_packet_options(BlockReader body, Packet *p) {
    while (body.remaining() >= kOptionHead) {
        uint16_t code = 0, len = 0;
        if (!body.get_u16(&code) || !body.get_u16(&len)) return false;
        if (code == kOptEnd) break;
        BlockReader value;
        if (!body.take(padded(len), &value)) return false;
        if (code == kOptComment && p->comment == nullptr) {
            p->comment = reinterpret_cast<const char *>(value.position());
            p->comment_len = len;
        } else if (code == kOptEpbDropCount && len == 8) {
            (void)value.get_u64(&p->dropped);
        }
    }
    return true;
}

// Reads the enhanced packet |block| of |len| bytes (its total length
// already checked against |len| at both ends); false when its lengths or
// options do not fit the block.
[[nodiscard]] inline bool parse_packet(const uint8_t *block, size_t len, ByteOrder o, Packet *out) {
    if (len < kPacketFixed + kTrailer) return false;
    BlockReader whole(block, len, o), body;
    Packet p;
    uint32_t type = 0, total = 0, high = 0, low = 0;
    if (!whole.take(len - kTrailer, &body) || !body.get_u32(&type) || type != kEnhancedPacketType ||
        !body.get_u32(&total) || !body.get_u32(&p.interface) || !body.get_u32(&high) || !body.get_u32(&low) ||
        !body.get_u32(&p.captured) || !body.get_u32(&p.original))
        return false;
    p.time = uint64_t{high} << 32 | low;
    p.data = body.position();
    if (!body.skip(padded(p.captured)) || !parse_packet_options(body, &p)) return false;
    *out = p;
    return true;
}

}  // namespace ostrel::wire::pcapng
