// The payload of a received message as a read cursor bounded by the size
// the messaging layer reports, so no reader can look past it.
#pragma once

#include <cstdint>

#include <mts.h>

#include "../common/cursor.h"

namespace ostrel {

// Points |*out| at the payload of |msg|.  False, with |*out| untouched, for
// a message without payload.
[[nodiscard]] inline bool payload_cursor(const msg_handle *msg, ReadCursor *out) {
    const void *payload = mts_payload_get(msg);
    if (payload == nullptr) return false;
    *out = ReadCursor(static_cast<const uint8_t *>(payload), mts_payload_size(msg));
    return true;
}

}  // namespace ostrel
