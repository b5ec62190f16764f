// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The encoder's working buffer.  The layout of the certificate information
// reply itself is the wire format's (ostrel/wire/certinfo.h).
#pragma once

#include <cstddef>

#include <ostrel.h>
#include <ostrel/wire/certinfo.h>

namespace ostrel::certinfo {

constexpr size_t kRecordSize = sizeof(kiv_cert_info);
static_assert(kRecordSize == 3512, "a record is 3512 bytes");

// An entry outgrows its record only by its entry_len word: every other
// word, the first CA name and each text fit the record's field.
constexpr size_t kEntryGrowth = wire::kMaxEntrySize - kRecordSize;
static_assert(kEntryGrowth == sizeof(wire::CertInfoEntryHead::entry_len), "an entry grows by its length word");

// The working buffer is n records' worth and a slack that the reply format
// fixes at 268 bytes, whatever n: the head and the growth of 63 entries
// (16 + 63 x 4).  A reply carries at most 16, so the header and n entries
// of the largest size always fit.
constexpr size_t kSlackEntries = 63;
constexpr size_t kWorkingSlack = wire::kCertInfoHeadSize + kSlackEntries * kEntryGrowth;
static_assert(kWorkingSlack == 268, "the working buffer's slack is 268 bytes");
static_assert(kSlackEntries >= CERT_INFO_MAX_ENTRIES, "the slack covers the most entries a reply carries");

constexpr size_t working_size(size_t n) { return n * kRecordSize + kWorkingSlack; }
static_assert(wire::kCertInfoHeadSize + CERT_INFO_MAX_ENTRIES * size_t{wire::kMaxEntrySize} <=
                  working_size(CERT_INFO_MAX_ENTRIES),
              "sixteen largest entries fit");

}  // namespace ostrel::certinfo
