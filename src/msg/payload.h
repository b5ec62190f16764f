// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The payload of a received message as a read cursor bounded by the size
// the messaging layer reports, so no reader can look past it.
#pragma once

#include <cstdint>

#include <mts.h>
#include <ostrel/wire/cursor.h>

namespace ostrel::msg {

// Points |*out| at the payload of |msg|.  False, with |*out| untouched, for
// a message without payload.
[[nodiscard]] inline bool payload_cursor(const msg_handle *msg, wire::ReadCursor *out) {
    const void *payload = mts_payload_get(msg);
    if (payload == nullptr) return false;
    *out = wire::ReadCursor(static_cast<const uint8_t *>(payload), mts_payload_size(msg));
    return true;
}

}  // namespace ostrel::msg
