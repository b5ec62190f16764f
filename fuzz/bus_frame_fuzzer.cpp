// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus frame reader on arbitrary datagrams.  A frame it takes must write
// back to exactly the bytes it came from, and its payload must lie inside
// them; a monitor's copy it takes must hold its frame or note inside its
// payload, and its head must write back to the bytes it came from (up to
// the command names' last bytes, which the reader ends with a NUL).
#include <cstring>
#include <vector>

#include "bus_frame.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mts_bus::Frame f;
    if (!mts_bus::parse_frame(data, size, &f)) return 0;
    FUZZ_CHECK(size >= mts_bus::kHeaderSize && size <= mts_bus::kMaxFrame);
    FUZZ_CHECK(f.payload == data + mts_bus::kHeaderSize);
    FUZZ_CHECK(f.h.payload_len == size - mts_bus::kHeaderSize);
    std::vector<uint8_t> again(mts_bus::kHeaderSize);
    mts_bus::write_header(f.h, again.data());
    again.insert(again.end(), f.payload, f.payload + f.h.payload_len);
    FUZZ_CHECK(again.size() == size && std::memcmp(again.data(), data, size) == 0);
    mts_bus::Copy c;
    if (f.h.kind != mts_bus::Kind::copy || !mts_bus::parse_copy(f.payload, f.h.payload_len, &c)) return 0;
    const uint8_t *end = f.payload + f.h.payload_len;
    if (c.head.what == mts_bus::kCopyNote) {
        FUZZ_CHECK(reinterpret_cast<const uint8_t *>(c.note) + c.note_len == end);
    } else {
        FUZZ_CHECK(c.frame.payload + c.frame.h.payload_len == end);
    }
    uint8_t head[mts_bus::kCopyHeadSize];
    mts_bus::write_copy_head(c.head, head);
    for (size_t i = 0; i < mts_bus::kCopyHeadSize; ++i)
        FUZZ_CHECK(head[i] == f.payload[i] || i == 32 + mts_bus::kCommSize - 1 || i == 48 + mts_bus::kCommSize - 1);
    return 0;
}
