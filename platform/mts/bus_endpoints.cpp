// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Bus endpoints: the table of this process's endpoints, opening and
// closing one, sending on it, and its options.  What an endpoint receives
// is bus_inbox.cpp's.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bus_client_impl.h"

namespace mts_bus {

namespace client_parts {

MessageId add_message(mts_standin::Message m) {
    m.on_bus = true;
    return mts_standin::messages().add(std::move(m));
}

Endpoints &endpoints() {
    static Endpoints *e = new Endpoints;
    return *e;
}

std::shared_ptr<Endpoint> find_endpoint(endpoint ep) {
    Endpoints &t = endpoints();
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.map.find(ep);
    return it == t.map.end() || it->second->owner != getpid() ? nullptr : it->second;
}

}  // namespace client_parts

using namespace client_parts;
using mts_standin::Message;

namespace {
thread_local int t_open_error = 0;  // why this thread's latest open gave no endpoint
thread_local std::string t_open_path, t_open_named_by;  // and where it tried

Err fail_open(Err err) {
    t_open_error = err;
    return err;
}
}  // namespace

int last_open_error() { return t_open_error; }

bool is_endpoint(endpoint ep) { return (ep & kKindMask) == kEndpointBits; }
bool is_service_from(endpoint from) { return (from & kKindMask) == kServiceBits; }

bool bus_of(endpoint ep, std::string *path, std::string *named_by) {
    if (ep == 0) {
        *path = t_open_path, *named_by = t_open_named_by;
        return !path->empty();
    }
    if (!is_endpoint(ep)) return false;
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return false;
    *path = e->path, *named_by = e->named_by;
    return true;
}

Err open_endpoint(endpoint *out) {
    auto e = std::make_shared<Endpoint>();
    e->path = bus_in_use(&e->named_by);
    t_open_path = e->path, t_open_named_by = e->named_by;
    const Err err = connect_greeted(e->path, &e->fd);
    if (err == ETIMEDOUT) return fail_open(ETIMEDOUT);  // a bus too slow now may answer later
    e->broken = err;  // every call on it fails with this errno
    Endpoints &t = endpoints();
    std::lock_guard<std::mutex> lock(t.mu);
    endpoint ep;
    do {
        ep = kEndpointBits | (t.next++ & kNumberMask);
    } while (t.map.count(ep) != 0 || ep == kEndpointBits);
    t.map[ep] = std::move(e);
    *out = ep;
    return 0;
}

Err close_endpoint(endpoint ep) {
    std::shared_ptr<Endpoint> e;
    {
        Endpoints &t = endpoints();
        std::lock_guard<std::mutex> lock(t.mu);
        const auto it = t.map.find(ep);
        if (it == t.map.end()) return EBADF;
        e = std::move(it->second);
        t.map.erase(it);
    }
    // A parent's endpoint in a forked child: its socket is the parent's
    // connection, which goes on; the child closes only its descriptor (and
    // leaves the lock alone, which a thread of the parent may have held).
    if (e->owner != getpid()) return 0;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->fd >= 0) shutdown(e->fd, SHUT_RDWR);  // wakes a thread waiting on it; the last user closes it
    e->broken = EBADF;
    e->closed = true;
    release_items(e->inbox);
    e->cv.notify_all();
    return 0;
}

Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    if (dest == nullptr || msg == nullptr || (payload == nullptr && len != 0)) return EFAULT;
    if (len > kMaxPayload) return EMSGSIZE;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->broken != 0) return e->broken;
    const uint32_t token = take_nonzero(&e->next_token);
    Header h = header(Kind::send, opcode, token);
    std::memcpy(h.addr, dest, kAddrSize);
    h.flags = kFlagPayload;
    h.payload_len = len;
    Message m = mts_standin::make_message(opcode, token, false, payload, len, true);
    if (const Err err = send_bounded(e->fd, h, m.data.get()); err != 0) {
        if (err != EAGAIN) e->broken = err;
        return err;
    }
    mts_standin::messages().hand_out(add_message(std::move(m)), msg);
    return 0;
}

Err options_set(endpoint ep, uint32_t op, uint32_t value) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    Header h = header(Kind::option, op, 0, value);
    if (const Err err = control(*e, h); err != 0) return err;
    std::lock_guard<std::mutex> lock(e->mu);
    e->options[op] = value;
    return 0;
}

uint32_t option(endpoint ep, uint32_t op) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return 0;
    std::lock_guard<std::mutex> lock(e->mu);
    const auto it = e->options.find(op);
    return it == e->options.end() ? 0 : it->second;
}

}  // namespace mts_bus

// The stand-in is built with hidden visibility; this is one of its exports
// (libmts.sym).
#pragma GCC visibility push(default)
extern "C" int mts_standin_bus_error(endpoint ep) {
    if (ep == 0) return mts_bus::last_open_error();
    if (!mts_bus::is_endpoint(ep)) return 0;
    const std::shared_ptr<mts_bus::client_parts::Endpoint> e = mts_bus::client_parts::find_endpoint(ep);
    if (!e) return EBADF;
    std::lock_guard<std::mutex> lock(e->mu);
    return e->broken;
}
#pragma GCC visibility pop
