// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Encoding and decoding of certificate information replies, each beside its
// floor for the same size: one memcpy of the payload plus one memset of the
// record array, the least that turning a payload into records can cost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ostrel.h>

#include "workload.h"

namespace ostrel::bench {
namespace {

void set_text(char *field, size_t size, size_t len, unsigned seed) {
    std::memset(field, 0, size);
    for (size_t i = 0; i < len && i + 1 < size; ++i) field[i] = static_cast<char>('!' + (seed * 31 + i * 7) % 94);
}

// Every text and file name as long as its field allows, five methods, ten
// CAs and a full first CA name: the largest entry, 3516 bytes.
kiv_cert_info largest(unsigned seed) {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    r.info_word_1 = seed;
    r.ca_count = CA_FILES_MAX;
    r.revoke_check_methods.count = REVOKE_CHECK_METHODS_MAX;
    for (unsigned j = 0; j < REVOKE_CHECK_METHODS_MAX; ++j) r.revoke_check_methods.methods[j] = j + 1;
    r.first_ca_name_len = sizeof r.first_ca_name;
    for (size_t i = 0; i < sizeof r.first_ca_name; ++i) r.first_ca_name[i] = static_cast<uint8_t>(seed + i);
    set_text(r.long_text, sizeof r.long_text, CERT_INFO_LONG_TEXT_SIZE - 1, seed);
    set_text(r.short_text_1, sizeof r.short_text_1, CERT_INFO_SHORT_TEXT_SIZE - 1, seed + 1);
    set_text(r.short_text_2, sizeof r.short_text_2, CERT_INFO_SHORT_TEXT_SIZE - 1, seed + 2);
    set_text(r.mid_text_1, sizeof r.mid_text_1, CERT_INFO_MID_TEXT_SIZE - 1, seed + 3);
    set_text(r.mid_text_2, sizeof r.mid_text_2, CERT_INFO_MID_TEXT_SIZE - 1, seed + 4);
    for (unsigned k = 0; k < CA_FILES_MAX; ++k)
        set_text(r.ca_files[k], sizeof r.ca_files[k], CERT_INFO_CA_FILE_SIZE - 1, seed + 5 + k);
    return r;
}

// Short texts, two methods, a 96-byte CA name and two CA files, as the
// service typically sends.
kiv_cert_info typical(unsigned seed) {
    kiv_cert_info r;
    std::memset(&r, 0, sizeof r);
    r.info_word_1 = seed;
    r.ca_count = 2;
    r.revoke_check_methods.count = 2;
    r.revoke_check_methods.methods[0] = 1;
    r.revoke_check_methods.methods[1] = 2;
    r.first_ca_name_len = 96;
    for (size_t i = 0; i < 96; ++i) r.first_ca_name[i] = static_cast<uint8_t>(seed + i);
    set_text(r.long_text, sizeof r.long_text, 60, seed);
    set_text(r.short_text_1, sizeof r.short_text_1, 20, seed + 1);
    set_text(r.short_text_2, sizeof r.short_text_2, 6, seed + 2);
    set_text(r.mid_text_1, sizeof r.mid_text_1, 44, seed + 3);
    set_text(r.mid_text_2, sizeof r.mid_text_2, 23, seed + 4);
    set_text(r.ca_files[0], sizeof r.ca_files[0], 11, seed + 5);
    set_text(r.ca_files[1], sizeof r.ca_files[1], 16, seed + 6);
    return r;
}

// The records of one case, their reply, and the floor's own buffers.
struct Case {
    std::vector<kiv_cert_info> records;
    std::vector<uint8_t> payload;
    mutable std::vector<uint8_t> copy;
    mutable std::vector<kiv_cert_info> array;
};

Case make_case(kiv_cert_info (*make)(unsigned), unsigned n) {
    Case c;
    for (unsigned i = 0; i < n; ++i) c.records.push_back(make(i));
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    QuietStdout quiet;
    if (pack_cert_info_to_reply(c.records.data(), static_cast<int32_t>(n), &reply, &len) != 0) std::abort();
    c.payload.assign(reply, reply + len);
    std::free(reply);
    c.copy.resize(len);
    c.array.resize(n);
    return c;
}

void floor_of(const void *ctx) {
    const Case &c = *static_cast<const Case *>(ctx);
    std::memcpy(c.copy.data(), c.payload.data(), c.payload.size());
    std::memset(static_cast<void *>(c.array.data()), 0, c.array.size() * sizeof(kiv_cert_info));
    benchmark::DoNotOptimize(c.copy.data());
    benchmark::DoNotOptimize(c.array.data());
    benchmark::ClobberMemory();
}

void encode(const void *ctx) {
    const Case &c = *static_cast<const Case *>(ctx);
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    if (pack_cert_info_to_reply(c.records.data(), static_cast<int32_t>(c.records.size()), &reply, &len) != 0)
        std::abort();
    benchmark::DoNotOptimize(reply);
    std::free(reply);
}

void decode(const void *ctx) {
    const Case &c = *static_cast<const Case *>(ctx);
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    if (unpack_cert_info_from_reply(c.payload.data(), static_cast<uint32_t>(c.payload.size()), &records, &n) != 0)
        std::abort();
    benchmark::DoNotOptimize(records);
    std::free(records);
}

}  // namespace

std::vector<Workload> codec_workloads() {
    struct Kind {
        const char *name;
        kiv_cert_info (*make)(unsigned);
        unsigned n;
        double encode_aim, decode_aim;
    };
    static const Kind kinds[] = {{"largest/1", largest, 1, 1.9, 2.7},
                                 {"largest/16", largest, 16, 1.4, 2.2},
                                 {"typical/16", typical, 16, 1.8, 2.7}};
    static std::deque<Case> cases;  // never moved, so the workloads may point into it
    std::vector<Workload> out;
    for (const Kind &k : kinds) {
        const Case &c = cases.emplace_back(make_case(k.make, k.n));
        const std::string floor = std::string("floor/") + k.name;
        out.push_back({floor, "", 0, floor_of, &c});
        out.push_back({std::string("encode/") + k.name, floor, k.encode_aim, encode, &c});
        out.push_back({std::string("decode/") + k.name, floor, k.decode_aim, decode, &c});
    }
    return out;
}

}  // namespace ostrel::bench
