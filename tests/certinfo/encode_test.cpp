// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information reply encoder: exact bytes, trace lines,
// refused records and its one allocation and one trim.
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/certinfo_util.h"

namespace ostrel::test {
namespace {

using alloc::Kind;

// The two records of the worked example: entries of 49 and 60 bytes.
Fields empty_fields() { return {}; }

// Checks the encoder's reply bytes, trace and use of memory. Records come from record_of() and
// largest_record(), sometimes altered in place, go through encode(), and the reply is compared
// with literal words or with what reply_of() and entry_of() build from the same Fields. The traces
// show two stages: entries are written into one large buffer, the buffer is trimmed to the reply's
// size, and the finished reply is then walked again as a check. The failure tests rely on that
// order to tell how far the encoder got and that its buffer was released.
const std::string kFirstLine = "reply_size = 16";

TEST(Encoder, TwoRecordsGiveTheWorkedExampleBytesAndTwelveLines) {
    const std::vector<kiv_cert_info> recs = {record_of(empty_fields()), record_of(sixty_byte_fields())};
    Encoded e = encode(recs);
    ASSERT_EQ(e.rc, 0u);
    // The header is type, status, total length and entry count. Each entry has eleven words, 44
    // bytes, then the name and the texts: 44 + 5 = 49 for the empty record and 44 + 3 + 13 = 60
    // for the other.
    const Bytes expected = concat({
        be_words({1, 0, 125, 2}),
        be_words({49, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {0, 0, 0, 0, 0},
        be_words({60, 0x01020304, 0xA0B0C0D0, 1, 0x11223344, 0, 0, 0, 0, 1, 3}), {0x30, 0x00, 0x05},
        {'a', 'b', 'c', 0, 'd', 'e', 0, 0, 0, 'g', 0, 'f', 0},
    });
    EXPECT_EQ(e.bytes, expected);
    // The first five lines come from writing the entries, with the size growing 16, 65, 125. The
    // other seven come after the trim, when the lengths are added up again from 16.
    EXPECT_EQ(e.out, lines({"reply_size = 16", "entry_len 49", "reply_size 65", "entry_len 60", "reply_size 125",
                            "length sanity check", "reply_size 16", "no_entries: 2", "entry_len 49", "entry_len 60",
                            "reply_size 125", "reply_len 125"}));
}

TEST(Encoder, MakesOneAllocationForTheLargestRepliesAndTrimsItOnce) {
    // Zero is included because an empty reply takes the same path: a buffer of 268 bytes, trimmed
    // to the 16 of the header.
    for (int32_t n : {0, 1, 2, 16}) {
        std::vector<kiv_cert_info> recs(static_cast<size_t>(n), record_of(sixty_byte_fields()));
        Encoded e = encode(n == 0 ? nullptr : recs.data(), n);
        ASSERT_EQ(e.rc, 0u) << n;
        const size_t reply_size = 16 + 60 * static_cast<size_t>(n);
        EXPECT_EQ(e.bytes.size(), reply_size);
        ASSERT_EQ(e.events.size(), 2u) << n;
        EXPECT_EQ(e.events[0].kind, Kind::malloc);
        // An entry can need 4 bytes more than its 3512-byte record, for its length word. Sixteen
        // of them and the header need 80 bytes beyond the records, which the fixed 268 covers.
        EXPECT_EQ(e.events[0].size, static_cast<size_t>(n) * 3512 + 268);
        EXPECT_EQ(e.events[1].kind, Kind::realloc);
        // The trim must work on the buffer itself, so that ownership passes to the block given to
        // the caller.
        EXPECT_EQ(e.events[1].old, e.events[0].ptr);
        EXPECT_EQ(e.events[1].size, reply_size);
        EXPECT_EQ(e.live, 1u);  // the reply, now the caller's
    }
}

TEST(Encoder, ZeroRecordsGiveTheHeaderAloneWithoutReadingRecordsOrTracing) {
    Encoded e = encode(nullptr, 0);
    ASSERT_EQ(e.rc, 0u);
    // The length word counts the header, so a reply without entries states 16 and not 0.
    EXPECT_EQ(e.bytes, be_words({1, 0, 16, 0}));
    EXPECT_EQ(e.out, "");
}

TEST(Encoder, RefusesCountsOutsideZeroToSixteenBeforeAnything) {
    // The count is signed, so negative values need refusing as well. The empty event list shows
    // that this happens before a buffer size is computed from the count and allocated.
    for (int32_t n : {17, 1000, -1, INT32_MIN}) {
        Encoded e = encode(nullptr, n);  // the records are not read
        EXPECT_EQ(e.rc, CERT_ERR_BAD_DATA) << n;
        EXPECT_TRUE(e.cleared) << n;
        EXPECT_EQ(e.out, "") << n;
        EXPECT_TRUE(e.events.empty()) << n;
    }
}

TEST(Encoder, SixteenLargestRecordsFillTheMostAReplyCanHold) {
    std::vector<kiv_cert_info> recs;
    for (uint32_t i = 0; i < 16; ++i) recs.push_back(largest_record(i));
    Encoded e = encode(recs, alloc::with_garbage(alloc::guarded()));  // no write past the working buffer
    ASSERT_EQ(e.rc, 0u);
    // A largest entry is its 3512-byte record and the length word, 3516 bytes, so the total is 16
    // + 16 * 3516 = 56272.
    EXPECT_EQ(e.bytes.size(), 56272u);
    EXPECT_EQ(Bytes(e.bytes.begin(), e.bytes.begin() + 16), be_words({1, 0, 56272, 16}));
    EXPECT_EQ(Bytes(e.bytes.begin() + 16, e.bytes.begin() + 20), be_words({3516}));
}

TEST(Encoder, CountFiveCarriesEveryMethodSlot) {
    Fields f;
    f.methods = {11, 22, 33, 44, 55};
    Encoded e = encode({record_of(f)});
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.bytes, reply_of({entry_of(f)}));
    // The entry starts after the 16-byte header and its methods 16 bytes further on. The range
    // covers the five slots and the count word that follows them.
    EXPECT_EQ(Bytes(e.bytes.begin() + 16 + 16, e.bytes.begin() + 16 + 40), be_words({11, 22, 33, 44, 55, 5}));
}

TEST(Encoder, MethodSlotsBeyondCountAreWrittenAsZero) {
    kiv_cert_info r = record_of({});
    r.revoke_check_methods.count = 2;
    // Every slot is set, but only the first two are counted. The others must be written as zeros,
    // so stale memory in a record does not leave with the reply.
    for (uint32_t j = 0; j < 5; ++j) r.revoke_check_methods.methods[j] = 0xDEAD0000u + j;
    Encoded e = encode({r});
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(Bytes(e.bytes.begin() + 16 + 16, e.bytes.begin() + 16 + 40),
              be_words({0xDEAD0000u, 0xDEAD0001u, 0, 0, 0, 2}));
}

TEST(Encoder, FirstCaNameTravelsByLengthZeroBytesIncluded) {
    Fields f;
    f.first_ca_name = {0x00, 0x00, 0x30, 0x00, 0x00};
    kiv_cert_info r = record_of(f);
    std::memset(r.first_ca_name + 5, 0xEE, sizeof r.first_ca_name - 5);  // beyond the length: not carried
    Encoded e = encode({r});
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.bytes, reply_of({entry_of(f)}));
    EXPECT_EQ(e.bytes.size(), 16u + 49 + 5);
}

TEST(Encoder, FullLengthTextsAndFileNamesTravelWhole) {
    Fields f = full_length_texts();
    // The short name after the full one shows that the next text starts right behind the NUL and
    // not at a fixed field width.
    f.ca_files = {std::string(192, 'e'), "x.pem"};
    Encoded e = encode({record_of(f)});
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.bytes, reply_of({entry_of(f)}));
}

// A record outside its limits, and the entry index it is placed at among
// three records.
struct Refused {
    const char *name;
    // Turns a valid record into one that breaks a single limit. It runs on a record already placed
    // among the good ones.
    std::function<void(kiv_cert_info &)> spoil;
};

// Counts and lengths appear twice, one above the limit and at the largest word value, where size
// arithmetic could wrap. The texts are filled to the last byte, leaving no NUL inside the field.
const Refused kRefused[] = {
    {"count6", [](kiv_cert_info &r) { r.revoke_check_methods.count = 6; }},
    {"countMax", [](kiv_cert_info &r) { r.revoke_check_methods.count = 0xFFFFFFFFu; }},
    {"caCount11", [](kiv_cert_info &r) { r.ca_count = 11; }},
    {"caCountMax", [](kiv_cert_info &r) { r.ca_count = 0xFFFFFFFFu; }},
    {"firstCaNameLen514", [](kiv_cert_info &r) { r.first_ca_name_len = 514; }},
    {"firstCaNameLenMax", [](kiv_cert_info &r) { r.first_ca_name_len = 0xFFFFFFFFu; }},
    {"longTextUnterminated", [](kiv_cert_info &r) { std::memset(r.long_text, 'x', sizeof r.long_text); }},
    {"shortText1Unterminated", [](kiv_cert_info &r) { std::memset(r.short_text_1, 'x', sizeof r.short_text_1); }},
    {"shortText2Unterminated", [](kiv_cert_info &r) { std::memset(r.short_text_2, 'x', sizeof r.short_text_2); }},
    {"midText1Unterminated", [](kiv_cert_info &r) { std::memset(r.mid_text_1, 'x', sizeof r.mid_text_1); }},
    {"midText2Unterminated", [](kiv_cert_info &r) { std::memset(r.mid_text_2, 'x', sizeof r.mid_text_2); }},
    {"countedFileUnterminated",
     [](kiv_cert_info &r) {
         // The count has to include index 2, otherwise the unterminated name would be ignored and
         // the record accepted.
         r.ca_count = 3;
         std::memset(r.ca_files[2], 'x', sizeof r.ca_files[2]);
     }},
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

// The parameter pairs a way of spoiling a record with the index of the record to spoil.
class EncoderRefuses : public ::testing::TestWithParam<std::tuple<Refused, size_t>> {};

TEST_P(EncoderRefuses, ARecordOutsideItsLimitsFailsTheWholeEncoding) {
    const auto &[refused, at] = GetParam();
    std::vector<kiv_cert_info> recs(3, record_of({}));  // 49-byte entries
    refused.spoil(recs[at]);
    Encoded e = encode(recs);
    EXPECT_EQ(e.rc, CERT_ERR_BAD_DATA);
    EXPECT_TRUE(e.cleared);
    // The first line, then the two lines of each record before the bad one.
    std::string expected = lines({kFirstLine});
    // With the bad record at index 2, the sizes are 65 and 65 + 49 = 114. The bad record adds no
    // line, so it is refused before its entry length is traced.
    for (size_t i = 0; i < at; ++i) expected += lines({"entry_len 49", "reply_size " + std::to_string(65 + 49 * i)});
    EXPECT_EQ(e.out, expected);
    // The working buffer was released.
    ASSERT_EQ(e.events.size(), 2u);
    EXPECT_EQ(e.events[1].kind, Kind::free);
    EXPECT_EQ(e.events[1].ptr, e.events[0].ptr);
    EXPECT_EQ(e.live, 0u);
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, EncoderRefuses,
                         ::testing::Combine(::testing::ValuesIn(kRefused), ::testing::Values(0u, 1u, 2u)),
                         [](const auto &row) {
                             return std::string(std::get<0>(row.param).name) + "_at" +
                                    std::to_string(std::get<1>(row.param));
                         });

TEST(Encoder, AFileNameBeyondCaCountIsNeitherCheckedNorCarried) {
    Fields f;
    f.ca_files = {"a.pem", "b.pem"};
    kiv_cert_info r = record_of(f);
    std::memset(r.ca_files[2], 'x', sizeof r.ca_files[2]);
    std::memset(r.ca_files[9], 'y', sizeof r.ca_files[9]);
    Encoded e = encode({r});
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.bytes, reply_of({entry_of(f)}));
}

TEST(Encoder, NeverReadsPastTheLastRecord) {
    // The records end where an inaccessible page begins; the last one's
    // last file name fills its field without a NUL.
    PageEnd page(2 * sizeof(kiv_cert_info));
    // The block is exactly two records long, so the first byte after the second record is already
    // inaccessible.
    auto *recs = reinterpret_cast<kiv_cert_info *>(page.room(2 * sizeof(kiv_cert_info)));
    recs[0] = record_of({});
    recs[1] = largest_record(7);
    std::memset(recs[1].ca_files[9], 'z', sizeof recs[1].ca_files[9]);
    EXPECT_EQ(encode(recs, 2).rc, CERT_ERR_BAD_DATA);
    recs[1] = largest_record(7);
    // Each step starts from a fresh largest record, so only one limit is broken at a time. The
    // last step, with none broken, shows that a full record at the page's edge is accepted.
    recs[1].ca_count = 11;  // would name a file past the record
    EXPECT_EQ(encode(recs, 2).rc, CERT_ERR_BAD_DATA);
    recs[1] = largest_record(7);
    EXPECT_EQ(encode(recs, 2).rc, 0u);
}

TEST(Encoder, AFailedAllocationGivesNoMemoryAndNoLine) {
    Encoded e = encode({record_of({})}, alloc::failing(1));
    EXPECT_EQ(e.rc, CERT_ERR_NO_MEMORY);
    EXPECT_TRUE(e.cleared);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.live, 0u);
}

TEST(Encoder, AFailedTrimReleasesTheBufferAfterTheEntryLines) {
    // The second allocation call is the trim. Only the five lines of the writing stage are
    // expected, so the check of the finished reply has not begun.
    Encoded e = encode({record_of({}), record_of(sixty_byte_fields())}, alloc::failing(2));
    EXPECT_EQ(e.rc, CERT_ERR_NO_MEMORY);
    EXPECT_TRUE(e.cleared);
    EXPECT_EQ(e.out, lines({"reply_size = 16", "entry_len 49", "reply_size 65", "entry_len 60", "reply_size 125"}));
    ASSERT_EQ(e.events.size(), 3u);
    EXPECT_EQ(e.events[1].kind, Kind::realloc);
    // A failed realloc leaves the old block allocated, so the encoder still owns the buffer and
    // must free it, which the next event confirms by its pointer.
    EXPECT_EQ(e.events[1].ptr, nullptr);
    EXPECT_EQ(e.events[2].kind, Kind::free);
    EXPECT_EQ(e.events[2].ptr, e.events[0].ptr);
    EXPECT_EQ(e.live, 0u);

    // The empty reply is trimmed too, so it can fail in the same place and must release its
    // buffer, still without a trace.
    Encoded empty = encode(nullptr, 0, alloc::failing(2));
    EXPECT_EQ(empty.rc, CERT_ERR_NO_MEMORY);
    EXPECT_TRUE(empty.cleared);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.live, 0u);
}

}  // namespace
}  // namespace ostrel::test
