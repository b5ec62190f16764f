// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Where the certificate service lives and how its responses are awaited:
// the service's destination address and the receive block of mts_recv
// (whose layout is the messaging layer's, mts.h).
#pragma once

#include <mts.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::wire {

// The certificate service's 8-byte destination address.
struct ServiceAddress {
    uint8_t bytes[8];
};
inline constexpr ServiceAddress kServiceAddress = {{0xFE, 0, 0, 0, 0, 0, 0, 0}};
static_assert(sizeof(ServiceAddress) == 8, "a destination address is 8 bytes");

// The 40-byte receive block that mts_recv takes, in host order.
using RecvOpts = ::mts_recv_opts;
static_assert(sizeof(RecvOpts) == 40, "the receive block is 40 bytes");
static_assert(offsetof(RecvOpts, match) == 0 && offsetof(RecvOpts, reserved) == 4 &&
                  offsetof(RecvOpts, wait_seconds) == 8 && offsetof(RecvOpts, token) == 12 &&
                  offsetof(RecvOpts, zero) == 16,
              "the receive block's words");

inline constexpr uint32_t kRecvMatchToken = MTS_RECV_MATCH_TOKEN;
// How long the synchronous operations wait for the service's response.
inline constexpr uint32_t kRecvWaitSeconds = 10;

// The block that waits for the response carrying |token|.
constexpr RecvOpts response_to(uint32_t token) { return RecvOpts{kRecvMatchToken, 0, kRecvWaitSeconds, token, {}}; }

}  // namespace ostrel::wire
