// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The synchronous verification, remote verification and revocation check,
// and the readers of their replies.
#include <cstdint>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>

#include "../msg/exchange.h"
#include "../msg/payload.h"

namespace ostrel::req {
namespace {

// Reads a verification reply.  |*result| is written only once the whole
// reply was found inside the payload; its first 12 bytes are not looked at.
uint32_t read_verify(const msg_handle *reply, kiv_verify_result *result) {
    wire::ReadCursor r(nullptr, 0);
    if (!msg::payload_cursor(reply, &r) || !wire::decode_result(r, result)) return CERT_RESULT_NONE;
    return result->verify_status;
}

// Reads a revocation check reply; |*result| is written only once the whole
// reply was found inside the payload.
uint32_t read_revocation(const msg_handle *reply, kiv_revocation_result *result) {
    wire::ReadCursor r(nullptr, 0);
    wire::RevocationReply block;
    if (!msg::payload_cursor(reply, &r) || !wire::decode(r, &block)) return CERT_RESULT_NONE;
    *result = block.result;
    return block.result.revoke_status;
}

uint32_t verify(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len, uint32_t verify_flags,
                kiv_verify_result *result) {
    return msg::build_and_exchange(
        ep, CERT_OPC_APP_REQ,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_verify_cert_req(cert, format_name, cert_len, verify_flags, buf, len);
        },
        [&](const msg_handle *reply) { return read_verify(reply, result); });
}

uint32_t verify_remote(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                       uint32_t verify_flags, uint32_t remote_flags, const kiv_remote_names *remote_names,
                       kiv_verify_result *result) {
    // The request is built from a copy of the caller's names taken once.
    kiv_remote_names names;
    std::memcpy(&names, remote_names, sizeof names);
    return msg::build_and_exchange(
        ep, CERT_OPC_APP_REQ_REMOTE,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_verify_cert_req_remote(cert, format_name, cert_len, verify_flags, buf, len,
                                                     remote_flags, &names);
        },
        [&](const msg_handle *reply) { return read_verify(reply, result); });
}

uint32_t check_revocation(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                          kiv_revocation_result *result) {
    return msg::build_and_exchange(
        ep, CERT_OPC_APP_REQ,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_revocation_check_cert_req(cert, format_name, cert_len, buf, len);
        },
        [&](const msg_handle *reply) { return read_revocation(reply, result); });
}

}  // namespace
}  // namespace ostrel::req

extern "C" {

uint32_t kiv_verify_cert(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                         uint32_t verify_flags, kiv_verify_result *result) {
    return ostrel::req::verify(ep, cert, format_name, cert_len, verify_flags, result);
}

uint32_t kiv_verify_cert_remote(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                                uint32_t verify_flags, uint32_t remote_flags, const kiv_remote_names *remote_names,
                                kiv_verify_result *result) {
    return ostrel::req::verify_remote(ep, cert, format_name, cert_len, verify_flags, remote_flags, remote_names,
                                      result);
}

uint32_t kiv_revocation_check_cert(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                                   kiv_revocation_result *result) {
    return ostrel::req::check_revocation(ep, cert, format_name, cert_len, result);
}

uint32_t kiv_get_verify_cert_from_reply(const msg_handle *reply, kiv_verify_result *result) {
    return ostrel::req::read_verify(reply, result);
}

uint32_t kiv_get_revocation_check_cert_from_reply(const msg_handle *reply, kiv_revocation_result *result) {
    return ostrel::req::read_revocation(reply, result);
}

}  // extern "C"
