// Sending requests to the certificate service: the synchronous exchange and
// the two asynchronous senders.
#include "exchange.h"

#include <cstring>

#include "../common/result.h"

extern "C" {
const uint8_t cert_service_addr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
}

namespace ostrel {
namespace {

// Sends under |opcode| to the service and takes the sent message's token.
// |*token| is written once mts_rr_token_get was reached, also with 0; a
// failed send leaves it untouched.  The sent message is released only after
// a nonzero token was read from it.
[[nodiscard]] uint32_t send_and_release(endpoint ep, const void *payload, uint32_t payload_len, uint32_t opcode,
                                        uint32_t *token) {
    uint8_t dest[sizeof cert_service_addr];
    std::memcpy(dest, cert_service_addr, sizeof dest);
    msg_handle sent;
    if (mts_failed(mts_send(ep, dest, opcode, payload, payload_len, &sent, 0, 0))) return errno_result();
    *token = mts_rr_token_get(&sent);
    if (*token == 0) return errno_result();
    if (mts_failed(mts_drop(ep, &sent))) return errno_result();
    return 0;
}

}  // namespace
}  // namespace ostrel

extern "C" {

uint32_t kiv_send_cert_req_and_recv(endpoint ep, const void *payload, uint32_t payload_len, msg_handle *reply,
                                    uint32_t opcode) {
    ostrel::RecvOpts opts;
    std::memset(&opts, 0, sizeof opts);
    opts.words[0] = ostrel::kRecvMatchToken;
    opts.words[2] = ostrel::kRecvWaitSeconds;
    const uint32_t rc = ostrel::send_and_release(ep, payload, payload_len, opcode, &opts.words[3]);
    if (rc != 0) return rc;
    if (ostrel::mts_failed(mts_recv(ep, reply, &opts))) return ostrel::errno_result();
    return 0;
}

uint32_t kiv_send_cert_app_req(endpoint ep, const void *payload, uint32_t payload_len, uint32_t *token) {
    return ostrel::send_and_release(ep, payload, payload_len, CERT_OPC_APP_REQ, token);
}

uint32_t kiv_send_cert_app_req_remote(endpoint ep, const void *payload, uint32_t payload_len, uint32_t *token) {
    return ostrel::send_and_release(ep, payload, payload_len, CERT_OPC_APP_REQ_REMOTE, token);
}

}  // extern "C"
