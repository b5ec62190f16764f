// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/certinfo_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

// Builds test data from a Fields description by two separate routes, record_of for the struct and
// entry_of with reply_of for the wire bytes, so that the codec can be checked against data it had
// no part in making. The encode and decode overloads preset the outputs to marker values, run the
// library call under a stdout capture and an allocation recording, copy what was stored into
// vectors and free the block. PageEnd puts bytes directly before an inaccessible page, so that an
// access past their end faults.
void put_text(char *field, size_t size, const std::string &text) {
    EXPECT_LT(text.size(), size) << "a test text must fit its field";
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The terminator is part of the entry, so an empty text still takes one byte.
void append(Bytes &out, const std::string &text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Gives printable characters from '!' to '~', never a space or a zero. 7 and 94 share no factor,
// so the pattern repeats only after 94 characters. Seed 1 starts at 33 + 31 = 64, '@', and goes on
// with 71, 'G'.
std::string text_of(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (seed * 31 + i * 7) % 94);
    return s;
}

// What the outputs hold before a call: the call must clear them at once.
kiv_cert_info *const kUnsetRecords = reinterpret_cast<kiv_cert_info *>(uintptr_t{0x5A5A5A50});
// Only compared, never dereferenced or freed: it tells a call that left the output alone from one
// that stored null or a block.
uint8_t *const kUnsetReply = reinterpret_cast<uint8_t *>(uintptr_t{0x5A5A5A50});

}  // namespace

// Each field has its own letter, so text that lands in the wrong field shows.
Fields full_length_texts() {
    Fields f;
    f.long_text = std::string(512, 'L');
    f.short_text_1 = std::string(64, 'a');
    f.short_text_2 = std::string(64, 'b');
    f.mid_text_1 = std::string(192, 'c');
    f.mid_text_2 = std::string(192, 'd');
    return f;
}

// Eleven words make 44 bytes and the CA name 3. The five texts with their terminators take 4 + 3 +
// 1 + 1 + 2 = 11 and the one file 2, so 44 + 3 + 11 + 2 = 60.
Fields sixty_byte_fields() {
    Fields f;
    f.info_word_1 = 0x01020304;
    f.info_word_2 = 0xA0B0C0D0;
    f.methods = {0x11223344};
    f.first_ca_name = {0x30, 0x00, 0x05};
    f.long_text = "abc";
    f.short_text_1 = "de";
    f.mid_text_2 = "g";
    f.ca_files = {"f"};
    return f;
}

kiv_cert_info record_of(const Fields &f) {
    kiv_cert_info r;
    // Clears padding and unused array tails too, since first_difference compares every byte. It
    // also supplies the terminators, which put_text does not copy.
    std::memset(&r, 0, sizeof r);
    r.info_word_1 = f.info_word_1;
    r.info_word_2 = f.info_word_2;
    // A count that is set wins over the vector's size, so a record can claim a number that
    // disagrees with what it holds.
    r.ca_count = f.ca_count.value_or(static_cast<uint32_t>(f.ca_files.size()));
    for (size_t j = 0; j < f.methods.size() && j < REVOKE_CHECK_METHODS_MAX; ++j)
        r.revoke_check_methods.methods[j] = f.methods[j];
    r.revoke_check_methods.count = f.count.value_or(static_cast<uint32_t>(f.methods.size()));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes. A longer name is cut to the field, while its length below still follows the
    // vector.
    if (!f.first_ca_name.empty())
        std::memcpy(r.first_ca_name, f.first_ca_name.data(), std::min(f.first_ca_name.size(), sizeof r.first_ca_name));
    r.first_ca_name_len = f.first_ca_name_len.value_or(static_cast<uint32_t>(f.first_ca_name.size()));
    put_text(r.long_text, sizeof r.long_text, f.long_text);
    put_text(r.short_text_1, sizeof r.short_text_1, f.short_text_1);
    put_text(r.short_text_2, sizeof r.short_text_2, f.short_text_2);
    put_text(r.mid_text_1, sizeof r.mid_text_1, f.mid_text_1);
    put_text(r.mid_text_2, sizeof r.mid_text_2, f.mid_text_2);
    for (size_t k = 0; k < f.ca_files.size() && k < CA_FILES_MAX; ++k)
        put_text(r.ca_files[k], sizeof r.ca_files[k], f.ca_files[k]);
    return r;
}

Bytes entry_of(const Fields &f, std::optional<uint32_t> entry_len) {
    uint32_t slots[REVOKE_CHECK_METHODS_MAX] = {};
    for (size_t j = 0; j < f.methods.size() && j < REVOKE_CHECK_METHODS_MAX; ++j) slots[j] = f.methods[j];
    // The leading 0 holds the place of the entry length, which is known only once everything has
    // been appended.
    Bytes e = be_words({0, f.info_word_1, f.info_word_2,
                        f.ca_count.value_or(static_cast<uint32_t>(f.ca_files.size())), slots[0], slots[1], slots[2],
                        slots[3], slots[4], f.count.value_or(static_cast<uint32_t>(f.methods.size())),
                        f.first_ca_name_len.value_or(static_cast<uint32_t>(f.first_ca_name.size()))});
    e.insert(e.end(), f.first_ca_name.begin(), f.first_ca_name.end());
    // The order is that of the wire. Nothing but the zero bytes separates the texts, so an empty
    // one must still be appended.
    for (const std::string *t : {&f.long_text, &f.short_text_1, &f.short_text_2, &f.mid_text_1, &f.mid_text_2})
        append(e, *t);
    for (const std::string &file : f.ca_files) append(e, file);
    // The length counts the whole entry, its own word included. A given entry_len changes these
    // four bytes and leaves the data as it is.
    const Bytes len = be_words({entry_len.value_or(static_cast<uint32_t>(e.size()))});
    std::copy(len.begin(), len.end(), e.begin());
    return e;
}

Bytes reply_of(const std::vector<Bytes> &entries, const Header &h) {
    Bytes body;
    for (const Bytes &e : entries) body.insert(body.end(), e.begin(), e.end());
    // The 16 is the header's four words. Two 60-byte entries give a size of 136 and, by default, a
    // no_entries of 2.
    const uint32_t size = static_cast<uint32_t>(16 + body.size());
    return concat({be_words({h.reply_type, h.reply_status, h.reply_data_len.value_or(size),
                             h.no_entries.value_or(static_cast<uint32_t>(entries.size()))}),
                   body});
}

kiv_cert_info largest_record(uint32_t seed) {
    Fields f;
    f.info_word_1 = 0x10000000u + seed;
    // Moves down as the seed goes up, so the two words never change in step.
    f.info_word_2 = 0xF0000000u - seed;
    f.methods = {seed + 1, seed + 2, seed + 3, seed + 4, seed + 5};
    for (size_t i = 0; i < 513; ++i) f.first_ca_name.push_back(static_cast<uint8_t>(seed + i * 13));
    f.long_text = text_of(512, seed);
    f.short_text_1 = text_of(64, seed + 1);
    f.short_text_2 = text_of(64, seed + 2);
    f.mid_text_1 = text_of(192, seed + 3);
    f.mid_text_2 = text_of(192, seed + 4);
    // The offsets go on from those of the texts above, so each file name starts at a different
    // point of the pattern than its neighbours.
    for (uint32_t k = 0; k < CA_FILES_MAX; ++k) f.ca_files.push_back(text_of(192, seed + 5 + k));
    return record_of(f);
}

kiv_cert_info typical_record(uint32_t seed) {
    Fields f;
    f.info_word_1 = seed;
    f.info_word_2 = 2;
    f.methods = {1, 2};
    for (size_t i = 0; i < 96; ++i) f.first_ca_name.push_back(static_cast<uint8_t>(seed + i));
    f.long_text = "CN=host" + std::to_string(seed) + ".example.internal,O=Example Operations,C=XX";
    f.short_text_1 = "2031-01-01T00:00:00Z";
    f.short_text_2 = std::to_string(100000 + seed);
    f.mid_text_1 = "CN=Example Issuing CA 2,O=Example Operations";
    f.mid_text_2 = "sha256WithRSAEncryption";
    f.ca_files = {"root_ca.pem", "issuing_ca_2.pem"};
    return record_of(f);
}

std::string lines(std::initializer_list<std::string> texts) {
    std::string out;
    for (const std::string &t : texts) out += t + "\n";
    return out;
}

// Looks at whole objects, including padding and the bytes behind a terminator, so both records
// need those bytes cleared to count as equal.
long first_difference(const kiv_cert_info &a, const kiv_cert_info &b) {
    const auto *pa = reinterpret_cast<const uint8_t *>(&a);
    const auto *pb = reinterpret_cast<const uint8_t *>(&b);
    for (size_t i = 0; i < sizeof a; ++i)
        if (pa[i] != pb[i]) return static_cast<long>(i);
    return -1;
}

Encoded encode(const kiv_cert_info *records, int32_t n, alloc::Options options) {
    Encoded e;
    uint8_t *reply = kUnsetReply;
    // Nonzero, so that a length of 0 afterwards proves that the call wrote it.
    uint32_t len = 0xA5A5A5A5u;
    // The capture starts before the recording and is read after it ends, which keeps the capture's
    // own allocations out of the events.
    testing::internal::CaptureStdout();
    {
        alloc::Recording rec(options);
        e.rc = pack_cert_info_to_reply(records, n, &reply, &len);
        // Stopped before the events are copied out, so that the copying is not recorded.
        rec.stop();
        e.events = rec.events();
        e.live = rec.live();
    }
    e.out = testing::internal::GetCapturedStdout();
    e.cleared = reply == nullptr && len == 0;
    // The marker and null own nothing. Any other pointer is a block that passed to the caller and
    // has to be freed here.
    if (reply != nullptr && reply != kUnsetReply) {
        e.bytes.assign(reply, reply + len);
        std::free(reply);
    }
    return e;
}

Encoded encode(const std::vector<kiv_cert_info> &records, alloc::Options options) {
    return encode(records.data(), static_cast<int32_t>(records.size()), options);
}

Decoded decode(const void *payload, uint32_t size, alloc::Options options) {
    Decoded d;
    kiv_cert_info *records = kUnsetRecords;
    uint32_t n = 0xA5A5A5A5u;
    testing::internal::CaptureStdout();
    {
        alloc::Recording rec(options);
        d.rc = unpack_cert_info_from_reply(payload, size, &records, &n);
        rec.stop();
        d.events = rec.events();
        d.live = rec.live();
    }
    d.out = testing::internal::GetCapturedStdout();
    d.cleared = records == nullptr && n == 0;
    // Kept even when no records were stored, so a test can see what a failed call left in the
    // count.
    d.n = n;
    if (records != nullptr && records != kUnsetRecords) {
        // n counts records, not bytes, so the pointer arithmetic steps by whole structs.
        d.records.assign(records, records + n);
        std::free(records);
    }
    return d;
}

Decoded decode(const Bytes &payload, alloc::Options options) {
    return decode(payload.data(), static_cast<uint32_t>(payload.size()), options);
}

PageEnd::PageEnd(size_t capacity) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192.
    body_ = (capacity + page - 1) / page * page;
    map_len_ = body_ + page;
    // One mapping covers the body and the extra page, which guarantees that they are adjacent;
    // mprotect then closes the last page.
    void *p = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(p);
    if (mprotect(base_ + body_, page, PROT_NONE) != 0) std::abort();
}

PageEnd::~PageEnd() { munmap(base_, map_len_); }

// Data must be placed first, since at_end() would fault on its copy afterwards.
void PageEnd::seal() {
    if (mprotect(base_, body_, PROT_READ) != 0) std::abort();
}

// Counts back from the boundary: in a 4096-byte body, 60 bytes start at offset 4036. Every call
// ends at the same place, so a later one overlaps an earlier one, and the result may be unaligned.
uint8_t *PageEnd::room(size_t size) {
    if (size > body_) std::abort();
    return base_ + body_ - size;
}

// Empty input yields the boundary itself, a non-null pointer from which not even one byte can be
// read.
const uint8_t *PageEnd::at_end(const Bytes &bytes) {
    uint8_t *p = room(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
}

}  // namespace ostrel::test
