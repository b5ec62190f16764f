// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Record views over hand-made records: every accessor stays inside its
// field, whether the record keeps its limits or not, and wherever the record
// lies in memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel.hpp>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// Builds certificate records by hand, reads them through cert_info_view and cert_info_array, and
// checks that no accessor leaves its field. A view refers to its record, so later changes to the
// record show through it, while the list from methods() is a copy. Records are filled beyond their
// stated counts, so that reading too far gives a visibly wrong value instead of a zero. Later
// tests fetch CA names through the view, and the last applies the same text rules to the
// verification detail.
static_assert(std::contiguous_iterator<cert_info_array::iterator>);
static_assert(std::is_same_v<std::iter_reference_t<cert_info_array::iterator>, const kiv_cert_info &>);
static_assert(std::contiguous_iterator<position_range::iterator>);
static_assert(std::contiguous_iterator<method_codes::iterator>);
// A list of method codes hands out iterators only while it lives on.
template <typename List>
concept iterable_here = requires { std::declval<List>().begin(); };
// The iterators point into the list's own storage, so taking them from a temporary would leave
// them dangling. A range-for over v.methods() still compiles, because the loop binds the temporary
// to a reference and calls begin() on that.
static_assert(iterable_here<const method_codes &>);
static_assert(!iterable_here<method_codes>);

// With every byte zero, all counts are 0 and each text ends at once. The tests then set only what
// they are about.
kiv_cert_info blank() {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// Copies the characters without a NUL. The text ends properly only if the field was zeroed before,
// and it must be shorter than the field.
void put(char *field, const std::string &text) { std::memcpy(field, text.data(), text.size()); }

TEST(RecordView, TextsEndAtTheirNul) {
    kiv_cert_info r = blank();
    put(r.long_text, "long");
    put(r.short_text_1, "s1");
    put(r.short_text_2, "");
    put(r.mid_text_1, "m1");
    put(r.mid_text_2, "mid two");
    // "mid two" fills bytes 0 to 6 and its NUL is byte 7, so a reader that went by the field's
    // size would pick up the x at byte 10.
    r.mid_text_2[10] = 'x';  // behind the NUL: not part of the text
    const cert_info_view v(r);
    EXPECT_EQ(v.long_text(), "long");
    EXPECT_EQ(v.short_text_1(), "s1");
    EXPECT_EQ(v.short_text_2(), "");
    EXPECT_EQ(v.mid_text_1(), "m1");
    EXPECT_EQ(v.mid_text_2(), "mid two");
}

TEST(RecordView, UnterminatedTextsStopAtTheEndOfTheirField) {
    kiv_cert_info r;
    std::memset(&r, 'A', sizeof r);  // no NUL anywhere
    // The fill has also turned ca_count into a huge number. Ten makes all the file slots valid, up
    // to ca_file(9).
    r.ca_count = 10;
    const cert_info_view v(r);
    struct Row {
        std::string_view text;
        const char *field;
        size_t size;
    };
    const Row rows[] = {
        {v.long_text(), r.long_text, 513},       {v.short_text_1(), r.short_text_1, 65},
        {v.short_text_2(), r.short_text_2, 65},  {v.mid_text_1(), r.mid_text_1, 193},
        {v.mid_text_2(), r.mid_text_2, 193},     {v.ca_file(0), r.ca_files[0], 193},
        {v.ca_file(9), r.ca_files[9], 193},
    };
    for (const Row &row : rows) {
        // The view starts at the field itself, so the text is read in place and lives no longer
        // than the record.
        EXPECT_EQ(row.text.data(), row.field);
        EXPECT_EQ(row.text.size(), row.size);
        EXPECT_EQ(row.text, std::string(row.size, 'A'));
    }
}

TEST(RecordView, CountsAreCutToTheRecordLimits) {
    kiv_cert_info r = blank();
    // All five slots are filled although the count will say three. A reader that ignored the count
    // would return 13 for slot 3 instead of 0. The CA files below are prepared in the same way.
    for (uint32_t i = 0; i < 5; ++i) r.revoke_check_methods.methods[i] = 10 + i;
    r.revoke_check_methods.count = 3;
    r.first_ca_name_len = 5;
    r.ca_count = 3;
    for (int k = 0; k < 10; ++k) put(r.ca_files[k], "ca" + std::to_string(k) + ".pem");
    for (int i = 0; i < 513; ++i) r.first_ca_name[i] = static_cast<uint8_t>(i);

    const cert_info_view v(r);
    const method_codes methods = v.methods();
    EXPECT_EQ(std::vector<uint32_t>(methods.begin(), methods.end()), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(v.method(2), 12u);
    EXPECT_EQ(v.method(3), 0u);  // slots past the count carry nothing
    EXPECT_EQ(v.first_ca_name().data(), r.first_ca_name);
    EXPECT_EQ(v.first_ca_name().size(), 5u);
    std::vector<int32_t> positions;
    for (int32_t p : v.ca_positions()) positions.push_back(p);
    EXPECT_EQ(positions, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(v.ca_file(2), "ca2.pem");
    EXPECT_EQ(v.ca_file(3), "");  // beyond ca_count
    EXPECT_EQ(v.ca_file(-1), "");

    // A record that breaks its limits: the raw counts stand, the views stop
    // at the fields' ends.
    r.revoke_check_methods.count = 0xFFFFFFFF;
    // 600 is more than the 513 bytes of the name and 50 more than the ten file slots. The view
    // made earlier sees the new values without being rebuilt.
    r.first_ca_name_len = 600;
    r.ca_count = 50;
    EXPECT_EQ(v.method_count(), 0xFFFFFFFFu);
    EXPECT_EQ(v.methods().size(), 5u);
    // Slot 4 holds 10 + 4 = 14 and is the last one. Slot 5 lies within the claimed count but
    // outside the field, and therefore reads as 0.
    EXPECT_EQ(v.method(4), 14u);
    EXPECT_EQ(v.method(5), 0u);
    EXPECT_EQ(v.first_ca_name().size(), 513u);
    EXPECT_EQ(v.ca_count(), 50u);
    EXPECT_EQ(v.ca_positions().size(), 10u);
    EXPECT_EQ(v.ca_file(9), "ca9.pem");
    EXPECT_EQ(v.ca_file(10), "");

    r.ca_count = 0;
    r.revoke_check_methods.count = 0;
    r.first_ca_name_len = 0;
    EXPECT_TRUE(v.ca_positions().empty());
    // The two iterators come from separate temporaries, yet they can be compared and neither
    // dangles: positions are plain numbers and are not stored in the range.
    EXPECT_EQ(v.ca_positions().begin(), v.ca_positions().end());
    EXPECT_TRUE(v.methods().empty());
    EXPECT_TRUE(v.first_ca_name().empty());
}

TEST(RecordView, ReadsARecordAtAnOddAddress) {
    // The record is packed: inside a byte block it may start anywhere.
    alignas(8) unsigned char block[sizeof(kiv_cert_info) + 1] = {};
    // The block is aligned to 8, so one byte further on is certainly an odd address. The extra
    // byte in the block's size makes room for the shift.
    auto *r = new (block + 1) kiv_cert_info;
    // Placement new without an initialiser leaves the record's values indeterminate, so the zeros
    // the block started with cannot be relied on.
    std::memset(r, 0, sizeof *r);
    r->info_word_1 = 0x01020304;
    r->info_word_2 = 0x05060708;
    r->first_ca_name_len = 2;  // at record offset 1062: unaligned twice over
    r->revoke_check_methods.count = 2;
    r->revoke_check_methods.methods[1] = 99;
    put(r->mid_text_1, "mid");
    const cert_info_view v(*r);
    EXPECT_EQ(v.info_word_1(), 0x01020304u);
    EXPECT_EQ(v.info_word_2(), 0x05060708u);
    EXPECT_EQ(v.first_ca_name().size(), 2u);
    EXPECT_EQ(v.method(1), 99u);
    const method_codes methods = v.methods();
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[1], 99u);
    EXPECT_EQ(v.mid_text_1(), "mid");
}

TEST(RecordView, MethodsAreValuesCopiedOutOfTheRecord) {
    kiv_cert_info r = blank();
    r.revoke_check_methods.count = 2;
    r.revoke_check_methods.methods[0] = 1;
    r.revoke_check_methods.methods[1] = 3;
    const cert_info_view v(r);
    const method_codes before = v.methods();
    r.revoke_check_methods.methods[1] = 4;  // the copy keeps what it read
    EXPECT_EQ(before[1], 3u);
    // Lists compare by content: {1, 3} differs from the {1, 4} now in the record. Once the 3 is
    // put back, the old list and a fresh one are equal again, though they are separate copies.
    EXPECT_NE(before, v.methods());
    r.revoke_check_methods.methods[1] = 3;
    EXPECT_EQ(before, v.methods());
    std::vector<uint32_t> codes;
    for (uint32_t m : v.methods()) codes.push_back(m);
    EXPECT_EQ(codes, (std::vector<uint32_t>{1, 3}));
}

TEST(RecordArray, IsAContiguousRangeOfRecordsReadAsViews) {
    constexpr uint32_t n = 3;
    // The array takes over this block and frees it, hence calloc and no free in the test.
    auto *raw = static_cast<kiv_cert_info *>(std::calloc(n, sizeof(kiv_cert_info)));
    for (uint32_t i = 0; i < n; ++i) {
        raw[i].info_word_1 = i;
        put(raw[i].short_text_1, "record " + std::to_string(i));
    }
    const cert_info_array records(raw, n);
    ASSERT_EQ(records.size(), n);
    EXPECT_EQ(records.end() - records.begin(), 3);
    EXPECT_EQ(std::distance(records.begin(), records.end()), 3);

    std::vector<std::string> texts;
    // Iterating yields plain records, and each converts to a view in the loop's declaration. The
    // text is copied into a string because the view's text only points into the record.
    for (cert_info_view r : records) texts.push_back(std::string(r.short_text_1()));
    EXPECT_EQ(texts, (std::vector<std::string>{"record 0", "record 1", "record 2"}));

    auto it = records.begin();
    EXPECT_EQ(cert_info_view(*(it + 2)).info_word_1(), 2u);
    EXPECT_EQ(cert_info_view(it[1]).info_word_1(), 1u);
    it += 2;
    // The postfix step reads record 2 first and moves afterwards, so the next line finds record 1.
    EXPECT_EQ(cert_info_view(*it--).info_word_1(), 2u);
    EXPECT_EQ(cert_info_view(*it).info_word_1(), 1u);
    EXPECT_LT(records.begin(), it);
    EXPECT_EQ(records[2].raw().info_word_1, 2u);
    // Records lie 3512 bytes apart.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&records[1].raw()) -
                  reinterpret_cast<const unsigned char *>(&records[0].raw()),
              3512);
    EXPECT_EQ(records.records().size(), 3u);
}

// ---- CA names through the view ------------------------------------------

TEST(RecordView, CaNameAtPositionZeroComesFromTheRecord) {
    kiv_cert_info r = blank();
    r.ca_count = 2;
    r.first_ca_name_len = 5;
    // Six bytes are stored but the length says five. The 0xEE at the end would turn up in the
    // result if the length were ignored.
    const uint8_t name[] = {0x30, 0x03, 0x00, 0x01, 0x02, 0xEE};
    std::memcpy(r.first_ca_name, name, sizeof name);
    const cert_info_view v(r);

    auto [der, error] = v.get_ca_name_from_cert_info(0);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(Bytes(der.begin(), der.end()), Bytes(name, name + 5));
    EXPECT_EQ(Bytes(der.begin(), der.end()), Bytes(v.first_ca_name().begin(), v.first_ca_name().end()));

    // With ca_count at 2 the valid positions are 0 and 1, so 2 is the first one outside. The free
    // function refuses -1 with the same error.
    auto outside = v.get_ca_name_from_cert_info(2);
    EXPECT_EQ(outside.error, errc::bad_index);
    EXPECT_TRUE(outside.value.empty());
    EXPECT_EQ(get_ca_name_from_cert_info(r, -1).error, errc::bad_index);

    r.first_ca_name_len = 514;  // past its field: refused, nothing read
    EXPECT_EQ(v.get_ca_name_from_cert_info(0).error, errc::bad_data);
}

TEST(RecordView, CaNameOfAMissingFileReadsAsAMissingFileNotAMessagingFailure) {
    // Only the existence of the path is tested; nothing is opened.
    kiv_cert_info r = blank();
    r.ca_count = 2;
    // Position 0 is answered from the name inside the record, so the missing file has to stand at
    // position 1 for its path to matter.
    put(r.ca_files[1], "no-such-ca-for-the-cpp-interface-test.pem");
    auto [der, error] = cert_info_view(r).get_ca_name_from_cert_info(1);
    // One error is read in several ways: as the raw 32 bits, as the standard condition for a
    // missing file, and as the library's own code and kind.
    EXPECT_EQ(result_of(error), 0x80DB0002u);
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(error, errc::ca_file_missing);
    EXPECT_EQ(kind_of(error), result_kind::ca_file_missing);
    EXPECT_EQ(error.message(), "a CA certificate file does not exist");
    EXPECT_TRUE(der.empty());
    // The same 32 bits from a messaging call stay a messaging failure.
    EXPECT_NE(make_error_code(0x80DB0002u), errc::ca_file_missing);
    // The bits alone do not settle the kind. Here make_error_code() gets the same number and the
    // result is a messaging failure, so the two must not be merged by value.
    EXPECT_EQ(kind_of(make_error_code(0x80DB0002u)), result_kind::messaging);
}

// The verification detail read as a text stays inside its 1024 bytes too.
TEST(VerificationDetail, TextEndsAtTheFirstNulOrWithTheField) {
    verify_result v;
    const char text[] = "certificate revoked; subject: CN=revoked";
    // sizeof text counts the terminating NUL, so the NUL is copied too and index sizeof text is
    // the first byte behind it.
    std::memcpy(v.block.verify_detail, text, sizeof text);
    v.block.verify_detail[sizeof text] = 'x';  // after the NUL: not part of the text
    EXPECT_EQ(v.verify_detail_text(), text);

    // All 1024 bytes are filled and no NUL is left, so only the field's size can end the text.
    std::memset(v.block.verify_detail, 'd', sizeof v.block.verify_detail);
    EXPECT_EQ(v.verify_detail_text(), std::string(1024, 'd'));

    // A NUL in the first byte makes the text empty, even though 1023 letters still follow it.
    v.block.verify_detail[0] = 0;
    EXPECT_TRUE(v.verify_detail_text().empty());
}

}  // namespace
}  // namespace ostrel::test
