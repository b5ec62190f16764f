// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's call log (mts_standin_log_*): a ring of the last
// MTS_STANDIN_LOG_CALLS calls, whose mts_send payload copies together stay
// within MTS_STANDIN_LOG_PAYLOAD_BYTES (the newest call's copy is always
// kept).  Every call gets the next sequence number, never reused, so a call
// that finishes after waiting finds its own entry or none.  It holds no
// lock: calls.h keeps it under one lock with the faults.
#pragma once

#include <mts.h>
#include <mts_standin.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mts_standin {

class CallLog {
public:
    CallLog();

    // A new zeroed entry for a call of |function|, valid until the next
    // append.
    mts_standin_call &append(const char *function, endpoint ep, const msg_handle *msg);
    // The sequence number of the newest entry.
    uint64_t newest_seq() const { return next_seq_ - 1; }
    // Gives the newest entry a copy of |len| bytes at |payload|.
    void keep_payload(const void *payload, uint32_t len);
    // The entry of call |seq|, null once it was dropped or the log reset.
    mts_standin_call *find(uint64_t seq);

    size_t size() const { return count_; }
    size_t dropped() const { return dropped_; }
    const mts_standin_call &at(size_t i) const { return ring_[index(i)].call; }
    // The entries of calls of |function|.
    size_t count(const char *function) const;
    void clear();

private:
    static constexpr size_t kCalls = MTS_STANDIN_LOG_CALLS;
    static constexpr size_t kPayloadBytes = MTS_STANDIN_LOG_PAYLOAD_BYTES;
    static_assert((kCalls & (kCalls - 1)) == 0, "the ring indexes with a mask");

    struct Entry {
        mts_standin_call call;
        std::unique_ptr<uint8_t[]> payload;  // what call.payload points to
        uint32_t payload_len = 0;
    };

    // The ring position of the entry |i| places after the oldest.
    size_t index(size_t i) const { return (head_ + i) & (kCalls - 1); }
    Entry &slot(size_t i) { return ring_[index(i)]; }
    void drop_oldest();

    std::vector<Entry> ring_;
    size_t head_ = 0;  // the oldest entry
    size_t count_ = 0;
    size_t dropped_ = 0;
    size_t payload_bytes_ = 0;
    uint64_t next_seq_ = 1;
};

}  // namespace mts_standin
