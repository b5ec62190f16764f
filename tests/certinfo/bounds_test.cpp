// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The decoder's bounds: whatever bytes arrive, it reads nothing outside the
// payload, writes nothing outside the record fields and leaves nothing
// allocated when it fails.  Payloads end where an inaccessible page begins,
// and in guarded mode so do the decoder's copy and its array.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "support/certinfo_util.h"

namespace ostrel::test {
namespace {

// Two entries that use every kind of read: counts, methods, a first CA
// name, five texts and file names.
Bytes rich_payload() {
    Fields a;
    a.info_word_1 = 7;
    a.methods = {1, 2, 3};
    a.first_ca_name = {0x30, 0x0A, 0x00, 0x31};
    a.long_text = "CN=leaf";
    a.short_text_1 = "s1";
    a.mid_text_2 = "m2";
    a.ca_files = {"zero.pem", "one.pem", "two.pem"};
    Fields b;
    b.methods = {9};
    b.long_text = std::string(40, 'L');
    b.short_text_2 = "s2";
    b.ca_files = {"only.pem"};
    return reply_of({entry_of(a), entry_of(b)});
}

void set_word(Bytes &payload, size_t offset, uint32_t v) {
    const Bytes w = be_words({v});
    std::copy(w.begin(), w.end(), payload.begin() + static_cast<long>(offset));
}

TEST(DecoderBounds, APayloadEndingAtAnInaccessiblePageDecodes) {
    const Bytes payload = rich_payload();
    PageEnd page;
    const uint8_t *p = page.at_end(payload);
    Decoded d = decode(p, static_cast<uint32_t>(payload.size()), alloc::with_garbage(alloc::guarded()));
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(d.n, 2u);
    EXPECT_EQ(d.live, 1u);
}

TEST(DecoderBounds, SixteenLargestRecordsEndingAtAnInaccessiblePageDecode) {
    std::vector<kiv_cert_info> recs;
    for (uint32_t i = 0; i < 16; ++i) recs.push_back(largest_record(i));
    Encoded e = encode(recs);
    ASSERT_EQ(e.rc, 0u);
    PageEnd page(e.bytes.size());
    const uint8_t *p = page.at_end(e.bytes);
    Decoded d = decode(p, static_cast<uint32_t>(e.bytes.size()), alloc::with_garbage(alloc::guarded()));
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.records.size(), 16u);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(first_difference(d.records[i], recs[i]), -1) << i;
}

// Every prefix of a payload, its reply_data_len made to agree with the
// prefix's size, so that the decoder walks into the end at every byte.
TEST(DecoderBounds, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    const Bytes full = rich_payload();
    PageEnd page;
    for (size_t size = 0; size < full.size(); ++size) {
        Bytes prefix(full.begin(), full.begin() + static_cast<long>(size));
        if (size >= 12) set_word(prefix, 8, static_cast<uint32_t>(size));
        const uint8_t *p = page.at_end(prefix);
        Decoded d = decode(p, static_cast<uint32_t>(size), alloc::with_garbage(alloc::guarded()));
        EXPECT_EQ(d.rc, CERT_ERR_BAD_DATA) << size;
        EXPECT_TRUE(d.cleared) << size;
        EXPECT_EQ(d.live, 0u) << size;
    }
}

// Random corruption of a good payload: any result is one of the decoder's,
// the outputs agree with it, and only a success leaves a block behind.
TEST(DecoderBounds, CorruptedPayloadsNeverEscapeTheirBounds) {
    const Bytes good = rich_payload();
    PageEnd page;
    std::mt19937 rng(4);
    for (int round = 0; round < 3000; ++round) {
        Bytes payload = good;
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) {
            const size_t at = rng() % payload.size();
            // Small values hit the counts and lengths where they matter.
            payload[at] = rng() % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(rng() % 4);
        }
        if (rng() % 4 == 0) payload.resize(rng() % payload.size());
        const uint8_t *p = page.at_end(payload);
        Decoded d = decode(p, static_cast<uint32_t>(payload.size()), alloc::with_garbage(alloc::guarded()));
        const uint32_t status = payload.size() >= 8 ? (uint32_t{payload[4]} << 24 | uint32_t{payload[5]} << 16 |
                                                       uint32_t{payload[6]} << 8 | payload[7])
                                                    : 0;
        if (d.rc == 0) {
            EXPECT_EQ(d.live, d.n == 0 ? 0u : 1u) << round;
            EXPECT_LE(d.n, 16u) << round;
        } else {
            EXPECT_TRUE(d.rc == CERT_ERR_BAD_DATA || (status != 0 && d.rc == status)) << round;
            EXPECT_TRUE(d.cleared) << round;
            EXPECT_EQ(d.live, 0u) << round;
        }
    }
}

}  // namespace
}  // namespace ostrel::test
