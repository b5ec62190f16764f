// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The journal of calls in process: what it reads of requests and answers,
// and its bounds in calls and in bytes, the oldest going first.
#include <ostrel.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>

#include "journal.h"

namespace ostrel::simd {
namespace {

// The payload is the bytes of the name and a closing zero with no length in front, so "corp"
// becomes five bytes.
std::vector<uint8_t> ldap_query(const std::string &group) {
    std::vector<uint8_t> out(group.begin(), group.end());
    out.push_back(0);
    return out;
}

// The request only points into |payload|, so the vector must outlive every use of the result; the
// tests keep theirs in a named variable for that reason.
mts_bus::LocalRequest request(uint32_t ref, uint32_t opcode, const std::vector<uint8_t> &payload) {
    mts_bus::LocalRequest r{ref, opcode, payload.data(), payload.size()};
    r.pid = 42;
    std::strcpy(r.comm, "app");
    return r;
}

// Decodes a whole listing, from number |since| on. The default room of 1 MiB lets the tests'
// journals fit one answer, and the check for no bytes left over ties the head's count to the
// records that really follow it.
std::vector<wire::Call> listed(const Journal &j, uint64_t since = 0, size_t room = 1 << 20) {
    const std::vector<uint8_t> out = j.list(since, room);
    wire::ReadCursor r(out.data(), out.size());
    wire::CallListHead head{};
    EXPECT_TRUE(wire::decode(r, &head));
    std::vector<wire::Call> calls(head.count);
    for (wire::Call &c : calls) EXPECT_TRUE(wire::decode(r, &c));
    EXPECT_EQ(r.remaining(), 0u);
    return calls;
}

TEST(Journal, ReadsWhatACallAskedAndWhatItsAnswerSaid) {
    Journal j(10);
    const std::vector<uint8_t> q = ldap_query("corp");
    j.came(request(7, CERT_OPC_LDAP_GROUP_IN_USE, q));
    // Big-endian 1, which must come back below as verdict 1.
    const uint8_t yes[] = {0, 0, 0, 1};
    j.answered(7, yes, sizeof yes, true);
    j.came(request(8, CERT_OPC_LDAP_GROUP_IN_USE, q));
    j.failed(8, 11);
    j.came(request(9, CERT_OPC_LDAP_GROUP_IN_USE, q));
    // Being struck only notes the fault's text on the call; the outcome comes from the call to
    // dropped() that follows.
    j.struck(9, "opcode=7950,action=drop");
    j.dropped(9);
    j.came(request(10, CERT_OPC_LDAP_GROUP_IN_USE, q));  // still pending
    j.answered(99, yes, sizeof yes, true);                // an answer to nothing kept
    const std::vector<wire::Call> calls = listed(j);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].group, "corp");
    EXPECT_EQ(calls[0].comm, "app");
    EXPECT_EQ(calls[0].w.pid, 42u);
    EXPECT_EQ(calls[0].w.outcome, wire::kCallAnswered);
    EXPECT_EQ(calls[0].w.verdict, 1u);
    EXPECT_EQ(calls[1].w.outcome, wire::kCallFailed);
    EXPECT_EQ(calls[1].w.status, 11u);
    EXPECT_EQ(calls[2].w.outcome, wire::kCallDropped);
    EXPECT_EQ(calls[2].fault, "opcode=7950,action=drop");
    EXPECT_EQ(calls[3].w.outcome, wire::kCallPending);
    // |since| is inclusive: of the numbers 1 to 4, asking from 3 leaves 3 and 4.
    EXPECT_EQ(listed(j, 3).size(), 2u);
    EXPECT_EQ(j.reset(), 4u);
    EXPECT_EQ(listed(j).size(), 0u);
    j.came(request(11, CERT_OPC_LDAP_GROUP_IN_USE, q));
    EXPECT_EQ(wire::call_u64(listed(j)[0].w.seq), 5u);  // numbering goes on
}

TEST(Journal, KeepsTheNewestWithinItsCallsAndItsBytesAndPagesItsList) {
    const std::string long_group(1000, 'g');
    const std::vector<uint8_t> q = ldap_query(long_group);
    Journal by_count(5);
    // The group name alone takes 1000 bytes a call, so 64 KiB holds at most 65 of the 200 calls:
    // here the bound in bytes evicts, long before the 1000 calls are reached.
    Journal by_bytes(1000, 64 * 1024);
    for (uint32_t ref = 1; ref <= 200; ++ref) {
        for (Journal *j : {&by_count, &by_bytes}) {
            j->came(request(ref, CERT_OPC_LDAP_GROUP_IN_USE, q));
            j->failed(ref, 110);
        }
    }
    EXPECT_EQ(by_count.calls(), 5u);
    // Of 200 calls the newest five stay, 196 to 200.
    EXPECT_EQ(wire::call_u64(listed(by_count)[0].w.seq), 196u);
    EXPECT_LE(by_bytes.bytes(), 64u * 1024);
    EXPECT_GT(by_bytes.calls(), 10u);
    EXPECT_LT(by_bytes.calls(), 100u);
    const std::vector<wire::Call> kept = listed(by_bytes);
    EXPECT_EQ(wire::call_u64(kept.back().w.seq), 200u);
    EXPECT_EQ(kept.back().group, long_group);
    // A list that does not fit one answer is read in pages.
    const std::vector<uint8_t> page = by_bytes.list(0, 4096);
    wire::ReadCursor r(page.data(), page.size());
    wire::CallListHead head{};
    ASSERT_TRUE(wire::decode(r, &head));
    // Three records take some 3.3 KB of the 4096 bytes; a fourth would need about 4.4 KB.
    EXPECT_EQ(head.count, 3u);  // about 1.1 KB each
    // Where the next page starts, to be passed as |since|: the first number kept plus the three
    // listed.
    EXPECT_EQ(wire::call_u64(head.next), wire::call_u64(kept[0].w.seq) + 3);
    // One past the newest number, 200, although this page stops well before it.
    EXPECT_EQ(wire::call_u64(head.end), 201u);
    // A bound of zero calls keeps nothing, not even the call that just came.
    Journal none(0);
    none.came(request(1, CERT_OPC_LDAP_GROUP_IN_USE, q));
    EXPECT_EQ(none.calls(), 0u);
}

}  // namespace
}  // namespace ostrel::simd
