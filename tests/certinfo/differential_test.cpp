// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The library's codec against the reference codec of the tests, over
// thousands of generated records and of payloads encoded from them and then
// mutated: the same result, records, reply bytes and trace lines, with the
// allocator handing out garbage or not.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/certinfo_util.h"
#include "reference_codec.h"

namespace ostrel::test {
namespace {

using Rng = std::mt19937;

uint32_t below(Rng &rng, uint32_t n) { return static_cast<uint32_t>(rng() % n); }

// How full a generated record is: texts of any length, every text as long
// as its field allows, or mostly so.
enum class Shape { any, full, nearly_full };

// A text length for a field of |size| bytes.
size_t text_len(Rng &rng, size_t size, Shape shape) {
    if (shape == Shape::full) return size - 1;
    if (shape == Shape::nearly_full) return below(rng, 8) == 0 ? below(rng, static_cast<uint32_t>(size)) : size - 1;
    switch (below(rng, 4)) {
        case 0: return 0;
        case 1: return size - 1;
        default: return below(rng, static_cast<uint32_t>(size));
    }
}

// A text of |len| characters, none of them NUL, then garbage after its NUL.
void put_text(Rng &rng, char *field, size_t size, size_t len) {
    for (size_t i = 0; i < size; ++i) field[i] = static_cast<char>(rng());
    for (size_t i = 0; i < len; ++i) field[i] = static_cast<char>(1 + below(rng, 255));
    field[len] = 0;
}

// A record within its limits, with garbage in every byte that its entry
// does not carry.
kiv_cert_info record(Rng &rng, Shape shape) {
    kiv_cert_info r;
    for (size_t i = 0; i < sizeof r; ++i) reinterpret_cast<uint8_t *>(&r)[i] = static_cast<uint8_t>(rng());
    const bool any = shape == Shape::any;
    r.ca_count = any ? below(rng, 11) : 10 - below(rng, 3);
    r.revoke_check_methods.count = any ? below(rng, 6) : 5;
    r.first_ca_name_len = any && below(rng, 2) ? below(rng, 514) : 513 - below(rng, 2);
    put_text(rng, r.long_text, sizeof r.long_text, text_len(rng, sizeof r.long_text, shape));
    put_text(rng, r.short_text_1, sizeof r.short_text_1, text_len(rng, sizeof r.short_text_1, shape));
    put_text(rng, r.short_text_2, sizeof r.short_text_2, text_len(rng, sizeof r.short_text_2, shape));
    put_text(rng, r.mid_text_1, sizeof r.mid_text_1, text_len(rng, sizeof r.mid_text_1, shape));
    put_text(rng, r.mid_text_2, sizeof r.mid_text_2, text_len(rng, sizeof r.mid_text_2, shape));
    for (uint32_t k = 0; k < r.ca_count; ++k)
        put_text(rng, r.ca_files[k], sizeof r.ca_files[k], text_len(rng, sizeof r.ca_files[k], shape));
    return r;
}

// One limit of a record broken: a count, the name's length, or a counted
// text without its NUL.
void spoil(Rng &rng, kiv_cert_info &r) {
    switch (below(rng, 4)) {
        case 0: r.revoke_check_methods.count = 6 + below(rng, 3); break;
        case 1: r.ca_count = 11 + below(rng, 3); break;
        case 2: r.first_ca_name_len = 514 + below(rng, 3); break;
        default: {
            char *fields[] = {r.long_text, r.short_text_1, r.mid_text_2, r.ca_files[0]};
            const size_t sizes[] = {sizeof r.long_text, sizeof r.short_text_1, sizeof r.mid_text_2,
                                    sizeof r.ca_files[0]};
            const uint32_t f = below(rng, 4);
            if (f == 3 && r.ca_count == 0) r.ca_count = 1;
            std::memset(fields[f], 'x', sizes[f]);
        }
    }
}

std::vector<kiv_cert_info> records(Rng &rng) {
    const Shape shapes[] = {Shape::any, Shape::full, Shape::nearly_full};
    const Shape shape = shapes[below(rng, 3)];
    std::vector<kiv_cert_info> recs(below(rng, 4) == 0 ? 16 : below(rng, 17));
    for (kiv_cert_info &r : recs) r = record(rng, shape);
    return recs;
}

void set_word(Bytes &b, size_t at, uint32_t v) {
    if (at + 4 <= b.size())
        for (size_t k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// A payload broken in one or a few ways, or left whole: bytes changed (to
// NUL most often, which ends a text early), a length or count word
// changed, the end cut or extended.
Bytes mutate(Rng &rng, Bytes p) {
    const uint32_t mutations = below(rng, 4);
    for (uint32_t m = 0; m < mutations && !p.empty(); ++m) {
        const size_t at = below(rng, static_cast<uint32_t>(p.size()));
        switch (below(rng, 6)) {
            case 0: p[at] = 0; break;
            case 1: p[at] = static_cast<uint8_t>(rng()); break;
            case 2: set_word(p, at & ~size_t{3}, below(rng, 20)); break;  // small counts and lengths
            case 3: set_word(p, 8, static_cast<uint32_t>(p.size()) + below(rng, 3) - 1); break;
            case 4: p.resize(at); break;
            default: p.insert(p.end(), below(rng, 8), static_cast<uint8_t>(rng())); break;
        }
    }
    return p;
}

void expect_same_decoding(const Bytes &payload, bool garbage, const std::string &what) {
    const ReferenceDecoded want = reference_decode(payload);
    const Decoded got = decode(payload, garbage ? alloc::with_garbage() : alloc::Options{});
    ASSERT_EQ(got.rc, want.rc) << what;
    ASSERT_EQ(got.out, want.out) << what;
    ASSERT_EQ(got.records.size(), want.records.size()) << what;
    for (size_t i = 0; i < want.records.size(); ++i)
        ASSERT_EQ(first_difference(got.records[i], want.records[i]), -1) << what << ", record " << i;
    ASSERT_EQ(got.live, want.records.empty() ? 0u : 1u) << what;
}

TEST(Differential, DecoderAgreesWithTheReferenceOnGeneratedAndMutatedPayloads) {
    Rng rng(20261223);
    for (int round = 0; round < 3000; ++round) {
        const ReferenceEncoded whole = reference_encode(records(rng));
        ASSERT_EQ(whole.rc, 0u);
        const Bytes payload = round % 3 == 0 ? whole.reply : mutate(rng, whole.reply);
        expect_same_decoding(payload, round % 2 == 0, "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

TEST(Differential, EncoderAgreesWithTheReferenceOnGeneratedRecords) {
    Rng rng(7);
    for (int round = 0; round < 1500; ++round) {
        std::vector<kiv_cert_info> recs = records(rng);
        if (!recs.empty() && below(rng, 5) == 0) spoil(rng, recs[below(rng, static_cast<uint32_t>(recs.size()))]);
        const ReferenceEncoded want = reference_encode(recs);
        const Encoded got = encode(recs.empty() ? nullptr : recs.data(), static_cast<int32_t>(recs.size()),
                                   round % 2 == 0 ? alloc::with_garbage() : alloc::Options{});
        ASSERT_EQ(got.rc, want.rc) << round;
        ASSERT_EQ(got.out, want.out) << round;
        ASSERT_EQ(got.bytes, want.reply) << round;
        ASSERT_EQ(got.cleared, want.reply.empty()) << round;
        // What the encoder makes, the decoder takes back.
        if (want.rc == 0) expect_same_decoding(got.bytes, true, "round trip " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace ostrel::test
