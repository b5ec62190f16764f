// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging stand-in's bus backend (bus_frame.h): endpoints and
// services of this process that live on a bus hub in another process.
// Bus endpoints have bit 31 set, so they never meet the in-process ones;
// their messages live in the one message table (messages.h).  Every call
// returns 0 or an errno (mts_standin::Err).
#pragma once

#include <mts.h>
#include <mts_standin.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "messages.h"
#include "recv_block.h"

namespace mts_bus {

using mts_standin::Err;

// Whether a bus is named (mts_standin_use_bus, else MTS_STANDIN_BUS), so
// new endpoints and services go there.
bool named();
// Names the bus in place of MTS_STANDIN_BUS: a socket path, "default", or
// "" for none.  ENAMETOOLONG for a path too long for a socket address.
Err use_bus(const char *path);
bool is_endpoint(endpoint ep);
// Whether |from| of a request names this process's bus service.
bool is_service_from(endpoint from);

// A new bus endpoint in |*ep|; ETIMEDOUT, and no endpoint, when the hub did
// not take and greet the connection in time (last_open_error() tells it
// later).  Any other failure gives an endpoint whose calls fail with it.
Err open_endpoint(endpoint *ep);
int last_open_error();
// The bus socket of endpoint |ep| (0: the one this thread's latest open
// tried) and what named it ("MTS_STANDIN_BUS=default", or the program's
// mts_standin_use_bus); false for an endpoint in process or none.
bool bus_of(endpoint ep, std::string *path, std::string *named_by);
// The bus that an endpoint opened now would use, "" for none, and what
// names it.
std::string bus_named(std::string *named_by);
Err close_endpoint(endpoint ep);
Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg);
// Waits as |block| asks, but at most |wait_cap_ms| (mts_standin_set_wait_cap_ms).
Err recv(endpoint ep, msg_handle *msg, const mts_standin::RecvBlock &block, uint32_t wait_cap_ms);
Err options_set(endpoint ep, uint32_t opcode, uint32_t value);
uint32_t option(endpoint ep, uint32_t opcode);
size_t pending(endpoint ep);
uint32_t notifications_lost(endpoint ep);
Err deliver(endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload, uint32_t len,
            bool has_payload);

Err attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx);
// ENOENT when |addr| is not served over the bus.
Err detach(const uint8_t addr[8]);
Err reply(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload);
// Whether this process serves an address over the bus.
bool serving();
// Around fork() (fork_guard.cpp): the bus backend's locks, and in the child
// the parent's service forgotten.
void lock_for_fork();
void unlock_after_fork();
void forget_parent_service();
// Sends a notification over the bus; |*reached| the endpoints it reached.
Err notify(uint32_t opcode, const void *payload, uint32_t len, uint32_t *reached);

}  // namespace mts_bus
