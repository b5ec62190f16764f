// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Records, entries and replies for the certificate information tests, built
// independently of the library, and traced calls of the encoder and decoder
// that capture standard output and the allocations made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ostrel.h>

#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {

// What one record holds, or one entry carries.  The three counts follow
// the sizes of their vectors unless set.
struct Fields {
    uint32_t info_word_1 = 0;
    uint32_t info_word_2 = 0;
    std::vector<uint32_t> methods;  // at most five
    std::optional<uint32_t> count;
    Bytes first_ca_name;
    std::optional<uint32_t> first_ca_name_len;
    std::string long_text, short_text_1, short_text_2, mid_text_1, mid_text_2;
    std::vector<std::string> ca_files;
    std::optional<uint32_t> ca_count;
};

// The record of the worked example whose entry is 60 bytes long (the other
// one, with every field empty, is Fields{}).
Fields sixty_byte_fields();

// Every text as long as its field allows (512, 64, 64, 192, 192
// characters); the rest as in Fields{}.
Fields full_length_texts();

// A zeroed record holding |f| (texts must fit their fields).
kiv_cert_info record_of(const Fields &f);

// The entry that carries |f|: entry_len is the entry's own size unless
// given.  Method slots beyond the methods given are 0.
Bytes entry_of(const Fields &f, std::optional<uint32_t> entry_len = {});

struct Header {
    uint32_t reply_type = 1;
    uint32_t reply_status = 0;
    std::optional<uint32_t> reply_data_len = std::nullopt;  // default: the reply's size
    std::optional<uint32_t> no_entries = std::nullopt;      // default: the number of entries
};
Bytes reply_of(const std::vector<Bytes> &entries, const Header &h = {});

// The largest record: every text and file name as long as its field allows,
// five methods, ten CAs and a 513-byte first CA name.  |seed| varies the bytes.
kiv_cert_info largest_record(uint32_t seed);
// A record with short texts, as the service typically sends.
kiv_cert_info typical_record(uint32_t seed);

// Trace lines as they appear on standard output: each text and a newline.
std::string lines(std::initializer_list<std::string> texts);

// Offset of the first byte in which two records differ, or -1.
long first_difference(const kiv_cert_info &a, const kiv_cert_info &b);

// Unless other options are given, the calls below run with malloc handing
// out blocks full of garbage, so that a byte of a reply or record that the
// codec leaves unwritten shows.

// The result of pack_cert_info_to_reply.
struct Encoded {
    uint32_t rc = 0;
    bool cleared = false;  // *reply is null and *reply_len 0
    Bytes bytes;           // the reply, when one was stored
    std::string out;       // standard output during the call
    std::vector<alloc::Event> events;
    size_t live = 0;  // blocks the call left allocated
};
Encoded encode(const kiv_cert_info *records, int32_t n, alloc::Options options = alloc::with_garbage());
Encoded encode(const std::vector<kiv_cert_info> &records, alloc::Options options = alloc::with_garbage());

// The result of unpack_cert_info_from_reply.
struct Decoded {
    uint32_t rc = 0;
    bool cleared = false;  // *records is null and *n 0
    uint32_t n = 0;
    std::vector<kiv_cert_info> records;
    std::string out;
    std::vector<alloc::Event> events;
    size_t live = 0;
};
Decoded decode(const void *payload, uint32_t size, alloc::Options options = alloc::with_garbage());
Decoded decode(const Bytes &payload, alloc::Options options = alloc::with_garbage());

// Mapped pages followed by an inaccessible one: bytes placed with at_end()
// end exactly where the inaccessible page begins.
class PageEnd {
public:
    explicit PageEnd(size_t capacity = 4096);
    ~PageEnd();
    PageEnd(const PageEnd &) = delete;
    PageEnd &operator=(const PageEnd &) = delete;
    // Copies |bytes| (at most the capacity) so that they end at the boundary.
    const uint8_t *at_end(const Bytes &bytes);
    // Room for |size| bytes (at most the capacity) ending at the boundary.
    uint8_t *room(size_t size);
    // Makes the pages read-only.
    void seal();

private:
    uint8_t *base_;
    size_t body_;
    size_t map_len_;
};

}  // namespace ostrel::test
