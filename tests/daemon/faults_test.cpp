// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's fault grammar and its table of faults: what reads, what is
// refused and why, whose turn it is.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults.h"

namespace ostrel::simd {
namespace {

// Each case is parsed, written with fault_text, then parsed and written again, so the written form
// must itself be a valid spec that no longer changes. The table fixes that form: fields in one
// order whatever the input's, the opcode in decimal (0x1F0E becomes 7950), delays in milliseconds
// (2s becomes 2000ms), a status as eight hex digits. Defaults are spelled out: every=1 when
// neither every nor prob is given, seed=1 when prob comes without a seed.
TEST(FaultSpec, GoodSpecsReadAndWriteBackInFull) {
    const struct {
        const char *text, *written;
    } cases[] = {
        {"opcode=8438,type=3,action=delay:500ms,every=3", "opcode=8438,type=3,action=delay:500ms,every=3"},
        {"action=drop,opcode=0x1F0E", "opcode=7950,action=drop,every=1"},
        {"opcode=8438,action=delay:2s", "opcode=8438,action=delay:2000ms,every=1"},
        {"opcode=8438,action=nopayload", "opcode=8438,action=nopayload,every=1"},
        {"opcode=8438,type=1,action=status:0x40DC0001", "opcode=8438,type=1,action=status:0x40DC0001,every=1"},
        {"opcode=8438,action=status:7", "opcode=8438,action=status:0x00000007,every=1"},
        {"opcode=8438,action=truncate:0", "opcode=8438,action=truncate:0,every=1"},
        {"opcode=8438,action=drop,prob=0.25,seed=7", "opcode=8438,action=drop,prob=0.25,seed=7"},
        {"opcode=8438,action=drop,prob=1", "opcode=8438,action=drop,prob=1,seed=1"},
        {"opcode=8438,action=delay:600s", "opcode=8438,action=delay:600000ms,every=1"},
    };
    for (const auto &c : cases) {
        std::string why;
        const auto f = parse_fault(c.text, &why);
        ASSERT_TRUE(f.has_value()) << c.text << ": " << why;
        EXPECT_EQ(fault_text(*f), c.written) << c.text;
        const auto again = parse_fault(fault_text(*f), &why);
        ASSERT_TRUE(again.has_value()) << why;
        EXPECT_EQ(fault_text(*again), c.written);
    }
}

// Several cases sit just past a limit: 0x100000000 is one more than 32 bits hold, 601s is one
// second over the 600s accepted above, and prob=0 is refused where prob=1 reads. NaN has its own
// case because it compares false with every number, so a check for "too small or too large" alone
// would let it through.
TEST(FaultSpec, BadSpecsAreRefusedWithTheReason) {
    const struct {
        const char *text, *why;
    } cases[] = {
        {"", "opcode is missing"},
        {"action=drop", "opcode is missing"},
        {"opcode=8438", "action is missing"},
        {"opcode=8438,action=drop,", "a field is empty"},
        {"opcode=8438,,action=drop", "a field is empty"},
        {"opcode", "'opcode' is not KEY=VALUE"},
        {"opcode=8438,action=drop,colour=red", "unknown field 'colour'"},
        {"opcode=8438,opcode=1,action=drop", "field opcode given twice"},
        {"opcode=-1,action=drop", "bad value for opcode: '-1'"},
        {"opcode=0x100000000,action=drop", "bad value for opcode: '0x100000000'"},
        {"opcode=12ab,action=drop", "bad value for opcode: '12ab'"},
        {"opcode=8438,action=drop:1", "bad value for action: 'drop:1'"},
        {"opcode=8438,action=delay", "bad value for action: 'delay'"},
        {"opcode=8438,action=delay:5", "bad value for action: 'delay:5'"},
        {"opcode=8438,action=delay:601s", "bad value for action: 'delay:601s'"},
        {"opcode=8438,action=status:", "bad value for action: 'status:'"},
        {"opcode=8438,action=truncate:x", "bad value for action: 'truncate:x'"},
        {"opcode=8438,action=drop,every=0", "bad value for every: '0'"},
        {"opcode=8438,action=drop,prob=0", "bad value for prob: '0'"},
        {"opcode=8438,action=drop,prob=1.5", "bad value for prob: '1.5'"},
        {"opcode=8438,action=drop,prob=nan", "bad value for prob: 'nan'"},
        {"opcode=8438,action=drop,every=2,prob=0.5", "every and prob exclude each other"},
        {"opcode=8438,action=drop,seed=x", "bad value for seed: 'x'"},
    };
    for (const auto &c : cases) {
        // A fresh string per case, so that a reason left by the case before cannot satisfy the
        // comparison.
        std::string why;
        EXPECT_FALSE(parse_fault(c.text, &why).has_value()) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

// The first four bytes are the big-endian type word that type= is matched against: 3 here and 1 in
// kGetAll.
const uint8_t kVerify[] = {0, 0, 0, 3, 0, 0, 0, 20};
const uint8_t kGetAll[] = {0, 0, 0, 1, 0, 0, 0, 8};

FaultSpec spec(const char *text) {
    std::string why;
    // value() throws on a spec that does not parse, so a mistyped spec fails its test here; the
    // reason in why is dropped.
    return parse_fault(text, &why).value();
}

// Which of |n| verify requests the table's faults take.
std::string hits(FaultTable &t, int n) {
    std::string out;
    // Each take() moves the table's counts or draws on, so a later call of hits() on the same
    // table continues where this one stopped.
    for (int i = 0; i < n; ++i) out += t.take(8438, kVerify, sizeof kVerify) ? 'x' : '.';
    return out;
}

TEST(FaultTable, EveryNthMatchingRequestAndOnlyThose) {
    FaultTable t;
    std::string why;
    ASSERT_TRUE(t.add(spec("opcode=8438,type=3,action=drop,every=3"), &why));
    // None of these three requests may move the every=3 count. If just one did, the first 'x'
    // below would come at the second place instead of the third.
    EXPECT_FALSE(t.take(8438, kGetAll, sizeof kGetAll));  // another type: not counted
    EXPECT_FALSE(t.take(7950, kVerify, sizeof kVerify));  // another opcode
    EXPECT_FALSE(t.take(8438, kVerify, 2));               // no type word
    EXPECT_EQ(hits(t, 7), "..x..x.");
    const std::vector<FaultTable::State> listed = t.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, 1u);
    EXPECT_EQ(fault_text(listed[0].spec), "opcode=8438,type=3,action=drop,every=3");
    // Of seven matching requests the third and the sixth were taken.
    EXPECT_EQ(listed[0].hit, 2u);
    EXPECT_EQ(listed[0].matched, 7u);
    EXPECT_EQ(t.clear(), 1u);
    EXPECT_EQ(hits(t, 3), "...");
}

TEST(FaultTable, AProbabilityWithASeedRepeatsItsDraws) {
    FaultTable a, b, c;
    std::string why;
    ASSERT_TRUE(a.add(spec("opcode=8438,action=drop,prob=0.5,seed=7"), &why));
    ASSERT_TRUE(b.add(spec("opcode=8438,action=drop,prob=0.5,seed=7"), &why));
    ASSERT_TRUE(c.add(spec("opcode=8438,action=drop,prob=0.5,seed=8"), &why));
    // The tables draw one after the other, not in step, so equal strings show that each fault
    // keeps its own random state.
    const std::string first = hits(a, 64);
    EXPECT_EQ(hits(b, 64), first);
    EXPECT_NE(hits(c, 64), first);
    EXPECT_NE(first.find('x'), std::string::npos);
    EXPECT_NE(first.find('.'), std::string::npos);
}

TEST(FaultTable, TheFirstFaultWhoseTurnItIsTakesTheRequestAndTheTableIsBounded) {
    FaultTable t;
    std::string why;
    ASSERT_TRUE(t.add(spec("opcode=8438,action=status:1,every=2"), &why));
    ASSERT_TRUE(t.add(spec("opcode=8438,action=drop"), &why));
    // On the first request the status fault has counted 1 of 2, so the drop behind it takes the
    // request. On the second both are due, and the status fault wins because it was added first.
    EXPECT_EQ(t.take(8438, kVerify, sizeof kVerify)->action, FaultAction::drop);
    EXPECT_EQ(t.take(8438, kVerify, sizeof kVerify)->action, FaultAction::status);
    // Two faults are in already, so counting from 2 fills the table to exactly kMaxFaults before
    // the add that must fail.
    for (size_t i = 2; i < kMaxFaults; ++i) ASSERT_TRUE(t.add(spec("opcode=1,action=drop"), &why));
    EXPECT_FALSE(t.add(spec("opcode=1,action=drop"), &why));
    EXPECT_EQ(why, "there are 64 faults already");
}

}  // namespace
}  // namespace ostrel::simd
