// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The capture file's blocks, byte for byte, and the packet reader on blocks
// whose lengths or options do not fit.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "pcapng.h"

namespace {

namespace pcapng = ostrel::wire::pcapng;
using Bytes = std::vector<uint8_t>;

// Fills the buffer with 0xEE before writing, so a byte the writer skips shows up as 0xEE instead
// of passing for a zero field or padding. The final offset must equal the size asked for, which
// ties each size function to its put function.
template <typename Put>
Bytes written(size_t size, Put put) {
    Bytes out(size, 0xEE);
    pcapng::LeWriter w(out.data(), out.size());
    put(w);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.offset(), size);
    return out;
}

TEST(PcapngLayout, SectionHeaderInterfaceAndPacketBytes) {
    // The option takes 12 of the 40 bytes: 4 of code and length, 2 of value padded to 4, and 4 of
    // end marker. The length field holds 2, without the padding.
    const pcapng::Option appl[] = {{pcapng::kOptShbUserAppl, "ab", 2}};
    EXPECT_EQ(written(pcapng::section_header_size(appl), [&](auto &w) { pcapng::put_section_header(w, appl); }),
              (Bytes{0x0A, 0x0D, 0x0D, 0x0A, 40, 0, 0, 0,  0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0,
                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // section length not given
                     4, 0, 2, 0, 'a', 'b', 0, 0,  0, 0, 0, 0,  40, 0, 0, 0}));

    const uint8_t six = 6;
    const pcapng::Option res[] = {{pcapng::kOptIfTsresol, &six, 1}};
    EXPECT_EQ(written(pcapng::interface_size(res), [&](auto &w) { pcapng::put_interface(w, 147, 65536, res); }),
              (Bytes{1, 0, 0, 0, 32, 0, 0, 0, 147, 0, 0, 0, 0, 0, 1, 0,  9, 0, 1, 0, 6, 0, 0, 0,  0, 0, 0, 0,
                     32, 0, 0, 0}));

    const uint8_t data[] = {1, 2, 3, 4, 5};
    // The time goes out as two 32-bit halves, the high one first, so 0x123456789 becomes 1 and
    // then 0x23456789. With no options there is no end marker either: 28 fixed bytes, 5 of data
    // padded to 8, and the closing length make 40.
    EXPECT_EQ(written(pcapng::packet_size(5, {}),
                      [&](auto &w) { pcapng::put_packet(w, 0x0000000123456789ull, data, 5, {}); }),
              (Bytes{6, 0, 0, 0, 40, 0, 0, 0,  0, 0, 0, 0,  1, 0, 0, 0,  0x89, 0x67, 0x45, 0x23,  5, 0, 0, 0,
                     5, 0, 0, 0,  1, 2, 3, 4, 5, 0, 0, 0,  40, 0, 0, 0}));
}

TEST(PcapngLayout, APacketWithCommentAndDropCountReadsBack) {
    const uint8_t data[] = {9, 8, 7};
    const uint8_t count[8] = {3};
    const pcapng::Option opts[] = {{pcapng::kOptComment, "three", 5}, {pcapng::kOptEpbDropCount, count, 8}};
    const Bytes b = written(pcapng::packet_size(3, opts), [&](auto &w) { pcapng::put_packet(w, 77, data, 3, opts); });
    ASSERT_EQ(b.size(), 28u + 4 + (4 + 8) + (4 + 8) + 4 + 4);
    pcapng::Packet p;
    ASSERT_TRUE(pcapng::parse_packet(b.data(), b.size(), {}, &p));
    EXPECT_EQ(p.time, 77u);
    EXPECT_EQ(p.captured, 3u);
    EXPECT_EQ(Bytes(p.data, p.data + p.captured), Bytes(data, data + 3));
    EXPECT_EQ(std::string(p.comment, p.comment_len), "three");
    EXPECT_EQ(p.dropped, 3u);
    // The same packet big-endian, as another writer may have it.
    Bytes big = b;
    // The seven 32-bit fields of the fixed part, from block type to original length. The time is
    // turned as two separate words, since the high half stays first in either byte order.
    for (size_t at : {size_t{0}, size_t{4}, size_t{8}, size_t{12}, size_t{16}, size_t{20}, size_t{24}})
        std::reverse(big.begin() + static_cast<std::ptrdiff_t>(at), big.begin() + static_cast<std::ptrdiff_t>(at + 4));
    // Option codes and lengths are 16-bit fields and turn one by one. The first option starts at
    // 32, after 3 data bytes padded to 4, and the second at 44. Packet data and comment text are
    // plain bytes and stay as they are.
    std::reverse(big.begin() + 32, big.begin() + 34), std::reverse(big.begin() + 34, big.begin() + 36);
    std::reverse(big.begin() + 44, big.begin() + 46), std::reverse(big.begin() + 46, big.begin() + 48);
    // The drop count is one 64-bit value, so all eight bytes turn together, unlike the time.
    std::reverse(big.begin() + 48, big.begin() + 56);
    ASSERT_TRUE(pcapng::parse_packet(big.data(), big.size(), {true}, &p));
    EXPECT_EQ(p.time, 77u);
    EXPECT_EQ(p.dropped, 3u);
    EXPECT_EQ(std::string(p.comment, p.comment_len), "three");
}

TEST(PcapngLayout, PacketsWhoseLengthsDoNotFitAreRefused) {
    const uint8_t data[] = {1, 2, 3, 4};
    const pcapng::Option opts[] = {{pcapng::kOptComment, "abcd", 4}};
    const Bytes good = written(pcapng::packet_size(4, opts), [&](auto &w) { pcapng::put_packet(w, 1, data, 4, opts); });
    // Each case overwrites the byte at |at| with |value| and passes |len| as the block's size.
    // Captured length 17 is one more than the 16 bytes between the fixed part (28) and the closing
    // length (44). The short block keeps its type 6, so only its length can refuse it.
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
        size_t len;
    } cases[] = {
        {"captured length past the block", 20, 200, good.size()},
        {"captured length just past the data", 20, 5 + 12, good.size()},
        {"option longer than the block", 34, 100, good.size()},
        {"block shorter than the fixed part", 0, 6, 28},
        {"not a packet block", 0, 5, good.size()},
    };
    for (const Case &c : cases) {
        Bytes b = good;
        b[c.at] = c.value;
        pcapng::Packet p;
        EXPECT_FALSE(pcapng::parse_packet(b.data(), c.len, {}, &p)) << c.what;
    }
    // The unchanged block parses, so each refusal above comes from its one change.
    pcapng::Packet p;
    EXPECT_TRUE(pcapng::parse_packet(good.data(), good.size(), {}, &p));
}

TEST(PcapngLayout, SectionOrderReadsTheMagic) {
    const Bytes shb = written(pcapng::section_header_size({}), [](auto &w) { pcapng::put_section_header(w, {}); });
    // Starts as big-endian so that the check below proves the call sets it.
    pcapng::ByteOrder o{true};
    ASSERT_TRUE(pcapng::section_order(shb.data(), shb.size(), &o));
    EXPECT_FALSE(o.big);
    Bytes big = shb;
    std::reverse(big.begin() + 8, big.begin() + 12);
    std::reverse(big.begin() + 12, big.begin() + 14);
    ASSERT_TRUE(pcapng::section_order(big.data(), big.size(), &o));
    EXPECT_TRUE(o.big);
    Bytes bad = shb;
    bad[8] = 0;
    EXPECT_FALSE(pcapng::section_order(bad.data(), bad.size(), &o));
    // Twenty bytes hold the whole magic but end inside the section length field, so a readable
    // magic alone is not enough.
    EXPECT_FALSE(pcapng::section_order(shb.data(), 20, &o));
}

}  // namespace
