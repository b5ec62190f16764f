// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Sending requests to the certificate service: the synchronous exchange and
// the two asynchronous senders.
#include "exchange.h"

#include <ostrel/wire/service.h>

#include "../common/result.h"

extern "C" {
const ostrel::wire::ServiceAddress cert_service_addr = ostrel::wire::kServiceAddress;
}

namespace ostrel::msg {
namespace {

// Sends under |opcode| to the service and takes the sent message's token.
// |*token| is written once mts_rr_token_get was reached, also with 0; a
// failed send leaves it untouched.  The sent message is released only after
// a nonzero token was read from it.
[[nodiscard]] uint32_t send_and_release(endpoint ep, const void *payload, uint32_t payload_len, uint32_t opcode,
                                        uint32_t *token) {
    wire::ServiceAddress dest = cert_service_addr;
    msg_handle sent;
    if (mts_failed(mts_send(ep, dest.bytes, opcode, payload, payload_len, &sent, 0, 0))) return errno_result();
    *token = mts_rr_token_get(&sent);
    if (*token == 0) return errno_result();
    if (mts_failed(mts_drop(ep, &sent))) return errno_result();
    return 0;
}

// Sends and waits for the response that carries the sent message's token.
[[nodiscard]] uint32_t send_and_receive(endpoint ep, const void *payload, uint32_t payload_len, msg_handle *reply,
                                        uint32_t opcode) {
    uint32_t token = 0;
    const uint32_t rc = send_and_release(ep, payload, payload_len, opcode, &token);
    if (rc != 0) return rc;
    const wire::RecvOpts opts = wire::response_to(token);
    if (mts_failed(mts_recv(ep, reply, &opts))) return errno_result();
    return 0;
}

}  // namespace
}  // namespace ostrel::msg

extern "C" {

uint32_t kiv_send_cert_req_and_recv(endpoint ep, const void *payload, uint32_t payload_len, msg_handle *reply,
                                    uint32_t opcode) {
    return ostrel::msg::send_and_receive(ep, payload, payload_len, reply, opcode);
}

uint32_t kiv_send_cert_app_req(endpoint ep, const void *payload, uint32_t payload_len, uint32_t *token) {
    return ostrel::msg::send_and_release(ep, payload, payload_len, CERT_OPC_APP_REQ, token);
}

uint32_t kiv_send_cert_app_req_remote(endpoint ep, const void *payload, uint32_t payload_len, uint32_t *token) {
    return ostrel::msg::send_and_release(ep, payload, payload_len, CERT_OPC_APP_REQ_REMOTE, token);
}

}  // extern "C"
