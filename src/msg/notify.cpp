// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Notification registration, classification and dispatch.  Nothing here
// releases a message: what is handed in stays the application's.
#include <cstdint>

#include <ostrel.h>

#include "exchange.h"

namespace ostrel::msg {
namespace {

// Registered in this order; the notify type is the position plus one.
constexpr uint32_t kNotifyOpcodes[] = {CERT_OPC_NOTIFY_1, CERT_OPC_NOTIFY_2, CERT_OPC_NOTIFY_3, CERT_OPC_NOTIFY_4};

// 1 to 4 for the notification opcodes, -1 for every other opcode (8457 and
// 8458 lie between them and are none).
int32_t notify_type(uint32_t opcode) {
    for (int32_t i = 0; i < 4; ++i)
        if (kNotifyOpcodes[i] == opcode) return i + 1;
    return -1;
}

int32_t notify_type_of(const msg_handle *msg) { return notify_type(mts_opc_get(msg)); }

int32_t register_endpoint(endpoint ep) {
    // Registrations made before a failure stay in force.
    for (uint32_t opcode : kNotifyOpcodes)
        if (mts_failed(mts_options_set(ep, opcode, CERT_NOTIFY_OPTION))) return -1;
    return 0;
}

int32_t dispatch(msg_handle *msg) {
    const uint32_t opcode = mts_opc_get(msg);
    // A notification is routed whatever the response mark says.
    if (notify_type(opcode) != -1) {
        (void)kiv_cert_rcb_process_notification(msg);
        return 0;
    }
    // Only responses to the application requests go to the response
    // callback; the LDAP group query is answered synchronously and never
    // dispatched.
    if (opcode != CERT_OPC_APP_REQ && opcode != CERT_OPC_APP_REQ_REMOTE) return -1;
    if (mts_is_response(msg) == 0) return -1;
    (void)kiv_cert_rcb_process_response(msg);
    return 0;
}

// A reply does not tell the type of its request.
int32_t request_type(const msg_handle *) { return -1; }

}  // namespace
}  // namespace ostrel::msg

extern "C" {

int32_t kiv_cert_app_register(endpoint ep) { return ostrel::msg::register_endpoint(ep); }

int32_t kiv_get_cert_notify_type(const msg_handle *msg) { return ostrel::msg::notify_type_of(msg); }

int32_t kiv_send_cert_dispatch(msg_handle *msg) { return ostrel::msg::dispatch(msg); }

int32_t kiv_get_req_type_from_cert_reply(const msg_handle *msg) { return ostrel::msg::request_type(msg); }

}  // extern "C"
