// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging stand-in's entry points.
//
// Each mts.h call is logged and meets the pending faults (calls.h), then
// does its work once: the message calls in the one message table
// (messages.h), the endpoint calls in the backend that the endpoint was
// opened with, in process (local_backend.h) or on a bus (bus_client.h).
// Inside, every call returns 0 or an errno (Err); only these entry points
// turn it into -1 and errno.
#include <mts.h>
#include <mts_standin.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "bus_client.h"
#include "calls.h"
#include "local_backend.h"
#include "messages.h"
#include "recv_block.h"

namespace {

using mts_standin::begin;
using mts_standin::Call;
using mts_standin::CallLog;
using mts_standin::Err;
using mts_standin::fail_now;
using mts_standin::fails_now;
using mts_standin::finish;
using mts_standin::messages;
using mts_standin::outcome;
namespace local = mts_standin::local;

// ---- one backend per endpoint -------------------------------------------------

// What an endpoint does, by the backend it was opened with.
struct Backend {
    Err (*close)(endpoint);
    Err (*send)(endpoint, const void *, uint32_t, const void *, uint32_t, msg_handle *);
    Err (*recv)(endpoint, msg_handle *, const mts_standin::RecvBlock &, uint32_t);
    Err (*options_set)(endpoint, uint32_t, uint32_t);
    // The three readers below return their value directly rather than an Err, so their entry
    // points pass it on without touching errno.
    uint32_t (*option)(endpoint, uint32_t);
    size_t (*pending)(endpoint);
    uint32_t (*notifications_lost)(endpoint);
    Err (*deliver)(endpoint, uint32_t, bool, uint32_t, const void *, uint32_t, bool);
};

// The initialisers are positional: both tables follow Backend's field order, and a new field needs
// its entry at the same place in each. One left off the end would be a null function pointer.
constexpr Backend kInProcess{local::close,   local::send,    local::recv,
                             local::options_set, local::option, local::pending,
                             local::notifications_lost, local::deliver};
constexpr Backend kOnBus{mts_bus::close_endpoint, mts_bus::send,    mts_bus::recv,
                         mts_bus::options_set,    mts_bus::option,  mts_bus::pending,
                         mts_bus::notifications_lost, mts_bus::deliver};

// The backend is looked up afresh on each call from the endpoint alone. Whatever the bus does not
// claim goes to the in-process table, so that side also meets endpoints that nobody opened.
const Backend &backend_of(endpoint ep) { return mts_bus::is_endpoint(ep) ? kOnBus : kInProcess; }

int fail_with(int err) {
    errno = err;
    return -1;
}

// The longest wait of any receive (mts_standin_set_wait_cap_ms).
std::atomic<uint32_t> g_wait_cap_ms{UINT32_MAX};

// Relaxed order is enough, as the cap guards no other data. A receive takes its value once at the
// start, so a change affects later receives and not one already waiting.
uint32_t wait_cap_ms() { return g_wait_cap_ms.load(std::memory_order_relaxed); }

// Sends the response to |req| back where the request came from.
int reply_to(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload) {
    // The request's origin picks the side, not whether a bus is named at the moment. |req| is read
    // here, so it must not be null.
    const Err err = mts_bus::is_service_from(req->from) ? mts_bus::reply(req, payload, len, has_payload)
                                                        : local::reply(req, payload, len, has_payload);
    return err == 0 ? 0 : fail_with(err);
}

}  // namespace

// The stand-in is built with hidden visibility; these are its exports
// (libmts.sym).
#pragma GCC visibility push(default)
extern "C" {

int mts_send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t payload_len,
             msg_handle *msg, uint32_t flags, uint32_t reserved) {
    // The arguments are recorded before the fault check below, so a send that a fault fails still
    // shows in the log what it was asked to do.
    const Call call = begin("mts_send", ep, msg, true, [&](CallLog &log, mts_standin_call &c) {
        c.opcode = opcode;
        c.flags = flags;
        c.reserved = reserved;
        c.payload_len = payload_len;
        // Keeps a null payload apart from an empty one, since both can come with length 0.
        c.payload_null = payload == nullptr;
        // A destination that is not null must have at least this many readable bytes.
        if (dest != nullptr) std::memcpy(c.dest, dest, sizeof c.dest);
        // With a null payload and a length of 16, the record holds 16 as the length and no bytes
        // are read.
        if (payload != nullptr) log.keep_payload(payload, payload_len);
    });
    // Returning here, before the backend is chosen, means that a send failed by a fault sends
    // nothing.
    if (fails_now(call)) return fail_now(call);
    return outcome(call, backend_of(ep).send(ep, dest, opcode, payload, payload_len, msg));
}

uint32_t mts_rr_token_get(const msg_handle *msg) {
    const Call call = begin("mts_rr_token_get", 0, msg, true);
    // Failure is 0 here and not -1, so the fault's errno is set by hand and its result value is
    // not used.
    if (call.fired) {
        errno = call.fault.err;
        return 0;
    }
    const uint32_t token = messages().read(msg, [](const mts_standin::Message *m) { return m ? m->token : 0u; });
    // 0 stands both for a handle without a message and for a message without a token; both end as
    // EINVAL.
    if (token == 0) {
        errno = EINVAL;
        return 0;
    }
    // A token above INT32_MAX turns negative in the cast, 0x80000001 becoming -2147483647; the
    // caller still gets the unsigned token.
    finish(call, static_cast<int>(token));
    return token;
}

int mts_drop(endpoint ep, msg_handle *msg) {
    const Call call = begin("mts_drop", ep, msg, true);
    if (fails_now(call)) return fail_now(call);
    // Messages of both backends live in the one table, so the handle is enough and |ep| serves
    // only the call record.
    return outcome(call, messages().drop(msg));
}

int mts_recv(endpoint ep, msg_handle *msg, const void *opts) {
    const Call call = begin("mts_recv", ep, msg, true, [&](CallLog &, mts_standin_call &c) {
        if (opts != nullptr) std::memcpy(c.recv_opts, opts, sizeof c.recv_opts);
    });
    if (fails_now(call)) return fail_now(call);
    // This comes after the fault check, so an injected fault takes precedence over EFAULT, and the
    // call is recorded even with null arguments.
    if (opts == nullptr || msg == nullptr) return outcome(call, EFAULT);
    return outcome(call, backend_of(ep).recv(ep, msg, mts_standin::read_recv_block(opts), wait_cap_ms()));
}

void *mts_payload_get(const msg_handle *msg) {
    (void)begin("mts_payload_get", 0, msg, false);
    return messages().read(msg, [](const mts_standin::Message *m) -> void * {
        // The pointer leads into the message's own buffer and outlasts this read, so it is good
        // only while the message keeps that buffer. Null means either no message or one without a
        // payload.
        return m != nullptr && m->has_payload ? m->data.get() : nullptr;
    });
}

uint32_t mts_payload_size(const msg_handle *msg) {
    (void)begin("mts_payload_size", 0, msg, false);
    // 0 does not tell an empty message from an unknown handle.
    return messages().read(msg, [](const mts_standin::Message *m) { return m != nullptr ? m->size : 0u; });
}

uint32_t mts_opc_get(const msg_handle *msg) {
    (void)begin("mts_opc_get", 0, msg, false);
    return messages().read(msg, [](const mts_standin::Message *m) { return m != nullptr ? m->opcode : 0u; });
}

int mts_is_response(const msg_handle *msg) {
    (void)begin("mts_is_response", 0, msg, false);
    return messages().read(msg, [](const mts_standin::Message *m) { return m != nullptr && m->is_response ? 1 : 0; });
}

int mts_options_set(endpoint ep, uint32_t opcode, uint32_t value) {
    const Call call = begin("mts_options_set", ep, nullptr, true, [&](CallLog &, mts_standin_call &c) {
        c.opcode = opcode;
        c.value = value;
    });
    if (fails_now(call)) return fail_now(call);
    return outcome(call, backend_of(ep).options_set(ep, opcode, value));
}

// ---- control interface --------------------------------------------------

endpoint mts_standin_open(void) {
    // Whether a bus is named matters only at this moment; later calls go by the endpoint. Control
    // calls do not pass through begin, so they are neither logged nor failed by injected faults.
    if (!mts_bus::named()) return local::open();
    endpoint ep = 0;
    const Err err = mts_bus::open_endpoint(&ep);
    if (err != 0) errno = err;
    return ep;
}

int mts_standin_use_bus(const char *path) {
    const Err err = mts_bus::use_bus(path);
    return err == 0 ? 0 : fail_with(err);
}

int mts_standin_close(endpoint ep) {
    const Err err = backend_of(ep).close(ep);
    return err == 0 ? 0 : fail_with(err);
}

uint32_t mts_standin_option(endpoint ep, uint32_t opcode) { return backend_of(ep).option(ep, opcode); }

size_t mts_standin_pending(endpoint ep) { return backend_of(ep).pending(ep); }

uint32_t mts_standin_notifications_lost(endpoint ep) { return backend_of(ep).notifications_lost(ep); }

int mts_standin_deliver(endpoint ep, uint32_t opcode, int is_response, uint32_t token, const void *payload,
                        uint32_t payload_len, int has_payload) {
    const Err err = backend_of(ep).deliver(ep, opcode, is_response != 0, token, payload, payload_len, has_payload != 0);
    return err == 0 ? 0 : -1;
}

int mts_standin_attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx) {
    if (mts_bus::named()) {
        const Err err = mts_bus::attach(addr, handler, ctx);
        return err == 0 ? 0 : fail_with(err);
    }
    local::attach(addr, handler, ctx);
    return 0;
}

int mts_standin_detach(const uint8_t addr[8]) {
    // The bus is tried first even when none is named now, and only ENOENT passes the address on to
    // the in-process side. A handler attached in process before a bus was named is thus still
    // found.
    if (const Err err = mts_bus::detach(addr); err != ENOENT) return err == 0 ? 0 : fail_with(err);
    return local::detach(addr) ? 0 : -1;
}

int mts_standin_reply(const mts_standin_request *req, const void *payload, uint32_t payload_len) {
    // The flag, not the length, says that there is a payload: a reply of length 0 sent here still
    // differs from one without a payload.
    return reply_to(req, payload, payload_len, true);
}

int mts_standin_reply_without_payload(const mts_standin_request *req) { return reply_to(req, nullptr, 0, false); }

int mts_standin_notify(uint32_t opcode, const void *payload, uint32_t payload_len) {
    uint32_t on_bus = 0;
    // A failed bus notify counts as 0, whatever it had stored, and the in-process side is notified
    // regardless. With 2 on the bus and 3 in process the result is 5; if the bus fails, it is 3.
    if (mts_bus::serving() && mts_bus::notify(opcode, payload, payload_len, &on_bus) != 0) on_bus = 0;
    return static_cast<int>(on_bus + local::notify(opcode, payload, payload_len));
}

size_t mts_standin_live_messages(void) { return messages().in_hand(); }

size_t mts_standin_log_size(void) { return mts_standin::log_size(); }

size_t mts_standin_log_dropped(void) { return mts_standin::log_dropped(); }

int mts_standin_log_get(size_t i, mts_standin_call *out) { return mts_standin::log_get(i, out) ? 0 : -1; }

size_t mts_standin_log_count(const char *function) { return mts_standin::log_count(function); }

int mts_standin_inject(const char *function, unsigned nth, int result, int err) {
    // |nth| counts from 1. The null test must come first, before the name is looked up; an unknown
    // name is refused at once instead of leaving a fault that no call would meet.
    if (function == nullptr || !mts_standin::Faults::known_function(function) || nth == 0) return fail_with(EINVAL);
    mts_standin::inject(mts_standin::Fault{function, nth, result, err});
    return 0;
}

void mts_standin_recv_opts(void *opts, uint32_t token, uint32_t wait_seconds) {
    // A token asks for the response that carries it; none, for the oldest
    // waiting message.
    const mts_standin::RecvBlock block{token != 0 ? MTS_RECV_MATCH_TOKEN : 0u, 0, wait_seconds, token, {}};
    // Copied as bytes because |opts| may be unaligned; it must have room for the whole block.
    // Token 7 with a wait of 5 gives the words MTS_RECV_MATCH_TOKEN, 0, 5, 7, then zeros.
    std::memcpy(opts, &block, sizeof block);
}

void mts_standin_set_wait_cap_ms(uint32_t ms) { g_wait_cap_ms.store(ms, std::memory_order_relaxed); }

void mts_standin_reset_log(void) { mts_standin::reset_calls(); }

void mts_standin_reset(void) {
    // Only the in-process backend is reset, along with the calls and the wait cap; nothing here
    // calls into the bus client.
    local::reset();
    mts_standin::reset_calls();
    g_wait_cap_ms.store(UINT32_MAX, std::memory_order_relaxed);
}

}  // extern "C"
#pragma GCC visibility pop
