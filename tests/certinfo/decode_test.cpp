// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information reply decoder: records, trace lines, every
// refused payload and its one copy and one array.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/certinfo_util.h"

namespace ostrel::test {
namespace {

using alloc::Kind;

// The tests compare trace output as one exact string, so the helpers below must match the
// decoder's lines to the character, spacing included.
const std::string kPrefix = "unpack_cert_info_from_reply: ";

// Takes a signed value because the trace prints these words as signed 32-bit numbers: 0x80000000
// appears as -2147483648 and 0xFFFFFFFF as -1. A caller with a large unsigned word has to convert
// it first.
std::string status_line(long v) { return kPrefix + "reply_status: " + std::to_string(v); }
std::string data_len_line(long v) { return kPrefix + "reply_data_len : " + std::to_string(v); }
std::string entries_line(long v) { return kPrefix + "no_entries: " + std::to_string(v); }
std::string entry_line(int i, long len) { return kPrefix + std::to_string(i) + " th entry_len " + std::to_string(len); }
std::string entry_error(int i) { return kPrefix + std::to_string(i) + " th entry parse error"; }
// Differs from entry_error(): that line names the entry whose parsing failed, while this one
// follows entries that parsed but do not end where reply_data_len says.
const std::string kParseError = kPrefix + "parse error";


// The sizes are asserted before the loop, so indexing d.records stays in range. A failed ASSERT
// leaves this helper but not the calling test, which goes on to its next statement.
void expect_records(const Decoded &d, const std::vector<kiv_cert_info> &expected) {
    ASSERT_EQ(d.n, expected.size());
    ASSERT_EQ(d.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(first_difference(d.records[i], expected[i]), -1) << "record " << i;
}

TEST(Decoder, TheWorkedExampleGivesBothRecordsBack) {
    // The sizes add up as 16 bytes of header, 49 for the entry with empty fields and 60 for the
    // other: 125 in all.
    const Bytes payload = reply_of({entry_of({}), entry_of(sixty_byte_fields())});
    ASSERT_EQ(payload.size(), 125u);
    Decoded d = decode(payload);
    ASSERT_EQ(d.rc, 0u);
    expect_records(d, {record_of({}), record_of(sixty_byte_fields())});
    EXPECT_EQ(d.out, lines({status_line(0), data_len_line(125), entries_line(2), entry_line(0, 49),
                            entry_line(1, 60)}));
}

// Every byte that the reply does not carry ends zero, whatever the
// allocator handed out (decode() hands out garbage): the records equal the
// zeroed records that hold the carried fields.
TEST(Decoder, MakesOneCopyAndOneArrayOfZeroedRecords) {
    const Bytes payload = reply_of({entry_of({}), entry_of(sixty_byte_fields())});
    Decoded d = decode(payload);
    ASSERT_EQ(d.rc, 0u);
    expect_records(d, {record_of({}), record_of(sixty_byte_fields())});
    // Exactly three events in this order: the copy of the payload, the array sized for both
    // records at once (2 times 3512 is 7024 bytes), and the release of the copy. A further
    // allocation, or one array per entry, would fail here.
    ASSERT_EQ(d.events.size(), 3u);
    EXPECT_TRUE(alloc::new_block(d.events[0]));
    EXPECT_EQ(d.events[0].size, payload.size());
    EXPECT_TRUE(alloc::new_block(d.events[1]));
    EXPECT_EQ(d.events[1].size, 2u * 3512);
    EXPECT_EQ(d.events[2].kind, Kind::free);
    EXPECT_EQ(d.events[2].ptr, d.events[0].ptr);
    EXPECT_EQ(d.live, 1u);  // the array, now the caller's
}

TEST(Decoder, NeverWritesThePayload) {
    const Bytes payload = reply_of({entry_of(sixty_byte_fields())});
    PageEnd page;
    // The payload has to be in place before seal(), since nothing can be written to the page
    // afterwards. The page object must also outlive the decode, because p points into it.
    const uint8_t *p = page.at_end(payload);
    page.seal();  // a write to the payload would fault
    Decoded d = decode(p, static_cast<uint32_t>(payload.size()));
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(Bytes(p, p + payload.size()), payload);
}

// A payload, what the decoder must return and the lines it must write.
struct Row {
    // Also becomes the test's name through the generator below, so it must be unique and hold
    // nothing but letters, digits and underscores.
    const char *name;
    Bytes payload;
    // Either zero, the service's own status handed through unchanged, or CERT_ERR_BAD_DATA.
    uint32_t rc;
    // The whole expected trace, compared exactly; an empty string means that the decoder refuses
    // the payload before writing a line.
    std::string out;
};

std::vector<Row> rows() {
    const Bytes e49 = entry_of({});
    const Bytes e60 = entry_of(sixty_byte_fields());
    const Bytes two = reply_of({e49, e60});
    // 125 bytes become 120. The second entry starts at 16 + 49 = 65 and claims 60 bytes, so it
    // would end at 125. The block below rewrites reply_data_len, at offset 8, to 120 so that it
    // agrees with the shortened payload.
    Bytes truncated(two.begin(), two.end() - 5);  // the second entry runs past the end
    {
        const Bytes len = be_words({static_cast<uint32_t>(truncated.size())});
        std::copy(len.begin(), len.end(), truncated.begin() + 8);
    }
    Fields unterminated;
    unterminated.long_text = "abc";
    Bytes cut = reply_of({entry_of(unterminated)});  // ends inside long_text
    // 16 bytes of header, 44 of the entry before long_text, then the three letters without their
    // NUL: 63 bytes. The entry still claims 52, so a search for the terminator meets the end of
    // the payload first.
    cut.resize(16 + 44 + 3);
    {
        const Bytes len = be_words({static_cast<uint32_t>(cut.size())});
        std::copy(len.begin(), len.end(), cut.begin() + 8);
    }
    auto one = [](const Fields &f) { return reply_of({entry_of(f)}); };
    auto one_len = [](const Fields &f) { return static_cast<long>(entry_of(f).size()); };
    // The trace of a single entry whose own length is right but whose contents break a limit. For
    // a long_text of 513 characters the entry is 49 + 513 = 562 bytes and the payload 578, and the
    // entry's length line comes before its error.
    auto first_entry_refused = [&](const Fields &f) {
        const Bytes p = one(f);
        return lines({status_line(0), data_len_line(static_cast<long>(p.size())), entries_line(1),
                      entry_line(0, one_len(f)), entry_error(0)});
    };
    // From here to ca11 the fields go past their limits, mostly by one: texts hold 512, 64 or 192
    // characters, the CA name 513 bytes and the file list 10 names.
    // FieldsFilledToTheirLimitsAreAccepted covers the accepted side, so change both together.
    Fields long513;
    long513.long_text = std::string(513, 'L');
    Fields short1_65;
    short1_65.short_text_1 = std::string(65, 'a');
    Fields short2_65;
    short2_65.short_text_2 = std::string(65, 'b');
    Fields mid1_193;
    mid1_193.mid_text_1 = std::string(193, 'c');
    Fields mid2_193;
    mid2_193.mid_text_2 = std::string(193, 'd');
    Fields file193;
    // The first name is good, so the refusal has to come from checking a later name in the list.
    file193.ca_files = {"ok.pem", std::string(193, 'e')};
    Fields name514;
    name514.first_ca_name = Bytes(514, 0x30);
    Fields name_max;
    // Claims 4294967295 bytes while carrying none. Added to an offset in 32 bits this would wrap,
    // for example 40 + 0xFFFFFFFF to 39, so a check made on such a sum would let it through.
    name_max.first_ca_name_len = 0xFFFFFFFFu;
    Fields ca11;
    ca11.ca_files = std::vector<std::string>(11, "ca.pem");
    Fields count6;
    count6.methods = {1, 2, 3, 4, 5};
    // The entry keeps its five method slots and its 49 bytes; the count alone is wrong. Such a
    // count has its own trace line, in place of the entry's parse error.
    count6.count = 6;
    Fields count_max;
    count_max.count = 0xFFFFFFFFu;

    // A header and nothing more. The nonzero status must be returned before the absurd length and
    // count are judged.
    const Bytes header_only_status = be_words({1, 0x40DB1234u, 0xFFFFFFFFu, 0xFFFFFFFFu});
    // One byte short of a header. Its status word is complete and nonzero, yet the size check
    // comes first, so the result is CERT_ERR_BAD_DATA and not the status.
    Bytes fifteen = be_words({1, 0x40DB1234u, 16, 0});
    fifteen.pop_back();
    // Together the rows fix the order of the checks: header size, status, a reply_data_len of
    // zero, an entry count of zero or above 16, the entries in turn, and last whether they end at
    // reply_data_len. Moving a check changes the code returned or the lines written. The
    // dataLenZero row, for instance, succeeds despite a count of 0xFFFFFFFF, because the count is
    // not reached.
    return {
        // What the service's reply format tests.
        {"statusNonzero", reply_of({e49}, {.reply_status = 0x80001234u}), 0x80001234u,
         lines({status_line(static_cast<int32_t>(0x80001234u)), data_len_line(65)})},
        {"statusMostNegative", reply_of({e49}, {.reply_status = 0x80000000u}), 0x80000000u,
         lines({kPrefix + "reply_status: -2147483648", data_len_line(65)})},
        {"statusNonzeroWhateverFollows", header_only_status, 0x40DB1234u,
         lines({status_line(0x40DB1234), data_len_line(-1)})},
        {"dataLenZero", be_words({1, 0, 0, 0xFFFFFFFFu}), 0, lines({status_line(0), data_len_line(0)})},
        {"noEntriesZero", be_words({1, 0, 999, 0}), 0, lines({status_line(0), data_len_line(999), entries_line(0)})},
        {"noEntries17", reply_of({e49}, {.no_entries = 17}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(65), entries_line(17)})},
        {"noEntriesMax", reply_of({e49}, {.no_entries = 0xFFFFFFFFu}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(65), entries_line(-1)})},
        {"count6", one(count6), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(65), entries_line(1), entry_line(0, 49),
                kPrefix + "revoke_check_methods.count 6 exceeds max"})},
        {"countMax", one(count_max), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(65), entries_line(1), entry_line(0, 49),
                kPrefix + "revoke_check_methods.count -1 exceeds max"})},
        {"firstEntryLenOneMore", reply_of({entry_of({}, 50), e60}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(125), entries_line(2), entry_line(0, 50), entry_error(0)})},
        {"secondEntryLenOneLess", reply_of({e49, entry_of(sixty_byte_fields(), 59)}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(125), entries_line(2), entry_line(0, 49), entry_line(1, 59),
                entry_error(1)})},
        {"dataLenOneMore", reply_of({e49, e60}, {.reply_data_len = 126}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(126), entries_line(2), entry_line(0, 49), entry_line(1, 60),
                kParseError})},
        {"dataLenOneLess", reply_of({e49, e60}, {.reply_data_len = 124}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(124), entries_line(2), entry_line(0, 49), entry_line(1, 60),
                kParseError})},
        {"fewerEntriesThanCounted", reply_of({e49}, {.no_entries = 2}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(65), entries_line(2), entry_line(0, 49), entry_error(1)})},
        // Decided here: payloads that break a rule the reply format leaves untested.
        {"empty", {}, CERT_ERR_BAD_DATA, ""},
        {"oneByte", {0}, CERT_ERR_BAD_DATA, ""},
        {"fifteenBytesWithStatus", fifteen, CERT_ERR_BAD_DATA, ""},
        {"dataLenBeyondPayload", reply_of({e49, e60}, {.reply_data_len = 0xFFFFFFFFu}), CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(-1), entries_line(2), entry_line(0, 49), entry_line(1, 60),
                kParseError})},
        {"entryPastTheEnd", truncated, CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(120), entries_line(2), entry_line(0, 49), entry_line(1, 60),
                entry_error(1)})},
        {"textWithoutNulInPayload", cut, CERT_ERR_BAD_DATA,
         lines({status_line(0), data_len_line(63), entries_line(1), entry_line(0, 52), entry_error(0)})},
        {"longText513", one(long513), CERT_ERR_BAD_DATA, first_entry_refused(long513)},
        {"shortText1_65", one(short1_65), CERT_ERR_BAD_DATA, first_entry_refused(short1_65)},
        {"shortText2_65", one(short2_65), CERT_ERR_BAD_DATA, first_entry_refused(short2_65)},
        {"midText1_193", one(mid1_193), CERT_ERR_BAD_DATA, first_entry_refused(mid1_193)},
        {"midText2_193", one(mid2_193), CERT_ERR_BAD_DATA, first_entry_refused(mid2_193)},
        {"fileName193", one(file193), CERT_ERR_BAD_DATA, first_entry_refused(file193)},
        {"firstCaNameLen514", one(name514), CERT_ERR_BAD_DATA, first_entry_refused(name514)},
        {"firstCaNameLenMax", one(name_max), CERT_ERR_BAD_DATA, first_entry_refused(name_max)},
        {"caCount11", one(ca11), CERT_ERR_BAD_DATA, first_entry_refused(ca11)},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failure would print the raw bytes of the Row.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class DecoderRow : public ::testing::TestWithParam<Row> {};

// Holds for the two rows that return zero as well: a reply without entries also clears the outputs
// and leaves no block behind.
TEST_P(DecoderRow, ReturnsItsCodeWritesItsLinesAndKeepsNothing) {
    const Row &row = GetParam();
    Decoded d = decode(row.payload);
    EXPECT_EQ(d.rc, row.rc);
    EXPECT_TRUE(d.cleared);
    EXPECT_EQ(d.out, row.out);
    EXPECT_EQ(d.live, 0u);
    // An array exists only once the entries are reached; a payload too short
    // for its header is refused before its copy is made.
    size_t blocks = 0;
    for (const auto &ev : d.events) blocks += alloc::new_block(ev);
    const size_t copies = row.payload.size() < 16 ? 0u : 1u;
    // The leading space matters: the text occurs in both the length line and the error line of an
    // entry, but not in the closing parse error. So noEntries17 expects one block, the copy, while
    // count6 expects two.
    const size_t arrays = row.out.find(" th entry") == std::string::npos ? 0u : 1u;
    EXPECT_EQ(blocks, copies + arrays);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, DecoderRow, ::testing::ValuesIn(rows()),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(Decoder, BytesAfterReplyDataLenAndTheReplyTypeAreIgnored) {
    const Bytes e60 = entry_of(sixty_byte_fields());
    const std::vector<kiv_cert_info> expected = {record_of(sixty_byte_fields())};
    Bytes trailing = reply_of({e60});
    // Added after reply_of() has set reply_data_len, so the header still says 76 while the payload
    // has 81 bytes. The entries must end exactly at reply_data_len, but the payload may go on
    // beyond it.
    trailing.insert(trailing.end(), {0xFF, 0x00, 0xFF, 0x00, 0x12});
    for (const Bytes &payload : {trailing, reply_of({e60}, {.reply_type = 7}), reply_of({e60}, {.reply_type = 0})}) {
        Decoded d = decode(payload);
        ASSERT_EQ(d.rc, 0u);
        expect_records(d, expected);
    }
}

TEST(Decoder, FieldsFilledToTheirLimitsAreAccepted) {
    Fields f = full_length_texts();
    f.first_ca_name = Bytes(513, 0);
    f.methods = {9, 8, 7, 6, 5};
    f.ca_files = std::vector<std::string>(10, std::string(192, 'e'));
    Decoded d = decode(reply_of({entry_of(f)}));
    ASSERT_EQ(d.rc, 0u);
    expect_records(d, {record_of(f)});
}

TEST(Decoder, MethodSlotsBeyondCountAreIgnored) {
    Fields f;
    f.methods = {5, 6};
    Bytes entry = entry_of(f);
    const Bytes junk = be_words({0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF});
    // Slot 0 lies at byte 16 of the entry, so slot 2 starts at 16 + 2 * 4 = 24. The three words
    // end at byte 36 and overwrite in place, which leaves the entry's length correct.
    std::copy(junk.begin(), junk.end(), entry.begin() + 24);  // slots 2 to 4
    Decoded d = decode(reply_of({entry}));
    ASSERT_EQ(d.rc, 0u);
    expect_records(d, {record_of(f)});
}

TEST(Decoder, AFailedCopyGivesNoMemoryAndNoLineAtAll) {
    // The first allocation is the copy. The empty trace shows that it is made before any line is
    // written, even the status line.
    Decoded d = decode(reply_of({entry_of({})}), alloc::failing(1));
    EXPECT_EQ(d.rc, CERT_ERR_NO_MEMORY);
    EXPECT_TRUE(d.cleared);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.live, 0u);
}

TEST(Decoder, AFailedArrayGivesNoMemoryAndReleasesTheCopy) {
    // The second allocation is the array. The trace stops after the entry count, so the array is
    // requested before the first entry is read, and the copy made earlier must be freed on this
    // path too.
    Decoded d = decode(reply_of({entry_of({})}), alloc::failing(2));
    EXPECT_EQ(d.rc, CERT_ERR_NO_MEMORY);
    EXPECT_TRUE(d.cleared);
    EXPECT_EQ(d.out, lines({status_line(0), data_len_line(65), entries_line(1)}));
    EXPECT_EQ(d.live, 0u);
}

// Records with every carried byte set and garbage in every byte that the
// format does not carry.
kiv_cert_info with_garbage(const kiv_cert_info &clean, uint8_t junk) {
    kiv_cert_info r = clean;
    // Leaves the text and its NUL alone and fills what follows. A text that fills its field, such
    // as 64 characters in 65 bytes, has nothing after the NUL and is left as it is.
    auto fill_after_text = [junk](char *field, size_t size) {
        const size_t len = std::strlen(field);
        if (len + 1 < size) std::memset(field + len + 1, junk, size - len - 1);
    };
    // Multiplying by 0x01010101 repeats the junk byte through the word: 0xA7 gives 0xA7A7A7A7.
    for (uint32_t j = r.revoke_check_methods.count; j < REVOKE_CHECK_METHODS_MAX; ++j)
        r.revoke_check_methods.methods[j] = 0x01010101u * junk;
    // This field is raw bytes that may include zeros, so its unused part starts at
    // first_ca_name_len and not after a NUL.
    if (r.first_ca_name_len < sizeof r.first_ca_name)
        std::memset(r.first_ca_name + r.first_ca_name_len, junk, sizeof r.first_ca_name - r.first_ca_name_len);
    fill_after_text(r.long_text, sizeof r.long_text);
    fill_after_text(r.short_text_1, sizeof r.short_text_1);
    fill_after_text(r.short_text_2, sizeof r.short_text_2);
    fill_after_text(r.mid_text_1, sizeof r.mid_text_1);
    fill_after_text(r.mid_text_2, sizeof r.mid_text_2);
    for (uint32_t k = 0; k < CA_FILES_MAX; ++k) {
        // A slot in use keeps its name; an unused slot is filled whole and has no terminator, so
        // reading it as text would run on.
        if (k < r.ca_count) fill_after_text(r.ca_files[k], sizeof r.ca_files[k]);
        else std::memset(r.ca_files[k], junk, sizeof r.ca_files[k]);
    }
    return r;
}

TEST(RoundTrip, CarriedBytesComeBackEqualAndEveryOtherByteZero) {
    std::vector<kiv_cert_info> clean;
    // The remainders keep each field within its limit, for example i % 6 gives 0 to 5 methods and
    // % 193 gives 0 to 192 characters, while the multipliers vary the lengths between records.
    // Record 0 has no methods, names or texts; record 5 has five methods, 0x501 to 0x505.
    for (uint32_t i = 0; i < 16; ++i) {
        Fields f;
        f.info_word_1 = 0xC0000000u | i;
        f.info_word_2 = ~i;
        for (uint32_t j = 0; j < i % 6; ++j) f.methods.push_back(0x100 * i + j + 1);
        for (uint32_t b = 0; b < (i * 37) % 514; ++b) f.first_ca_name.push_back(static_cast<uint8_t>(b * i));
        f.long_text = std::string((i * 61) % 513, static_cast<char>('A' + i));
        f.short_text_1 = std::string((i * 5) % 65, 's');
        f.short_text_2 = std::string((i * 11) % 65, 't');
        f.mid_text_1 = std::string((i * 23) % 193, 'm');
        f.mid_text_2 = std::string((i * 29) % 193, 'n');
        for (uint32_t k = 0; k < i % 11; ++k) f.ca_files.push_back(std::string((k * 19 + i) % 193, 'f'));
        clean.push_back(record_of(f));
    }
    // Replaces the generated record 3, so the largest record sits among shorter ones in the run of
    // sixteen.
    clean[3] = largest_record(3);
    std::vector<kiv_cert_info> dirty;
    // The encoder is given the dirty records but the result is compared with the clean ones, so
    // garbage that survived the trip in any byte would show as a difference.
    for (const auto &r : clean) dirty.push_back(with_garbage(r, 0xA7));

    // One record, the empty one; two, where the second must start right after the first; and
    // sixteen, the most that the decoder accepts.
    for (size_t n : {1u, 2u, 16u}) {
        const std::vector<kiv_cert_info> in(dirty.begin(), dirty.begin() + static_cast<long>(n));
        Encoded e = encode(in);
        ASSERT_EQ(e.rc, 0u);
        Decoded d = decode(e.bytes);
        ASSERT_EQ(d.rc, 0u);
        expect_records(d, std::vector<kiv_cert_info>(clean.begin(), clean.begin() + static_cast<long>(n)));
    }
}

TEST(RoundTrip, ALongTextOfFiveHundredTwelveCharactersComesBackWhole) {
    Fields f;
    // The last character differs from the rest, so a copy that drops or replaces it shows plainly.
    // With its NUL the text takes 513 bytes.
    f.long_text = std::string(511, 'x') + "!";
    Encoded e = encode({record_of(f)});
    ASSERT_EQ(e.rc, 0u);
    Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0u);
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(std::string(d.records[0].long_text), f.long_text);
    expect_records(d, {record_of(f)});
}

TEST(RoundTrip, FirstCaNameWithZeroBytesComesBackWhole) {
    Fields f;
    // Zeros at the start, in the middle and at the end: code that treated the name as a C string
    // would see length 0 instead of 6.
    f.first_ca_name = {0x00, 0x30, 0x00, 0x00, 0x31, 0x00};
    Encoded e = encode({record_of(f)});
    ASSERT_EQ(e.rc, 0u);
    Decoded d = decode(e.bytes);
    ASSERT_EQ(d.rc, 0u);
    expect_records(d, {record_of(f)});
    const uint32_t len = d.records[0].first_ca_name_len;  // by value: the field is unaligned
    EXPECT_EQ(len, 6u);
}

}  // namespace
}  // namespace ostrel::test
