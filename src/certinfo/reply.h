// Layout of the certificate information reply: a 16-byte header, then one
// entry per record, back to back.  Every word is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ostrel.h>

namespace ostrel::certinfo {

// Header: reply_type, reply_status, reply_data_len, no_entries.
constexpr uint32_t kHeaderSize = 16;
constexpr size_t kReplyDataLenOffset = 8;
constexpr size_t kNoEntriesOffset = 12;

// Entry: entry_len, info_word_1, info_word_2, ca_count, five method slots,
// count, first_ca_name_len (44 bytes), then first_ca_name, the five texts
// and the counted file names.  An entry ends with the NUL of its last text.
constexpr uint32_t kEntryFixedSize = 44;

constexpr size_t kRecordSize = sizeof(kiv_cert_info);
constexpr uint32_t kMaxFirstCaNameLen = sizeof(kiv_cert_info::first_ca_name);
constexpr uint32_t kMaxEntrySize =
    kEntryFixedSize + kMaxFirstCaNameLen + sizeof(kiv_cert_info::long_text) + sizeof(kiv_cert_info::short_text_1) +
    sizeof(kiv_cert_info::short_text_2) + sizeof(kiv_cert_info::mid_text_1) + sizeof(kiv_cert_info::mid_text_2) +
    sizeof(kiv_cert_info::ca_files);

static_assert(kRecordSize == 3512, "a record is 3512 bytes");
static_assert(kMaxFirstCaNameLen == 513, "first_ca_name holds 513 bytes");
static_assert(kMaxEntrySize == 3516, "the largest entry is 3516 bytes");
static_assert(sizeof(kiv_cert_info::ca_files[0]) == 193, "a file name field is 193 bytes");

// The encoder's one buffer: n records' worth plus 268 bytes.  Both sides
// grow linearly in n, so holding at 0 and at 16 records it holds for every
// count between: the header and n entries of the largest size always fit.
constexpr size_t working_size(size_t n) { return n * kRecordSize + 268; }
static_assert(kHeaderSize <= working_size(0), "an empty reply fits");
static_assert(kHeaderSize + CERT_INFO_MAX_ENTRIES * size_t{kMaxEntrySize} <= working_size(CERT_INFO_MAX_ENTRIES),
              "sixteen largest entries fit");

}  // namespace ostrel::certinfo
