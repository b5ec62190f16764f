// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The owning types of the C++ interface: what the library hands over is
// released exactly once, moves with its owner, and can be handed back to C.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <ostrel.hpp>

#include "no_memory_sweep.h"
#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// Checks at compile time that the owning types cannot be copied and move without throwing, then
// follows single heap blocks through moves, assignments and releases at run time. A move is proved
// by comparing the block's address before and after, and the source must then read as empty. The
// last two tests count instead: one compares allocations with frees, the other makes operations
// run out of memory and expects nothing to be left over. Blocks taken out with release() belong to
// the test, which frees them itself.
template <typename T>
constexpr bool kMoveOnly = !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
                           std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>;
static_assert(kMoveOnly<buffer>);
static_assert(kMoveOnly<cert_info_array>);
static_assert(kMoveOnly<c_string>);
static_assert(kMoveOnly<outcome<buffer>>);

const Bytes kGetAll = {0, 0, 0, 1, 0, 0, 0, 8};

Bytes bytes_of(const buffer &b) { return Bytes(b.begin(), b.end()); }

// The records come from calloc because their later owner frees them the C way. Each is tagged 100
// + i, so record 1 reads 101 and a block can be recognised after it has changed owner.
kiv_cert_info *malloc_records(uint32_t n) {
    auto *records = static_cast<kiv_cert_info *>(std::calloc(n, sizeof(kiv_cert_info)));
    for (uint32_t i = 0; i < n; ++i) records[i].info_word_1 = 100 + i;
    return records;
}

TEST(Buffer, MovesTheBlockAndLeavesTheSourceEmpty) {
    auto [request, error] = create_get_all_cert_info_req();
    ASSERT_FALSE(error);
    ASSERT_EQ(bytes_of(request), kGetAll);
    // The address is kept before the move, since afterwards the source no longer knows it. Finding
    // the same address in the new owner shows that the block was handed over and not copied.
    const uint8_t *block = request.data();

    buffer moved(std::move(request));
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_EQ(request.data(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(request.size(), 0u);
    EXPECT_TRUE(request.empty());

    buffer assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.data(), block);
    EXPECT_EQ(assigned.bytes().size(), 8u);
    EXPECT_TRUE(moved.empty());

    // Through the reference, source and target are the same object. An assignment that freed its
    // old block before taking the new one would lose the very block it is meant to keep.
    auto &self = assigned;
    assigned = std::move(self);  // a self-move keeps the block
    EXPECT_EQ(assigned.data(), block);
    EXPECT_EQ(assigned.size(), 8u);
}

TEST(Buffer, ReleaseHandsTheBlockBackToC) {
    auto built = create_get_all_cert_info_req();
    ASSERT_TRUE(built.ok());
    const uint8_t *block = built.value.data();
    // From here on only raw refers to the block, so the test has to free it; the buffer's
    // destructor finds nothing left to release.
    uint8_t *raw = built.value.release();
    EXPECT_EQ(raw, block);
    EXPECT_TRUE(built.value.empty());
    EXPECT_EQ(built.value.data(), nullptr);
    std::free(raw);  // C's turn: the buffer no longer frees it
}

TEST(Buffer, AdoptsABlockAndTreatsNoneAsEmpty) {
    // The block must come from malloc, because the buffer that adopts it will free it. Only the
    // three letters are copied, without a NUL: the length travels beside the pointer.
    auto *raw = static_cast<uint8_t *>(std::malloc(3));
    std::memcpy(raw, "abc", 3);
    buffer adopted(raw, 3);
    EXPECT_EQ(Bytes(adopted.begin(), adopted.end()), (Bytes{'a', 'b', 'c'}));
    // A null block wins over the length given with it: 40 is read as 0, so bytes() cannot span
    // memory that does not exist.
    const buffer none(nullptr, 40);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_TRUE(none.bytes().empty());
}

TEST(RecordArray, MovesAndReleasesItsBlock) {
    cert_info_array records(malloc_records(2), 2);
    const kiv_cert_info *block = records.records().data();
    cert_info_array moved(std::move(records));
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved.records().data(), block);
    EXPECT_TRUE(records.empty());  // NOLINT(bugprone-use-after-move)
    // Equal iterators let a range-for over a moved-from array run zero times.
    EXPECT_EQ(records.begin(), records.end());

    // The array starts out with one record tagged 100. Reading 101 at index 1 afterwards is
    // possible only in the two-record block that came from moved.
    cert_info_array assigned(malloc_records(1), 1);
    assigned = std::move(moved);  // the one record assigned held is freed here
    EXPECT_EQ(assigned.size(), 2u);
    EXPECT_EQ(assigned[1].info_word_1(), 101u);

    kiv_cert_info *raw = assigned.release();
    EXPECT_EQ(raw, block);
    EXPECT_TRUE(assigned.empty());
    std::free(raw);

    const cert_info_array none(nullptr, 5);
    EXPECT_EQ(none.size(), 0u);
}

TEST(CString, OwnsThePrivateCopyOfTheRuntimePath) {
    auto [copy, error] = get_cert_store_path();
    ASSERT_FALSE(error);
    EXPECT_EQ(copy.view(), std::string_view(kiv_cert_store_path_runtime));
    // Equal text at a different address: the copy has its own block, while
    // get_cert_store_path_runtime() is a view straight onto the library's string.
    EXPECT_NE(copy.c_str(), kiv_cert_store_path_runtime);
    EXPECT_EQ(copy.view().back(), '/');
    EXPECT_EQ(get_cert_store_path_runtime(), copy.view());
    EXPECT_EQ(get_cert_store_path_runtime().data(), kiv_cert_store_path_runtime);

    c_string moved(std::move(copy));
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)
    // An empty c_string still yields a valid empty string and not null, so its c_str() can go to C
    // functions that expect a terminated text.
    EXPECT_STREQ(copy.c_str(), "");
    EXPECT_FALSE(moved.empty());
    char *raw = moved.release();
    EXPECT_STREQ(moved.c_str(), "");
    std::free(raw);
}

// ---- Every block is released once its owner goes ------------------------

using OwnershipAccounting = StandinTest;

TEST_F(OwnershipAccounting, OwnersReleaseWhatTheyHoldAndNothingElse) {
    // The recording surrounds the inner block, so it sees the allocations made there as well as
    // the frees when the owners go at the closing brace.
    alloc::Recording probe;
    {
        auto request = create_get_all_cert_info_req();
        EXPECT_EQ(probe.live(), 1u);
        buffer moved = std::move(request.value);
        buffer again = std::move(moved);
        // Two moves have passed and the count is still 1: moving neither allocates nor frees.
        EXPECT_EQ(probe.live(), 1u);
        auto copy = get_cert_store_path();
        EXPECT_EQ(probe.live(), 2u);
        auto records =
            unpack_cert_info_from_reply(concat({be_words({1, 0, 65, 1, 49, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(5, 0)}));
        EXPECT_EQ(records.value.size(), 1u);
        EXPECT_EQ(probe.live(), 3u);
        cert_info_array taken = std::move(records.value);
        EXPECT_EQ(probe.live(), 3u);
    }
    EXPECT_EQ(probe.live(), 0u);
    size_t frees = 0;
    // Freeing null is allowed and releases nothing, so such events are left out; otherwise they
    // would upset the comparison with the number of allocations.
    for (const alloc::Event &e : probe.events()) frees += e.kind == alloc::Kind::free && e.ptr != nullptr;
    EXPECT_EQ(frees, probe.allocations());  // each block freed once, by its last owner
}

TEST_F(OwnershipAccounting, FailedAllocationsGiveNoMemoryAndLeaveNothing) {
    const Bytes cert(40, 0x30);
    on_request = [](const mts_standin_request &req) {
        reply(req, concat({Bytes(12, 0), be_words({0}), Bytes(1024, 0)}));
    };
    // Each operation returns just its error code. The value it produced dies inside run, so a
    // block still live afterwards has leaked.
    struct Op {
        const char *name;
        std::function<std::error_code(endpoint)> run;
    };
    // The lambdas hold cert by reference, which is sound because the table is used up within this
    // test. Of the six, only verify sends anything to the endpoint and needs the reply set up
    // above.
    const Op ops[] = {
        {"make_verify_request", [&](endpoint) { return create_verify_cert_req(cert, "DER").error; }},
        {"make_remote_verify_request",
         [&](endpoint) {
             return create_verify_cert_req_remote(cert, "DER", 0, 0, *make_remote_names("a", "b")).error;
         }},
        {"make_revocation_request", [&](endpoint) { return create_revocation_check_cert_req(cert, "PEM").error; }},
        {"make_get_all_request", [](endpoint) { return create_get_all_cert_info_req().error; }},
        {"verify", [&](endpoint e) { return verify_cert(e, cert, "DER").error; }},
        {"runtime_store_path_copy", [](endpoint) { return get_cert_store_path().error; }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        expect_no_memory_at_every_allocation([&] { return op.run(ep); });
    }
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
}  // namespace ostrel::test
