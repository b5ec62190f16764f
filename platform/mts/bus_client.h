// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging stand-in's side of the bus (bus_frame.h): endpoints and
// services of this process that live on a bus hub in another process.
// mts_standin.cpp hands every call on a bus endpoint, bus message or bus
// service here; bus endpoints have bit 31 set, so they never meet the
// in-process ones.
#pragma once

#include <mts.h>
#include <mts_standin.h>

#include <cstddef>
#include <cstdint>

namespace mts_bus {

// Whether MTS_STANDIN_BUS names a bus, so new endpoints and services go there.
bool named();
bool is_endpoint(endpoint ep);
bool is_handle(const msg_handle *msg);
// Whether |from| of a request names this process's bus service.
bool is_service_from(endpoint from);

// A new bus endpoint, or 0 with errno ETIMEDOUT when the hub did not take
// and greet the connection in time (last_open_error() tells it later).
endpoint open_endpoint();
int last_open_error();
int close_endpoint(endpoint ep);
int send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg);
uint32_t token(const msg_handle *msg);
int drop(msg_handle *msg);
// Waits as |opts| asks, but at most |wait_cap_ms| (mts_standin_set_wait_cap_ms).
int recv(endpoint ep, msg_handle *msg, const void *opts, uint32_t wait_cap_ms = UINT32_MAX);
void *payload(const msg_handle *msg);
uint32_t payload_size(const msg_handle *msg);
uint32_t opcode(const msg_handle *msg);
int is_response(const msg_handle *msg);
int options_set(endpoint ep, uint32_t opcode, uint32_t value);
uint32_t option(endpoint ep, uint32_t opcode);
size_t pending(endpoint ep);
uint32_t notifications_lost(endpoint ep);
int deliver(endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload, uint32_t len,
            bool has_payload);
size_t live_messages();

int attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx);
// 0 detached, -1 failed, kNotOnBus when |addr| is not served over the bus.
inline constexpr int kNotOnBus = -2;
int detach(const uint8_t addr[8]);
int reply(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload);
// Whether this process serves an address over the bus.
bool serving();
// Sends a notification over the bus: the endpoints reached, or -1.
int notify(uint32_t opcode, const void *payload, uint32_t len);

}  // namespace mts_bus
