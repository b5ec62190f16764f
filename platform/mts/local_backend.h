// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's in-process backend: endpoints and services of this
// process that reach each other without a bus.  One lock guards its state;
// service handlers run without it so that they may reply, notify or send
// themselves, and each attachment counts the handler calls in progress so
// that detaching it can wait for them.  Every call returns 0 or an errno.
#pragma once

#include <mts.h>
#include <mts_standin.h>

#include <cstddef>
#include <cstdint>

#include "messages.h"
#include "recv_block.h"

namespace mts_standin::local {

endpoint open();
Err close(endpoint ep);
Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg);
// Waits as |block| asks, but at most |wait_cap_ms| (mts_standin_set_wait_cap_ms).
Err recv(endpoint ep, msg_handle *msg, const RecvBlock &block, uint32_t wait_cap_ms);
Err options_set(endpoint ep, uint32_t opcode, uint32_t value);
uint32_t option(endpoint ep, uint32_t opcode);
size_t pending(endpoint ep);
uint32_t notifications_lost(endpoint ep);
Err deliver(endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload, uint32_t len,
            bool has_payload);

// Serves |addr| with |handler|, in place of (and after the calls of) any
// handler before.
void attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx);
// Stops serving |addr|, once the handler's calls on other threads have
// returned; false when nothing in process serves it.
bool detach(const uint8_t addr[8]);
// Puts the response to |req|, a request of an in-process endpoint, into
// its inbox.
Err reply(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload);
// Delivers a notification to every endpoint registered for |opcode|;
// returns how many.
size_t notify(uint32_t opcode, const void *payload, uint32_t len);
// Detaches every service and closes every endpoint.
void reset();
// The backend's lock, held across fork() (fork_guard.cpp).
void lock_for_fork();
void unlock_after_fork();

}  // namespace mts_standin::local
