// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The synchronous request/response exchange with the certificate service,
// internal to the library, and the one helper that every synchronous
// operation runs it through.
#pragma once

#include <cstdint>
#include <utility>

#include <ostrel.h>
#include <ostrel/wire/service.h>

#include "../common/heap.h"

extern "C" {

// The certificate service's destination address; each sender copies it.
extern const ostrel::wire::ServiceAddress cert_service_addr;

// Sends |payload| under |opcode| to the service and waits for the response
// that carries the sent message's token.  Returns 0 with the response in
// |*reply| (the caller releases it with mts_drop), or CERT_ERR_ERRNO with no
// message in |*reply|.  The payload stays the caller's.
[[nodiscard]] uint32_t kiv_send_cert_req_and_recv(endpoint ep, const void *payload, uint32_t payload_len,
                                                  msg_handle *reply, uint32_t opcode);
}

namespace ostrel::msg {

// A messaging call fails only when it returns exactly -1.
constexpr bool mts_failed(int rc) { return rc == -1; }

// The payload of one synchronous exchange.  |owned| holds it when it was
// built for the exchange, and is empty when the payload is the caller's.
struct Request {
    const void *payload;
    uint32_t len;
    HeapPtr<uint8_t> owned;
};

// One synchronous operation: exchanges |request| under |opcode|, lets
// |read| read the reply and releases the reply; the answer of |read| is the
// result.  The request is released as soon as the exchange returns,
// before anything is read.  When the exchange fails no reply exists, and
// its code is the result.
template <typename Read>
uint32_t exchange_and_read(endpoint ep, uint32_t opcode, Request request, Read read) {
    msg_handle reply;
    const uint32_t sent = kiv_send_cert_req_and_recv(ep, request.payload, request.len, &reply, opcode);
    request.owned.reset();
    if (sent != 0) return sent;
    const uint32_t answer = read(&reply);
    (void)mts_drop(ep, &reply);  // a failed release does not change the answer
    return answer;
}

// exchange_and_read for the request that |build| makes, a builder of the
// create_kiv_* kind: a failing builder's code is the result, and nothing is
// sent.
template <typename Build, typename Read>
uint32_t build_and_exchange(endpoint ep, uint32_t opcode, Build build, Read read) {
    uint8_t *raw = nullptr;
    uint32_t len = 0;
    const uint32_t built = build(&raw, &len);
    HeapPtr<uint8_t> owned(raw);  // a failing builder hands none back
    if (built != 0) return built;
    return exchange_and_read(ep, opcode, Request{raw, len, std::move(owned)}, read);
}

}  // namespace ostrel::msg
