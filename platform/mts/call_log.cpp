// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "call_log.h"

#include <cstring>

namespace mts_standin {

CallLog::CallLog() : ring_(kCalls) {}

mts_standin_call &CallLog::append(const char *function, endpoint ep, const msg_handle *msg) {
    if (count_ == kCalls) drop_oldest();
    Entry &e = slot(count_++);
    e.call = mts_standin_call{};
    // A longer name is cut; the zeroed entry supplies its terminator.
    std::strncpy(e.call.function, function, sizeof e.call.function - 1);
    e.call.ep = ep;
    e.call.msg = msg;
    ++next_seq_;
    return e.call;
}

// Call it right after append, since it fills the newest entry, which stays even when its payload
// alone exceeds kPayloadBytes.
void CallLog::keep_payload(const void *payload, uint32_t len) {
    while (count_ > 1 && payload_bytes_ + len > kPayloadBytes) drop_oldest();
    Entry &e = slot(count_ - 1);
    // An empty payload still gets a non-null pointer, unlike a call that kept none.
    e.payload.reset(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(e.payload.get(), payload, len);
    e.payload_len = len;
    payload_bytes_ += len;
    e.call.payload = e.payload.get();
}

mts_standin_call *CallLog::find(uint64_t seq) {
    // With next_seq_ 10 and count_ 4, numbers 6 to 9 are held: 6 maps to slot 0, 5 gives null.
    if (seq >= next_seq_ || next_seq_ - seq > count_) return nullptr;
    return &slot(count_ - static_cast<size_t>(next_seq_ - seq)).call;
}

size_t CallLog::count(const char *function) const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) n += std::strcmp(at(i).function, function) == 0 ? 1u : 0u;
    return n;
}

void CallLog::clear() {
    while (count_ > 0) drop_oldest();
    head_ = 0;
    // Reset after the loop, which counts each removal as dropped; next_seq_ runs on, so numbers
    // from before the clear find nothing.
    dropped_ = 0;
}

void CallLog::drop_oldest() {
    Entry &e = ring_[head_];
    payload_bytes_ -= e.payload_len;
    e.payload.reset();
    e.payload_len = 0;
    head_ = index(1);
    --count_;
    ++dropped_;
}

}  // namespace mts_standin
