// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The remote lookup flag and the two store directories of the current VDC.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc_probe.h"
#include "store_fixture.h"

namespace ostrel::test {
namespace {

// The exported data as the process found them before any test ran (dynamic
// initialisation of this file runs before main).
struct AtLoad {
    int32_t flag;
    bool persistent_zero;
    bool runtime_zero;
};

// Compares the whole buffer, not just the first byte, so text left behind after a leading NUL is
// found too.
bool all_zero(const char *buf) {
    for (size_t i = 0; i < CERT_STORE_PATH_SIZE; ++i)
        if (buf[i] != '\0') return false;
    return true;
}

// Keeps copies of the values, because the fixture's SetUp later sets the flag and the path tests
// fill the buffers.
const AtLoad kAtLoad = {remote_cert_lookup, all_zero(kiv_cert_store_path_persistent),
                        all_zero(kiv_cert_store_path_runtime)};

// A plain TEST without the fixture: it reads only the copies in kAtLoad, so the result does not
// depend on which tests ran earlier.
TEST(StoreAtLoad, FlagIsZeroAndBothBuffersAreEmpty) {
    EXPECT_EQ(kAtLoad.flag, 0);
    EXPECT_TRUE(kAtLoad.persistent_zero);
    EXPECT_TRUE(kAtLoad.runtime_zero);
    // sizeof yields 256 only while the header declares real arrays; pointer declarations would
    // stop this from compiling.
    static_assert(sizeof kiv_cert_store_path_persistent == 256 && sizeof kiv_cert_store_path_runtime == 256);
}

struct PathRow {
    int32_t vdc;
    int32_t flag;
    const char *persistent;
    const char *runtime;
};

// Each VDC form is paired with both flag states where it matters. For VDC 12 and flag 7 the number
// goes in after "/mnt/pss" but in front of "/kesp", and "remote" goes at the end of both.
// INT32_MIN gives the longest number, 11 characters with its sign.
const PathRow kPathRows[] = {
    {1, 0, "/mnt/pss/cert-store", "/kesp/etc/certstore/"},
    {1, 7, "/mnt/pss/cert-store/remote", "/kesp/etc/certstore/remote/"},
    {12, 0, "/mnt/pss/vdc_12/cert-store", "/vdc_12/kesp/etc/certstore/"},
    {12, 7, "/mnt/pss/vdc_12/cert-store/remote", "/vdc_12/kesp/etc/certstore/remote/"},
    {3, 1, "/mnt/pss/vdc_3/cert-store/remote", "/vdc_3/kesp/etc/certstore/remote/"},
    // Only 1 selects the short form: 0 and negative numbers are written in.
    {0, 0, "/mnt/pss/vdc_0/cert-store", "/vdc_0/kesp/etc/certstore/"},
    {-1, 0, "/mnt/pss/vdc_-1/cert-store", "/vdc_-1/kesp/etc/certstore/"},
    {-1, -1, "/mnt/pss/vdc_-1/cert-store/remote", "/vdc_-1/kesp/etc/certstore/remote/"},
    {INT32_MIN, 1, "/mnt/pss/vdc_-2147483648/cert-store/remote", "/vdc_-2147483648/kesp/etc/certstore/remote/"},
};

class StorePaths : public StoreTest, public ::testing::WithParamInterface<PathRow> {};

TEST_P(StorePaths, FollowTheVdcAndTheFlag) {
    const PathRow &row = GetParam();
    set_vdc(row.vdc);
    set_remote_cert_lookup(row.flag);
    // These two calls do the writing, so they must come before the content checks, which read the
    // exported buffers directly. The pointer comparison shows that the caller gets the shared
    // buffer itself.
    EXPECT_EQ(get_cert_store_path_persistent(), kiv_cert_store_path_persistent);
    EXPECT_EQ(get_cert_store_path_runtime(), kiv_cert_store_path_runtime);
    EXPECT_STREQ(kiv_cert_store_path_persistent, row.persistent);
    EXPECT_STREQ(kiv_cert_store_path_runtime, row.runtime);
    // Runtime paths end in "/", persistent paths never do.
    EXPECT_EQ(std::string(kiv_cert_store_path_runtime).back(), '/');
    EXPECT_NE(std::string(kiv_cert_store_path_persistent).back(), '/');
}

INSTANTIATE_TEST_SUITE_P(Table, StorePaths, ::testing::ValuesIn(kPathRows), [](const auto &row) {
    const PathRow &r = row.param;
    std::string vdc = r.vdc < 0 ? "minus" + std::to_string(-static_cast<int64_t>(r.vdc)) : std::to_string(r.vdc);
    return "vdc_" + vdc + (r.flag != 0 ? "_remote" : "_plain");
});

using StoreFlag = StoreTest;

TEST_F(StoreFlag, IsStoredUnchangedAndOnlyZeroOrNonzeroShapesThePaths) {
    // 7 rather than 1 shows that the setter does not reduce the value to a boolean.
    set_remote_cert_lookup(7);
    EXPECT_EQ(get_remote_cert_lookup(), 7);
    EXPECT_EQ(remote_cert_lookup, 7);
    EXPECT_STREQ(get_cert_store_path_persistent(), "/mnt/pss/cert-store/remote");
    EXPECT_STREQ(get_cert_store_path_runtime(), "/kesp/etc/certstore/remote/");

    set_remote_cert_lookup(0);
    EXPECT_EQ(get_remote_cert_lookup(), 0);
    EXPECT_STREQ(get_cert_store_path_persistent(), "/mnt/pss/cert-store");
    EXPECT_STREQ(get_cert_store_path_runtime(), "/kesp/etc/certstore/");

    set_remote_cert_lookup(-5);
    EXPECT_EQ(get_remote_cert_lookup(), -5);
}

// Bypasses the setter: the variable itself is the state, so both the getter and the path function
// must read it at the call.
TEST_F(StoreFlag, WrittenDirectlyByTheApplicationCountsAtTheNextCall) {
    remote_cert_lookup = 2;
    EXPECT_EQ(get_remote_cert_lookup(), 2);
    EXPECT_STREQ(get_cert_store_path_runtime(), "/kesp/etc/certstore/remote/");
}

using StorePathBuffers = StoreTest;

TEST_F(StorePathBuffers, AreRewrittenInPlaceAtEveryCall) {
    // Both pointers are kept for the whole test, so that later checks can look at the buffers
    // without calling the functions again.
    char *runtime = get_cert_store_path_runtime();
    char *persistent = get_cert_store_path_persistent();
    EXPECT_STREQ(runtime, "/kesp/etc/certstore/");
    EXPECT_STREQ(persistent, "/mnt/pss/cert-store");

    // Nothing is cached: the flag and the VDC are read afresh, and the
    // pointers handed out earlier show the new content.
    set_remote_cert_lookup(1);
    set_vdc(12);
    EXPECT_EQ(get_cert_store_path_runtime(), runtime);
    EXPECT_EQ(get_cert_store_path_persistent(), persistent);
    EXPECT_STREQ(runtime, "/vdc_12/kesp/etc/certstore/remote/");
    EXPECT_STREQ(persistent, "/mnt/pss/vdc_12/cert-store/remote");

    // Each function writes only its own buffer.
    set_vdc(1);
    set_remote_cert_lookup(0);
    // With VDC 1 and flag 0 now set, only the runtime function runs, so the persistent buffer must
    // still hold the VDC 12 remote path.
    get_cert_store_path_runtime();
    EXPECT_STREQ(persistent, "/mnt/pss/vdc_12/cert-store/remote");
    set_vdc(4);
    // The reverse case: VDC 4 reaches the persistent buffer only, and the runtime buffer keeps the
    // VDC 1 path from the call before.
    get_cert_store_path_persistent();
    EXPECT_STREQ(runtime, "/kesp/etc/certstore/");
}

using StorePrivateCopy = StoreTest;

TEST_F(StorePrivateCopy, IsANewHeapStringOfTheFreshRuntimePath) {
    set_vdc(12);
    set_remote_cert_lookup(1);
    // Junk in the shared buffer shows that the function builds the path anew before copying; a
    // copy of the old content would read "stale".
    std::strcpy(kiv_cert_store_path_runtime, "stale");
    char *out = nullptr;
    char *copy = kiv_get_cert_store_path(&out);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(out, copy);
    EXPECT_NE(copy, kiv_cert_store_path_runtime);
    EXPECT_STREQ(copy, "/vdc_12/kesp/etc/certstore/remote/");
    EXPECT_STREQ(kiv_cert_store_path_runtime, "/vdc_12/kesp/etc/certstore/remote/");

    // The copy stays as it was when the shared buffer moves on.
    set_vdc(1);
    get_cert_store_path_runtime();
    EXPECT_STREQ(copy, "/vdc_12/kesp/etc/certstore/remote/");
    // The caller owns the copy and releases it with free.
    std::free(copy);
}

TEST_F(StorePrivateCopy, FailedAllocationGivesNullButStillRewritesTheBuffer) {
    set_vdc(5);
    std::strcpy(kiv_cert_store_path_runtime, "stale");
    char marker = 0;
    // Starting from a non-null pointer shows that the failing call itself stores null in |out|.
    char *out = &marker;
    // Recording starts after the setup, so allocation 1 is the first one recorded from here on,
    // and it is made to fail.
    alloc::Recording probe(alloc::failing(1));
    char *copy = kiv_get_cert_store_path(&out);
    const bool failed = probe.injected();
    // Zero live blocks means that the failing path leaves nothing allocated behind.
    EXPECT_EQ(probe.live(), 0u);
    probe.stop();
    ASSERT_TRUE(failed);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(kiv_cert_store_path_runtime, "/vdc_5/kesp/etc/certstore/");
}

}  // namespace
}  // namespace ostrel::test
