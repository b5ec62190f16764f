// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Certificate information retrieval: records read out of a received
// response or notification, and the blocking get-all operation.
#include <cstdint>
#include <cstdlib>

#include <ostrel.h>

#include "../msg/exchange.h"

namespace ostrel::certinfo {
namespace {

uint32_t from_reply(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    *records = nullptr;
    *n = 0;
    const uint32_t size = mts_payload_size(msg);
    const void *payload = mts_payload_get(msg);
    if (payload == nullptr) return CERT_RESULT_NONE;
    return unpack_cert_info_from_reply(payload, size, records, n);
}

uint32_t from_notification(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    const uint32_t rc = from_reply(msg, records, n);
    if (rc == 0) return 0;
    // The decoder leaves nothing attached on failure; this keeps the promise
    // whatever it did.
    std::free(*records);
    *records = nullptr;
    *n = 0;
    return rc;
}

// The outputs are written only once a response came: when building the
// request or the exchange fails, they keep what the caller put there.
uint32_t get_all(endpoint ep, kiv_cert_info **records, uint32_t *n) {
    return msg::build_and_exchange(ep, CERT_OPC_APP_REQ, create_kiv_get_all_cert_info_req,
                                   [&](const msg_handle *reply) { return from_reply(reply, records, n); });
}

}  // namespace
}  // namespace ostrel::certinfo

extern "C" {

uint32_t kiv_get_cert_info_from_reply(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    return ostrel::certinfo::from_reply(msg, records, n);
}

uint32_t kiv_get_cert_info_from_notification(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    return ostrel::certinfo::from_notification(msg, records, n);
}

uint32_t kiv_get_all_cert_info(endpoint ep, kiv_cert_info **records, uint32_t *n) {
    return ostrel::certinfo::get_all(ep, records, n);
}

}  // extern "C"
