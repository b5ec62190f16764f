// The synchronous request/response exchange with the certificate service,
// internal to the library.
#pragma once

#include <cstdint>

#include <ostrel.h>

extern "C" {

// The certificate service's destination address, FE 00 00 00 00 00 00 00.
extern const uint8_t cert_service_addr[8];

// Sends |payload| under |opcode| to the service and waits for the response
// that carries the sent message's token.  Returns 0 with the response in
// |*reply| (the caller releases it with mts_drop), or CERT_ERR_ERRNO with no
// message in |*reply|.  The payload stays the caller's.
[[nodiscard]] uint32_t kiv_send_cert_req_and_recv(endpoint ep, const void *payload, uint32_t payload_len,
                                                  msg_handle *reply, uint32_t opcode);
}

namespace ostrel {

// The 40-byte receive block: match by token, wait up to 10 seconds.
struct RecvOpts {
    uint32_t words[10];
};
static_assert(sizeof(RecvOpts) == 40, "the receive block is 40 bytes");

constexpr uint32_t kRecvMatchToken = 1;    // word 0
constexpr uint32_t kRecvWaitSeconds = 10;  // word 2

// A messaging call fails only when it returns exactly -1.
constexpr bool mts_failed(int rc) { return rc == -1; }

}  // namespace ostrel
