// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus frame's exact bytes, and the frames its reader refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bus_frame.h"

namespace mts_bus {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the header as given and appends the payload without comparing the two, so a test can
// build a frame whose payload_len does not match the bytes that follow.
Bytes frame_bytes(const Header &h, const Bytes &payload = {}) {
    Bytes out(kHeaderSize);
    write_header(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The length goes into the header only; the caller must pass frame_bytes a payload of the same
// size for the frame to be valid.
Header send_header(uint32_t len) {
    Header h;
    h.kind = Kind::send;
    h.flags = kFlagPayload;
    h.opcode = 0x20F6;
    h.token = 0x01020304;
    // The two ends of the address differ, so an address written in reverse order would show in the
    // expected bytes.
    const uint8_t addr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0x07};
    std::memcpy(h.addr, addr, 8);
    h.payload_len = len;
    h.value = 0xA0B0C0D0;
    return h;
}

TEST(BusFrame, HeaderBytesAreBigEndianWordsAndTheAddress) {
    const Bytes got = frame_bytes(send_header(3), {'a', 'b', 'c'});
    // The order is kind, flags, opcode and token, then the eight address bytes as they stand, then
    // payload length and value. Each number fills four bytes with the high byte first, so 0x20F6
    // becomes 00 00 20 F6.
    const Bytes want = {0, 0, 0, 4,    0, 0, 0, 2,    0, 0, 0x20, 0xF6, 1, 2, 3, 4,
                        0xFE, 0, 0, 0, 0, 0, 0, 7,    0, 0, 0, 3,    0xA0, 0xB0, 0xC0, 0xD0,
                        'a', 'b', 'c'};
    EXPECT_EQ(got, want);
    Frame f;
    ASSERT_TRUE(parse_frame(got.data(), got.size(), &f));
    EXPECT_EQ(f.h.kind, Kind::send);
    EXPECT_EQ(f.h.opcode, 0x20F6u);
    EXPECT_EQ(f.h.token, 0x01020304u);
    EXPECT_EQ(f.h.addr[7], 7);
    EXPECT_EQ(f.h.value, 0xA0B0C0D0u);
    ASSERT_EQ(f.h.payload_len, 3u);
    // The parsed payload is a pointer into the buffer that was read, not a copy, so that buffer
    // must outlive the Frame.
    EXPECT_EQ(f.payload, got.data() + kHeaderSize);
}

TEST(BusFrame, ARefusingGreetingAndALostCountRideInTheValueWord) {
    const Bytes refusal = frame_bytes(header(Kind::ack, 0, 0, EUSERS));
    const Bytes want_refusal = {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 87};
    static_assert(EUSERS == 87, "the refusal's errno as Linux numbers it");
    EXPECT_EQ(refusal, want_refusal);
    // Opcode 8455 is 0x2107, and the four bytes of the value all differ, so a swapped byte in
    // either word would show.
    Header note = header(Kind::deliver, 8455, 0, 0x00010203);
    // Both must be set for a payload: a length without the flag is refused, as the malformed cases
    // below check.
    note.flags = kFlagPayload;
    note.payload_len = 1;
    const Bytes got = frame_bytes(note, {'n'});
    const Bytes want = {0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0x21, 0x07, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 'n'};
    EXPECT_EQ(got, want);
    Frame f;
    ASSERT_TRUE(parse_frame(got.data(), got.size(), &f));
    EXPECT_EQ(f.h.value, 0x00010203u);
}

TEST(BusFrame, LargestPayloadPassesOneMoreByteDoesNot) {
    // Header and payload agree in both frames, so the size limit is the only thing that separates
    // the accepted one from the refused one.
    Bytes ok = frame_bytes(send_header(kMaxPayload), Bytes(kMaxPayload, 0x5A));
    Frame f;
    EXPECT_TRUE(parse_frame(ok.data(), ok.size(), &f));
    Bytes big = frame_bytes(send_header(kMaxPayload + 1), Bytes(kMaxPayload + 1, 0x5A));
    EXPECT_FALSE(parse_frame(big.data(), big.size(), &f));
}

struct Broken {
    const char *what;
    // Changes the header, the payload or both before they are written; the lambdas capture
    // nothing, so they convert to this plain function pointer.
    void (*spoil)(Header &h, Bytes &payload);
};

TEST(BusFrame, MalformedFramesAreRefused) {
    // Each case starts from a valid send with the payload "hi" and spoils one thing. For example,
    // "length above the bytes" makes the header say 3 while 2 bytes follow.
    const Broken cases[] = {
        {"kind 0", [](Header &h, Bytes &) { h.kind = static_cast<Kind>(0); }},
        {"kind past the last", [](Header &h, Bytes &) { h.kind = static_cast<Kind>(kKindLast + 1); }},
        {"unknown flag bit", [](Header &h, Bytes &) { h.flags |= 4; }},
        {"response flag on a send", [](Header &h, Bytes &) { h.flags |= kFlagResponse; }},
        {"length above the bytes", [](Header &h, Bytes &) { h.payload_len += 1; }},
        {"length below the bytes", [](Header &, Bytes &p) { p.push_back(0); }},
        {"payload without its flag", [](Header &h, Bytes &) { h.flags = 0; }},
        {"send with token 0", [](Header &h, Bytes &) { h.token = 0; }},
        {"payload on an ack", [](Header &h, Bytes &) { h.kind = Kind::ack; }},
        {"payload on an option", [](Header &h, Bytes &) { h.kind = Kind::option; }},
    };
    for (const Broken &c : cases) {
        Header h = send_header(2);
        Bytes payload = {'h', 'i'};
        c.spoil(h, payload);
        const Bytes bytes = frame_bytes(h, payload);
        Frame f;
        EXPECT_FALSE(parse_frame(bytes.data(), bytes.size(), &f)) << c.what;
    }
    const Bytes whole = frame_bytes(send_header(2), {'h', 'i'});
    // The buffer stays whole and only the stated size shrinks, from 0 up to one byte short of a
    // header.
    for (size_t n = 0; n < kHeaderSize; ++n) {
        Frame f;
        EXPECT_FALSE(parse_frame(whole.data(), n, &f)) << "cut to " << n << " bytes";
    }
}

TEST(BusFrame, ControlFramesWithoutPayloadPass) {
    for (Kind k : {Kind::attach, Kind::detach, Kind::option, Kind::ack, Kind::monitor}) {
        Header h;
        // Only the kind is set, so the other fields of a default Header must already make a valid
        // frame.
        h.kind = k;
        const Bytes bytes = frame_bytes(h);
        Frame f;
        EXPECT_TRUE(parse_frame(bytes.data(), bytes.size(), &f)) << static_cast<int>(k);
    }
}

// A monitor's copy: its head at fixed offsets, the copied frame after it;
// a note's text; and what is refused.
TEST(BusFrame, CopiesReadBackAndBadOnesAreRefused) {
    CopyHead ch;
    // Eight different bytes, so finding 01 at offset 0 and 08 at offset 7 proves that the high
    // byte comes first.
    ch.time_ns = 0x0102030405060708u;
    ch.from_conn = 4, ch.from_pid = 1234, ch.to_conn = 0, ch.to_pid = 99;
    std::memcpy(ch.from_comm, "ostrel", 6);
    std::memcpy(ch.to_comm, "0123456789abcdef", kCommSize);  // a full name: its last byte gives way to the NUL
    Bytes copy(kCopyHeadSize);
    write_copy_head(ch, copy.data());
    EXPECT_EQ(copy[0], 0x01);
    EXPECT_EQ(copy[7], 0x08);
    // This is the low byte of the word at offset 8. The test has not set |what|, so a new CopyHead
    // must already stand for a frame.
    EXPECT_EQ(copy[11], kCopyFrame);
    // 1234 is 0x04D2, so the last byte of the word at offset 20 is 0xD2.
    EXPECT_EQ(copy[23], 1234 & 0xFF);
    EXPECT_EQ(std::memcmp(copy.data() + 32, "ostrel", 6), 0);
    const Bytes inner = frame_bytes(send_header(2), {'h', 'i'});
    copy.insert(copy.end(), inner.begin(), inner.end());
    Copy c;
    ASSERT_TRUE(parse_copy(copy.data(), copy.size(), &c));
    EXPECT_EQ(c.head.time_ns, ch.time_ns);
    EXPECT_EQ(c.head.from_pid, 1234u);
    EXPECT_STREQ(c.head.from_comm, "ostrel");
    EXPECT_STREQ(c.head.to_comm, "0123456789abcde");
    EXPECT_EQ(c.frame.h.kind, Kind::send);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.frame.payload), 2), "hi");

    Bytes cut = copy;
    cut.pop_back();  // the inner frame's length no longer holds
    EXPECT_FALSE(parse_copy(cut.data(), cut.size(), &c));
    EXPECT_FALSE(parse_copy(copy.data(), kCopyHeadSize - 1, &c));
    Bytes odd = copy;
    odd[11] = 3;  // neither a frame nor a note
    EXPECT_FALSE(parse_copy(odd.data(), odd.size(), &c));

    // A note has no inner frame: its text runs from the end of the head to the end of the buffer,
    // so its length of 5 follows from the total size.
    ch.what = kCopyNote;
    Bytes note(kCopyHeadSize);
    write_copy_head(ch, note.data());
    note.insert(note.end(), {'f', 'a', 'u', 'l', 't'});
    ASSERT_TRUE(parse_copy(note.data(), note.size(), &c));
    EXPECT_EQ(std::string(c.note, c.note_len), "fault");
}

}  // namespace
}  // namespace mts_bus
