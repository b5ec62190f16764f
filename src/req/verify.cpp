// The synchronous verification, remote verification and revocation check,
// and the readers of their replies.
#include <cstdint>
#include <cstring>

#include <ostrel.h>

#include "../common/cursor.h"
#include "../common/heap.h"
#include "../msg/exchange.h"
#include "../msg/payload.h"

namespace ostrel::req {
namespace {

// Both replies carry their result from payload offset 12 on; bytes 0 to 11
// are not read here.
constexpr size_t kReplyResultOffset = 12;
constexpr size_t kVerifyDetailSize = sizeof(kiv_verify_result::verify_detail);
static_assert(kVerifyDetailSize == 1024, "verify_detail is 1024 bytes");
static_assert(kReplyResultOffset + sizeof(kiv_verify_result) == 1040, "a verification reply is read to byte 1040");
static_assert(kReplyResultOffset + sizeof(kiv_revocation_result) == 20, "a revocation reply is read to byte 20");

// Reads a verification reply.  |*result| is written only once the whole
// 1040 bytes were found inside the payload.
uint32_t read_verify(const msg_handle *reply, kiv_verify_result *result) {
    ReadCursor r(nullptr, 0);
    if (!payload_cursor(reply, &r)) return CERT_RESULT_NONE;
    kiv_verify_result block;
    if (!r.skip(kReplyResultOffset) || !r.get_u32(&block.verify_status) ||
        !r.get_bytes(block.verify_detail, kVerifyDetailSize))
        return CERT_RESULT_NONE;
    std::memcpy(result, &block, sizeof block);
    return block.verify_status;
}

// Reads a revocation check reply; |*result| is written only once both words
// were found inside the payload.
uint32_t read_revocation(const msg_handle *reply, kiv_revocation_result *result) {
    ReadCursor r(nullptr, 0);
    if (!payload_cursor(reply, &r)) return CERT_RESULT_NONE;
    kiv_revocation_result block;
    if (!r.skip(kReplyResultOffset) || !r.get_u32(&block.revoke_info) || !r.get_u32(&block.revoke_status))
        return CERT_RESULT_NONE;
    *result = block;
    return block.revoke_status;
}

// One synchronous operation: |build| makes the request, the exchange sends
// it under |opcode|, |read| reads the reply.  The request is released on
// every path, the reply exactly when one was received.
template <typename Build, typename Read>
uint32_t run(endpoint ep, uint32_t opcode, Build build, Read read) {
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    const uint32_t built = build(&raw, &len);
    HeapPtr<uint8_t> request(raw);  // a failing builder hands none back
    if (built != 0) return built;

    msg_handle reply;
    const uint32_t sent = kiv_send_cert_req_and_recv(ep, request.get(), len, &reply, opcode);
    request.reset();
    if (sent != 0) return sent;  // no reply exists

    const uint32_t answer = read(&reply);
    (void)mts_drop(ep, &reply);  // a failed release does not change the answer
    return answer;
}

}  // namespace
}  // namespace ostrel::req

using namespace ostrel::req;

extern "C" {

uint32_t kiv_verify_cert(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                         uint32_t verify_flags, kiv_verify_result *result) {
    return run(
        ep, CERT_OPC_APP_REQ,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_verify_cert_req(cert, format_name, cert_len, verify_flags, buf, len);
        },
        [&](const msg_handle *reply) { return read_verify(reply, result); });
}

uint32_t kiv_verify_cert_remote(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                                uint32_t verify_flags, uint32_t remote_flags, const kiv_remote_names *remote_names,
                                kiv_verify_result *result) {
    // The request is built from a copy of the caller's names taken once.
    kiv_remote_names names;
    std::memcpy(&names, remote_names, sizeof names);
    return run(
        ep, CERT_OPC_APP_REQ_REMOTE,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_verify_cert_req_remote(cert, format_name, cert_len, verify_flags, buf, len,
                                                     remote_flags, &names);
        },
        [&](const msg_handle *reply) { return read_verify(reply, result); });
}

uint32_t kiv_revocation_check_cert(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                                   kiv_revocation_result *result) {
    return run(
        ep, CERT_OPC_APP_REQ,
        [&](uint8_t **buf, uint32_t *len) {
            return create_kiv_revocation_check_cert_req(cert, format_name, cert_len, buf, len);
        },
        [&](const msg_handle *reply) { return read_revocation(reply, result); });
}

uint32_t kiv_get_verify_cert_from_reply(const msg_handle *reply, kiv_verify_result *result) {
    return read_verify(reply, result);
}

uint32_t kiv_get_revocation_check_cert_from_reply(const msg_handle *reply, kiv_revocation_result *result) {
    return read_revocation(reply, result);
}

}  // extern "C"
