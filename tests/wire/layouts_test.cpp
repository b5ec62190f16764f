// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The wire format's layouts, byte for byte: each message encodes to the
// literal bytes of its layout and decodes from them to the same fields, and
// a message cut short decodes to nothing, leaving its cursor where it was.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <ostrel/wire/certinfo.h>
#include <ostrel_sim_control.hpp>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>
#include <ostrel/wire/service.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// The error reply carries this value in three places, the second word of its header and both words
// after the header, so its expected bytes repeat it three times.
constexpr uint32_t kStatus = 0x40DC0001;

// Encodes into a buffer of exactly the expected size and then checks both ends of the bargain: the
// cursor must still be ok, and it must have advanced by the whole size. A layout that came out
// shorter would pass the first check but fail the second. The checks are EXPECT and not ASSERT
// because ASSERT can only be used in a function returning void.
template <typename Message>
Bytes encoded(const Message &m, size_t size) {
    Bytes out(size);
    wire::WriteCursor w(out.data(), out.size());
    wire::encode(w, m);
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.offset(), size);
    return out;
}

// A fixed-width text field as it lies on the wire: the text, then zeros to the end. The text must
// not be longer than the size, since the copy is not bounded by it. For example, "why" in 1020
// bytes is three letters and 1017 zeros.
Bytes text_field(const std::string &text, size_t size) {
    Bytes out(size, 0);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

// The total of 1040 is three header words (12 bytes), the result word (4) and the 1024-byte
// detail. The braces zero the detail first, so copying seven letters without a NUL still leaves it
// terminated.
wire::VerifyReply verify_reply() {
    wire::VerifyReply r{{CERT_REQ_VERIFY, 0, 1040}, {7, {}}};
    std::memcpy(r.result.verify_detail, "expired", 7);
    return r;
}

// The two pairs are 64-bit counters split into words, high word first: {0, 7} is 7 and {1, 2} is
// 2^32 + 2. The second has a nonzero high word so that swapped halves would show. An entry takes
// 276 bytes: five words and 256 bytes of text.
wire::FaultEntry fault_entry() {
    wire::FaultEntry e{3, {0, 7}, {1, 2}, {}};
    std::memcpy(e.fault, "opcode=1,action=drop,every=1", 28);
    return e;
}

// Encodes to 8260 bytes: one word of flags, two 32-byte texts and two 4096-byte paths. The two
// flags together make the 3 that the layout table expects in the first word.
wire::Identity identity() {
    wire::Identity id{wire::kIdentitySimulator | wire::kIdentityFaults, "ostrel-simd", "1.1.0", {}, {}};
    std::memcpy(id.store, "/srv/store", 10);
    std::memcpy(id.runtime_store, "/run/ca", 7);
    return id;
}

wire::ErrorReply error_reply() {
    wire::ErrorReply r{{77, kStatus, 1040}, kStatus, kStatus, {}};
    std::memcpy(r.text, "why", 3);
    return r;
}

// Three bytes, which is not a multiple of four, so the expected requests also show that nothing
// pads the certificate: 20 + 3 = 23 and 16 + 3 = 19.
const Bytes kCert = {0xC0, 0xC1, 0xC2};

// One message: how it encodes, what it must encode to, a decode that checks
// the fields it reads back (null for messages only ever written), and the
// fewest of its bytes that decode (0: all of them).
struct Layout {
    const char *name;
    std::function<Bytes()> encode;
    Bytes bytes;
    std::function<bool(wire::ReadCursor &)> decode_and_check;
    size_t decodes_from = 0;
};

// The whole struct is compared, so the bytes after a text's NUL must match too, and the expected
// message has to be zero-filled there. The comparison runs only once decode has succeeded, because
// got starts uninitialized. The lambda keeps its own copy of the expected message.
template <typename Message>
std::function<bool(wire::ReadCursor &)> decodes_to(Message expected) {
    return [expected](wire::ReadCursor &r) {
        Message got;
        return wire::decode(r, &got) && std::memcmp(&got, &expected, sizeof got) == 0;
    };
}

// For requests that end in a certificate of variable length. The start is taken before decoding
// moves the cursor, and the decoded certificate must point right behind the head inside the
// payload itself, not into a copy.
template <typename Head>
std::function<bool(wire::ReadCursor &)> request_decodes_to(Head expected) {
    return [expected](wire::ReadCursor &r) {
        const uint8_t *start = r.position();
        wire::CertRequest<Head> got{};
        return wire::decode(r, &got) && std::memcmp(&got.head, &expected, sizeof expected) == 0 &&
               got.cert == start + sizeof(Head) && Bytes(got.cert, got.cert + got.cert_len) == kCert;
    };
}

std::vector<Layout> layouts() {
    const kiv_remote_names names = names_of("alpha", "beta");
    // The second word is the length of the whole request. The last is that length less the first
    // two words, 23 - 8 = 15, and not the certificate's own 3 bytes; the revocation check follows
    // the same rule with 19 - 8 = 11.
    const wire::VerifyRequestHead verify_head{CERT_REQ_VERIFY, 23, CERT_FORMAT_PEM, 5, 15};
    const wire::RevocationRequestHead revocation_head{CERT_REQ_REVOCATION_CHECK, 19, CERT_FORMAT_DER, 11};
    const wire::CertInfoEntryHead entry{60, 1, 2, 3, {4, 5, 0, 0, 0}, 2, 9};
    // The length of 76 is this 16-byte head plus the 60 bytes that the one entry gives as its own
    // length.
    const wire::CertInfoReplyHead info{CERT_REQ_GET_ALL_CERT_INFO, 0, 76, 1};
    const wire::RevocationReply revocation{{CERT_REQ_REVOCATION_CHECK, 0, 20}, {1, 2}};
    return {
        {"verify request", [] { return encoded(wire::verify_request(CERT_FORMAT_PEM, 5, kCert.data(), 3), 23); },
         concat({be_words({3, 23, 2, 5, 15}), kCert}), request_decodes_to(verify_head), 20},
        {"revocation check request",
         [] { return encoded(wire::revocation_request(CERT_FORMAT_DER, kCert.data(), 3), 19); },
         concat({be_words({2, 19, 1, 11}), kCert}), request_decodes_to(revocation_head), 16},
        {"get-all request", [] { return encoded(wire::kGetAllRequest, 8); }, be_words({1, 8}),
         decodes_to(wire::kGetAllRequest)},
        {"remote verify request",
         [names] {
             const wire::VerifyRequest verify = wire::verify_request(CERT_FORMAT_PEM, 5, kCert.data(), 3);
             return encoded(wire::RemoteVerifyRequest{names, verify}, 151);
         },
         concat({text_field("alpha", 64), text_field("beta", 64), be_words({3, 23, 2, 5, 15}), kCert}), nullptr},
        {"remote name block", [names] { return encoded(names, 128); },
         concat({text_field("alpha", 64), text_field("beta", 64)}), decodes_to(names)},
        {"verification reply", [] { return encoded(verify_reply(), 1040); },
         concat({be_words({3, 0, 1040, 7}), text_field("expired", 1024)}), decodes_to(verify_reply())},
        {"revocation check reply", [revocation] { return encoded(revocation, 20); }, be_words({2, 0, 20, 1, 2}),
         decodes_to(revocation)},
        {"LDAP group reply", [] { return encoded(wire::LdapReply{1}, 4); }, be_words({1}),
         decodes_to(wire::LdapReply{1})},
        {"error reply", [] { return encoded(error_reply(), 1040); },
         concat({be_words({77, kStatus, 1040, kStatus, kStatus}), text_field("why", 1020)}), nullptr},
        {"certificate information head", [info] { return encoded(info, 16); }, be_words({1, 0, 76, 1}),
         decodes_to(info)},
        {"certificate information entry words", [entry] { return encoded(entry, 44); },
         be_words({60, 1, 2, 3, 4, 5, 0, 0, 0, 2, 9}), decodes_to(entry)},
        {"fault list head", [] { return encoded(wire::FaultListHead{2}, 4); }, be_words({2}),
         decodes_to(wire::FaultListHead{2})},
        {"fault entry", [] { return encoded(fault_entry(), 276); },
         concat({be_words({3, 0, 7, 1, 2}), text_field("opcode=1,action=drop,every=1", 256)}),
         decodes_to(fault_entry())},
        {"identity", [] { return encoded(identity(), 8260); },
         concat({be_words({3}), text_field("ostrel-simd", 32), text_field("1.1.0", 32), text_field("/srv/store", 4096),
                 text_field("/run/ca", 4096)}),
         decodes_to(identity())},
    };
}

TEST(WireLayouts, EveryMessageEncodesToItsBytesAndDecodesBack) {
    for (const Layout &l : layouts()) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.encode(), l.bytes);
        // A std::function made from nullptr is empty and tests false, which marks the messages
        // that are only written.
        if (!l.decode_and_check) continue;
        // Decodes the literal bytes and not the encoder's output, so a mistake shared by encoder
        // and decoder cannot cancel out.
        wire::ReadCursor r(l.bytes.data(), l.bytes.size());
        EXPECT_TRUE(l.decode_and_check(r));
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(WireLayouts, AMessageCutShortDecodesToNothing) {
    for (const Layout &l : layouts()) {
        if (!l.decode_and_check) continue;
        const size_t least = l.decodes_from != 0 ? l.decodes_from : l.bytes.size();
        for (size_t len = 0; len < least; ++len) {
            SCOPED_TRACE(std::string(l.name) + " cut to " + std::to_string(len));
            // The bytes beyond len are still there in the buffer, so a decoder that read past its
            // cursor's end would succeed and be caught here.
            wire::ReadCursor r(l.bytes.data(), len);
            EXPECT_FALSE(l.decode_and_check(r));
            EXPECT_EQ(r.remaining(), len);
        }
    }
}

TEST(WireLayouts, AnLdapQueryIsTheNameAndItsOnlyNul) {
    struct Case {
        const char *name;
        std::string bytes;
        bool ok;
        std::string group;
    };
    // Strings with a NUL inside are built with an explicit length, since the constructor from a
    // plain literal stops at the first NUL.
    const Case cases[] = {
        {"empty payload", std::string(), false, ""},
        {"NUL alone", std::string(1, '\0'), true, ""},
        {"name and NUL", std::string("corp\0", 5), true, "corp"},
        {"no NUL", "corp", false, ""},
        {"NUL inside", std::string("co\0rp\0", 6), false, ""},
        {"bytes after the NUL", std::string("corp\0x", 6), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wire::ReadCursor r(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size());
        wire::LdapQuery query{};
        ASSERT_EQ(wire::decode(r, &query), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(query.name, query.name_len), c.group);
            EXPECT_EQ(r.remaining(), 0u);
        } else {
            EXPECT_EQ(r.remaining(), c.bytes.size());
        }
        EXPECT_EQ(wire::ldap_query_size(c.group.size()), c.group.size() + 1);
    }
}

// A fault list is its head and exactly its count of entries; a text that
// fills its field without its NUL does not read; an identity leaves what a
// later version adds after it.
TEST(WireLayouts, ControlAnswersReadOnlyWhole) {
    const uint8_t control[8] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(wire::kControlAddress.bytes, control, sizeof control), 0);
    const Bytes entry = encoded(fault_entry(), 276);
    struct Case {
        const char *name;
        Bytes bytes;
        bool ok;
    } const cases[] = {
        {"no faults", be_words({0}), true},
        {"two faults", concat({be_words({2}), entry, entry}), true},
        {"fewer than its count", concat({be_words({2}), entry}), false},
        {"more than its count", concat({be_words({1}), entry, entry}), false},
        {"a byte after the last", concat({be_words({1}), entry, Bytes{0}}), false},
        {"a count past any payload", be_words({0xFFFFFFFFu}), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wire::ReadCursor r(c.bytes.data(), c.bytes.size());
        wire::FaultListHead head{};
        ASSERT_EQ(wire::decode_fault_list(r, &head), c.ok);
        // Success consumes only the 4-byte head and leaves the entries for the loop below: two
        // faults leave 552 of 556 bytes. A refusal consumes nothing.
        EXPECT_EQ(r.remaining(), c.ok ? c.bytes.size() - 4 : c.bytes.size());
        for (uint32_t i = 0; c.ok && i < head.count; ++i) {
            wire::FaultEntry e{};
            ASSERT_TRUE(wire::decode(r, &e));
            EXPECT_EQ(wire::join_u64(e.hit), 7u);
            EXPECT_EQ(wire::join_u64(e.matched), (uint64_t{1} << 32) + 2);
        }
    }
    // The text starts at byte 20, after the five words, and is now 256 letters with no NUL.
    Bytes unterminated = entry;
    std::fill(unterminated.begin() + 20, unterminated.end(), 'x');
    wire::ReadCursor r(unterminated.data(), unterminated.size());
    wire::FaultEntry e{};
    EXPECT_FALSE(wire::decode(r, &e));
    EXPECT_EQ(r.remaining(), unterminated.size());

    Bytes later = concat({encoded(identity(), 8260), Bytes{1, 2, 3, 4}});
    wire::ReadCursor ir(later.data(), later.size());
    wire::Identity id{};
    ASSERT_TRUE(wire::decode(ir, &id));
    EXPECT_EQ(ir.remaining(), 4u);
    EXPECT_STREQ(id.store, "/srv/store");
    EXPECT_STREQ(id.runtime_store, "/run/ca");
    // The offsets follow from the layout: 4 + 32 + 32 = 68, and 68 + 4096 = 4164. Each round
    // starts from a fresh copy, so just one path lacks its NUL.
    for (const size_t field : {size_t{68}, size_t{4164}}) {  // a store path without its NUL, then a runtime store's
        Bytes unended = later;
        std::fill(unended.begin() + static_cast<long>(field), unended.begin() + static_cast<long>(field) + 4096, 'x');
        wire::ReadCursor bad(unended.data(), unended.size());
        EXPECT_FALSE(wire::decode(bad, &id));
        EXPECT_EQ(bad.remaining(), unended.size());
    }
}

TEST(WireLayouts, TheServiceAddressAndTheReceiveBlock) {
    // Differs from the control address in the second byte alone, which is 0xC0 there.
    const uint8_t address[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(wire::kServiceAddress.bytes, address, sizeof address), 0);
    // Host order: match by token, nothing reserved, ten seconds, the token,
    // then zeros.
    const uint32_t words[10] = {1, 0, 10, 0xCAFE0042u, 0, 0, 0, 0, 0, 0};
    const wire::RecvOpts opts = wire::response_to(0xCAFE0042u);
    EXPECT_EQ(std::memcmp(&opts, words, sizeof words), 0);
}

}  // namespace
}  // namespace ostrel::test
