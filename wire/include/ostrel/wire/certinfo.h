// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information reply: a head, then one entry per record,
// back to back.  It answers the get-all request and is the payload of every
// certificate notification.  Words are big-endian on the wire; the structs
// hold them in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ostrel.h>

namespace ostrel::wire {

struct CertInfoReplyHead {
    uint32_t reply_type;      // CERT_REQ_GET_ALL_CERT_INFO; never read
    uint32_t reply_status;    // 0, or the service's status instead of records
    uint32_t reply_data_len;  // the whole reply: head and entries
    uint32_t no_entries;      // 0 to CERT_INFO_MAX_ENTRIES
};
inline constexpr uint32_t kCertInfoHeadSize = sizeof(CertInfoReplyHead);
static_assert(kCertInfoHeadSize == 16, "the reply's head is 16 bytes");
static_assert(offsetof(CertInfoReplyHead, reply_status) == 4 && offsetof(CertInfoReplyHead, reply_data_len) == 8 &&
                  offsetof(CertInfoReplyHead, no_entries) == 12,
              "the reply head's words");

// An entry opens with these words; first_ca_name_len bytes of first_ca_name
// follow, then long_text, short_text_1, short_text_2, mid_text_1,
// mid_text_2 and the ca_count file names, each text with its NUL.  The
// entry ends with the NUL of its last text.
struct CertInfoEntryHead {
    uint32_t entry_len;  // the whole entry, this word included
    uint32_t info_word_1;
    uint32_t info_word_2;
    uint32_t ca_count;
    uint32_t methods[REVOKE_CHECK_METHODS_MAX];  // slots at and past count carry nothing
    uint32_t count;
    uint32_t first_ca_name_len;
};
inline constexpr uint32_t kCertInfoEntryHeadSize = sizeof(CertInfoEntryHead);
static_assert(kCertInfoEntryHeadSize == 44, "an entry's words are 44 bytes");
static_assert(offsetof(CertInfoEntryHead, entry_len) == 0 && offsetof(CertInfoEntryHead, ca_count) == 12 &&
                  offsetof(CertInfoEntryHead, methods) == 16 && offsetof(CertInfoEntryHead, count) == 36 &&
                  offsetof(CertInfoEntryHead, first_ca_name_len) == 40,
              "the entry's words");

// The entry of a record whose every field is full: the most an entry of a
// record within its limits can take.
inline constexpr uint32_t kMaxEntrySize = kCertInfoEntryHeadSize + CERT_INFO_FIRST_CA_NAME_SIZE +
                                          CERT_INFO_LONG_TEXT_SIZE + 2 * CERT_INFO_SHORT_TEXT_SIZE +
                                          2 * CERT_INFO_MID_TEXT_SIZE + CA_FILES_MAX * CERT_INFO_CA_FILE_SIZE;
static_assert(kMaxEntrySize == 3516, "the largest entry is 3516 bytes");

}  // namespace ostrel::wire
