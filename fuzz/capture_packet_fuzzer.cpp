// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The capture file's packet reader on arbitrary blocks, in either byte
// order (the first input byte chooses).  What it takes lies inside the
// block, and written again as our writer writes packets it reads back to
// the same time, data, comment and drop count.
#include <cstring>
#include <vector>

#include "pcapng.h"

#include "fuzz_support.h"

namespace pcapng = ostrel::wire::pcapng;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const pcapng::ByteOrder order{(data[0] & 1) != 0};
    const uint8_t *block = data + 1;
    const size_t len = size - 1;
    pcapng::Packet p;
    if (!pcapng::parse_packet(block, len, order, &p)) return 0;
    FUZZ_CHECK(p.data >= block && p.data + p.captured <= block + len);
    if (p.comment != nullptr) {
        const auto *c = reinterpret_cast<const uint8_t *>(p.comment);
        FUZZ_CHECK(c >= p.data + p.captured && c + p.comment_len <= block + len);
    }
    if (order.big || p.comment_len > 0xFFFC) return 0;  // our writer writes little-endian
    uint8_t count[8];
    for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(p.dropped >> (8 * i));
    std::vector<pcapng::Option> opts;
    if (p.comment != nullptr) opts.push_back({pcapng::kOptComment, p.comment, static_cast<uint16_t>(p.comment_len)});
    if (p.dropped != 0) opts.push_back({pcapng::kOptEpbDropCount, count, 8});
    std::vector<uint8_t> again(pcapng::packet_size(p.captured, opts));
    pcapng::LeWriter w(again.data(), again.size());
    pcapng::put_packet(w, p.time, p.data, p.captured, opts);
    FUZZ_CHECK(w.ok() && w.offset() == again.size());
    pcapng::Packet q;
    FUZZ_CHECK(pcapng::parse_packet(again.data(), again.size(), {}, &q));
    FUZZ_CHECK(q.time == p.time && q.captured == p.captured && q.dropped == p.dropped);
    FUZZ_CHECK(std::memcmp(q.data, p.data, p.captured) == 0);
    FUZZ_CHECK(q.comment_len == p.comment_len && (p.comment_len == 0 || std::memcmp(q.comment, p.comment, p.comment_len) == 0));
    return 0;
}
