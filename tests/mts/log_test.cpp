// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's call log stays bounded however long the process runs, and
// every call writes only its own entry.
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_standin.h"
#include <mts_standin.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without the valgrind header the macro is a constant 0, so the memory test takes its full count
// of exchanges.
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

const uint8_t kAddr[8] = {0x52, 1, 2, 3, 4, 5, 6, 7};
// An endpoint number that no test opens. Calls on it are logged with result -1, which sets them
// apart from a receive that ends with 0.
const endpoint kClosed = 0x7fffffff;

class LogTest : public FreshStandin {
protected:
    // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a
    // function that returns one. After a failed read the caller gets the zeroed struct.
    static mts_standin_call entry(size_t i) {
        mts_standin_call c{};
        EXPECT_EQ(mts_standin_log_get(i, &c), 0);
        return c;
    }
};

TEST_F(LogTest, KeepsTheLatestCallsAndCountsTheDropped) {
    // Ten calls more than the log holds. The loop index is logged as the opcode, so calls 0 to 9
    // fall out, index 0 then holds 10 and the last index holds n - 1. A dropped count of exactly
    // 10 also shows that opening the endpoint in SetUp adds no entry.
    const uint32_t n = MTS_STANDIN_LOG_CALLS + 10;
    for (uint32_t i = 0; i < n; ++i) mts_options_set(ep, i, 17);
    EXPECT_EQ(mts_standin_log_size(), MTS_STANDIN_LOG_CALLS);
    EXPECT_EQ(mts_standin_log_dropped(), 10u);
    EXPECT_EQ(mts_standin_log_count("mts_options_set"), MTS_STANDIN_LOG_CALLS);
    EXPECT_EQ(entry(0).opcode, 10u);  // the oldest held
    EXPECT_EQ(entry(MTS_STANDIN_LOG_CALLS - 1).opcode, n - 1);
    mts_standin_call out;
    EXPECT_EQ(mts_standin_log_get(MTS_STANDIN_LOG_CALLS, &out), -1);

    mts_standin_reset_log();
    EXPECT_EQ(mts_standin_log_size(), 0u);
    EXPECT_EQ(mts_standin_log_dropped(), 0u);
}

TEST_F(LogTest, PayloadCopiesStayWithinTheirBound) {
    // Ten sends of 1 MiB, then one larger than the whole bound.
    std::vector<size_t> sizes(10, size_t{1} << 20);
    sizes.push_back(MTS_STANDIN_LOG_PAYLOAD_BYTES + 1);
    for (size_t k = 0; k < sizes.size(); ++k) {
        // Each payload repeats one byte value, 1 for the first up to 11 for the last, so a held
        // copy that mixes two payloads fails the comparison below.
        const std::vector<uint8_t> payload(sizes[k], static_cast<uint8_t>(k + 1));
        msg_handle sent;
        ASSERT_EQ(mts_send(ep, kAddr, 1, payload.data(), static_cast<uint32_t>(payload.size()), &sent, 0, 0), 0);
        mts_drop(ep, &sent);

        size_t held = 0;
        for (size_t i = 0; i < mts_standin_log_size(); ++i) {
            const mts_standin_call c = entry(i);
            if (c.payload == nullptr) continue;
            held += c.payload_len;
            const std::vector<uint8_t> copy(c.payload, c.payload + c.payload_len);
            EXPECT_EQ(copy, std::vector<uint8_t>(c.payload_len, copy[0]));
        }
        SCOPED_TRACE(k);
        // The limit is the larger of the bound and the newest payload, because a payload above the
        // bound is still kept whole. After the last send that payload alone may be held.
        EXPECT_LE(held, std::max<size_t>(sizes[k], MTS_STANDIN_LOG_PAYLOAD_BYTES));
        // A pass ends with a send and then a drop, so the send stands second from the end.
        const mts_standin_call newest = entry(mts_standin_log_size() - 2);  // before its drop
        ASSERT_NE(newest.payload, nullptr);
        EXPECT_EQ(newest.payload_len, sizes[k]);
        EXPECT_EQ(newest.payload[sizes[k] - 1], static_cast<uint8_t>(k + 1));
    }
    EXPECT_GT(mts_standin_log_dropped(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// What may happen to the log while a receive waits: both leave the
// receive's entry out of the log.
struct Meanwhile {
    const char *name;
    void (*run)();
};

const Meanwhile kMeanwhile[] = {
    {"the log is reset", [] { mts_standin_reset_log(); }},
    {"the entry is dropped",
     [] {
         // As many newer calls as the log holds push out the waiting receive's entry. They go to a
         // closed endpoint, so their results must all stay -1.
         for (uint32_t i = 0; i < MTS_STANDIN_LOG_CALLS; ++i) mts_options_set(kClosed, i, 17);
     }},
};

TEST_F(LogTest, WaitingReceiveWritesOnlyItsOwnEntry) {
    for (const Meanwhile &m : kMeanwhile) {
        SCOPED_TRACE(m.name);
        mts_standin_reset_log();
        int received = 1;
        msg_handle reply;
        std::thread receiver([&] {
            // Match by token, wait up to 10 seconds, token 0x4242. The six words not listed are
            // zero.
            const uint32_t wanted[10] = {1, 0, 10, 0x4242};
            received = mts_recv(ep, &reply, wanted);
        });
        while (mts_standin_log_count("mts_recv") == 0) std::this_thread::yield();
        // The loop above has seen the receive's entry, so it is in the log before it is removed
        // here. Nothing has been delivered yet, so the receive cannot have finished.
        m.run();
        // This becomes the newest entry. A receive that wrote its result 0 to the last entry or to
        // its old position, and not to its own entry, would change a -1 that the loop below
        // checks.
        EXPECT_EQ(mts_options_set(kClosed, 1, 17), -1);  // a later call that fails
        ASSERT_EQ(mts_standin_deliver(ep, 5, 1, 0x4242, "ok", 2, 1), 0);
        receiver.join();
        ASSERT_EQ(received, 0);
        mts_drop(ep, &reply);

        EXPECT_EQ(mts_standin_log_count("mts_recv"), 0u);
        for (size_t i = 0; i < mts_standin_log_size(); ++i) {
            const mts_standin_call c = entry(i);
            if (std::strcmp(c.function, "mts_options_set") == 0) {
                EXPECT_EQ(c.result, -1) << "entry " << i;
            }
        }
    }
}

// Bytes the heap has handed out, also in blocks of their own mapping.
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void answer(void *, const mts_standin_request *req) { mts_standin_reply(req, "answer", 6); }

// One request and its response, as the library exchanges them.
void exchange(endpoint ep) {
    msg_handle sent, reply;
    ASSERT_EQ(mts_send(ep, kAddr, 1, "request!", 8, &sent, 0, 0), 0);
    // The token is read before the drop releases the message. Wait 0 is enough because the
    // attached service has replied by the time the send returns.
    const uint32_t wanted[10] = {1, 0, 0, mts_rr_token_get(&sent)};
    mts_drop(ep, &sent);
    ASSERT_EQ(mts_recv(ep, &reply, wanted), 0);
    mts_drop(ep, &reply);
}

TEST_F(LogTest, MemoryStaysFlatOverManyExchanges) {
    mts_standin_attach(kAddr, answer, nullptr);
    // An exchange logs five calls, so the log is full long before the baseline is taken and its
    // own growth is not counted.
    const size_t warm_up = 2 * MTS_STANDIN_LOG_CALLS;  // fills the log
    const size_t n = RUNNING_ON_VALGRIND ? 10000 : 100000;
    for (size_t i = 0; i < warm_up; ++i) exchange(ep);
    const size_t before = heap_in_use();
    for (size_t i = 0; i < n; ++i) exchange(ep);
    const size_t after = heap_in_use();

    // The margin is 2 MiB, or 2097152 bytes. Over 100000 exchanges a leak of 21 bytes in each
    // would already exceed it.
    EXPECT_LT(after, before + (size_t{2} << 20)) << "grew from " << before << " to " << after << " bytes";
    EXPECT_LE(mts_standin_log_size(), MTS_STANDIN_LOG_CALLS);
    // Five calls an exchange: send, token read, drop, receive, drop. Held and dropped entries
    // together must account for all of them.
    EXPECT_EQ(mts_standin_log_size() + mts_standin_log_dropped(), 5 * (warm_up + n));
    EXPECT_EQ(mts_standin_live_messages(), 0u);
    EXPECT_EQ(mts_standin_pending(ep), 0u);
}

}  // namespace
