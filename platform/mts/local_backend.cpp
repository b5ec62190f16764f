// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "local_backend.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mts_standin::local {

namespace {

// What an inbox holds, as on the bus: notifications up to kInboxBytes (the
// oldest give way to new ones, counted), and responses only to requests
// that the endpoint sent and that no response answered yet (at most the
// kAwaitedMost latest): any other response is dropped.
constexpr size_t kInboxBytes = 4u << 20;
constexpr size_t kAwaitedMost = 65536;
// What a message costs in an inbox besides its payload: itself, its
// table entry and its place in the inbox.
constexpr size_t kHeldOverhead = 128;

struct Held {
    MessageId id;
    size_t bytes;  // with kHeldOverhead
    bool notification;
};

struct Endpoint {
    std::deque<Held> inbox;
    size_t inbox_bytes = 0;
    uint32_t notifications_lost = 0;
    std::unordered_set<uint32_t> awaited;  // tokens of its requests that wait for their response
    std::deque<uint32_t> awaited_order;    // the same, oldest first (answered ones too, until they age out)
    std::map<uint32_t, uint32_t> options;
    GivenUp given_up;

    void await(uint32_t token) {
        awaited.insert(token);
        awaited_order.push_back(token);
        if (awaited_order.size() <= kAwaitedMost) return;
        awaited.erase(awaited_order.front());
        awaited_order.pop_front();
    }
    // Drops the oldest notifications until |bytes| more fit; whether they do.
    bool make_room(size_t bytes) {
        for (auto it = inbox.begin(); it != inbox.end() && inbox_bytes + bytes > kInboxBytes;) {
            if (!it->notification) {
                ++it;
                continue;
            }
            inbox_bytes -= it->bytes;
            messages().release(it->id);
            it = inbox.erase(it);
            lose_notification();
        }
        return inbox_bytes + bytes <= kInboxBytes;
    }
    void lose_notification() {
        if (notifications_lost != UINT32_MAX) ++notifications_lost;
    }
    // Takes entry |it| out of the inbox: its message's id.
    MessageId take(std::deque<Held>::iterator it) {
        const MessageId id = it->id;
        inbox_bytes -= it->bytes;
        inbox.erase(it);
        return id;
    }
    void release_inbox() {
        for (const Held &h : inbox) messages().release(h.id);
        inbox.clear();
        inbox_bytes = 0;
    }
};

// Where a message for an inbox comes from.
enum class From {
    service,   // a reply: kept only when the endpoint awaits it
    notifier,  // a notification, or anything the test harness delivers
};

using Address = std::array<uint8_t, 8>;

Address address_of(const void *bytes) {
    Address a;
    std::memcpy(a.data(), bytes, a.size());
    return a;
}

// One attachment of a handler.  Calls in progress hold it, so it outlives
// its removal from the address until the last of them has returned.
struct Service {
    Service(mts_standin_handler h, void *c) : handler(h), ctx(c) {}
    mts_standin_handler handler;
    void *ctx;
    // Both guarded by the state lock.
    unsigned calls = 0;    // handler calls in progress
    bool retired = false;  // detached or replaced: someone waits for |calls|
};
using ServicePtr = std::shared_ptr<Service>;

// The handler calls this thread is inside, innermost first: a handler that
// detaches its own service must not wait for the calls it is part of.
struct HandlerFrame {
    const Service *service;
    const HandlerFrame *outer;
};
thread_local const HandlerFrame *t_frames = nullptr;

unsigned calls_on_this_thread(const Service *svc) {
    unsigned n = 0;
    for (const HandlerFrame *f = t_frames; f != nullptr; f = f->outer) n += f->service == svc ? 1 : 0;
    return n;
}

struct State {
    std::mutex mu;
    std::condition_variable arrived;
    std::condition_variable handler_returned;  // a retired service's call ended
    endpoint next_ep = 1;
    uint32_t next_token = 0x1000;
    std::map<endpoint, Endpoint> endpoints;
    std::map<Address, ServicePtr> services;
};

State &state() {
    static State s;
    return s;
}

// Retires |svc| and waits until the only calls of it still in progress are
// this thread's own.  The wait releases |lock|, so those handlers may still
// reply, notify or send.
void retire(State &s, std::unique_lock<std::mutex> &lock, const ServicePtr &svc) {
    svc->retired = true;
    const unsigned own = calls_on_this_thread(svc.get());
    s.handler_returned.wait(lock, [&] { return svc->calls == own; });
}

// Calls |svc|'s handler without the lock, counted as in progress.
void call_handler(State &s, std::unique_lock<std::mutex> &lock, const ServicePtr &svc,
                  const mts_standin_request &req) {
    ++svc->calls;
    const HandlerFrame frame{svc.get(), t_frames};
    t_frames = &frame;
    lock.unlock();
    svc->handler(svc->ctx, &req);
    lock.lock();
    t_frames = frame.outer;
    --svc->calls;
    if (svc->retired) s.handler_returned.notify_all();
}

// Puts a message into |ep|'s inbox, within the inbox's bounds (what does
// not fit is dropped; a reply is still 0).  Caller holds the lock.
Err deliver_locked(State &s, endpoint ep, Message m, From from) {
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return EBADF;
    Endpoint &e = it->second;
    if (m.is_response && from == From::service && e.awaited.erase(m.token) == 0) return 0;  // nobody asked
    if (m.is_response && e.given_up.take(m.token)) return 0;  // its waiter is gone
    const size_t bytes = m.size + kHeldOverhead;
    const bool notification = !m.is_response;
    if (notification && !e.make_room(bytes)) return e.lose_notification(), 0;
    e.inbox.push_back(Held{messages().add(std::move(m)), bytes, notification});
    e.inbox_bytes += bytes;
    s.arrived.notify_all();
    return 0;
}

}  // namespace

endpoint open() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    endpoint ep = s.next_ep++;
    s.endpoints[ep];
    return ep;
}

Err close(endpoint ep) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return EBADF;
    it->second.release_inbox();
    s.endpoints.erase(it);
    s.arrived.notify_all();
    return 0;
}

Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    const auto sender = s.endpoints.find(ep);
    if (sender == s.endpoints.end()) return EBADF;
    if (dest == nullptr || msg == nullptr || (payload == nullptr && len != 0)) return EFAULT;
    const uint32_t token = s.next_token++;
    if (s.next_token == 0) s.next_token = 1;
    sender->second.await(token);
    messages().hand_out(messages().add(make_message(opcode, token, false, payload, len, true)), msg);

    const Address addr = address_of(dest);
    auto svc = s.services.find(addr);
    if (svc == s.services.end()) {
        // As on the bus: the response's receive fails at once.
        Message marker = make_message(opcode, token, true, nullptr, 0, false);
        marker.failure = EHOSTUNREACH;
        return deliver_locked(s, ep, std::move(marker), From::service);
    }
    const ServicePtr service = svc->second;
    // The handler sees its own copy: the caller's payload may be released by
    // the handler's side effects only through the caller, never here.
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(payload),
                              static_cast<const uint8_t *>(payload) + (payload ? len : 0));
    const mts_standin_request req{ep, opcode, token, addr.data(), copy.data(), len};
    call_handler(s, lock, service, req);
    return 0;
}

Err recv(endpoint ep, msg_handle *msg, const RecvBlock &block, uint32_t wait_cap_ms) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool by_token = matches_token(block);
    const uint64_t wait_ms = std::min<uint64_t>(uint64_t{block.wait_seconds} * 1000, wait_cap_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // Takes the first waiting message that the block asks for: 0 taken,
    // EAGAIN none waiting, else why the receive fails.
    auto try_take = [&]() -> Err {
        auto ep_it = s.endpoints.find(ep);
        if (ep_it == s.endpoints.end()) return EBADF;
        auto &inbox = ep_it->second.inbox;
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            const auto wanted = messages().read_id(it->id, [&](const Message *m) {
                return m != nullptr && (!by_token || (m->is_response && m->token == block.token)) ? m->failure : -1;
            });
            if (wanted < 0) continue;
            const MessageId id = ep_it->second.take(it);
            if (wanted != 0) {  // a request nothing serves
                messages().release(id);
                return wanted;
            }
            messages().hand_out(id, msg);
            return 0;
        }
        return EAGAIN;
    };
    for (;;) {
        Err got = try_take();
        if (got != EAGAIN) return got;
        if (s.arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            got = try_take();
            if (got != EAGAIN) return got;
            if (gives_up(block)) s.endpoints[ep].given_up.add(block.token);
            return ETIMEDOUT;
        }
    }
}

Err options_set(endpoint ep, uint32_t opcode, uint32_t value) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return EBADF;
    it->second.options[opcode] = value;
    return 0;
}

uint32_t option(endpoint ep, uint32_t opcode) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return 0;
    auto opt = it->second.options.find(opcode);
    return opt == it->second.options.end() ? 0 : opt->second;
}

size_t pending(endpoint ep) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    return it == s.endpoints.end() ? 0 : it->second.inbox.size();
}

uint32_t notifications_lost(endpoint ep) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    return it == s.endpoints.end() ? 0 : it->second.notifications_lost;
}

Err deliver(endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload, uint32_t len,
            bool has_payload) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, ep, make_message(opcode, token, is_response, payload, len, has_payload), From::notifier);
}

void attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx) {
    State &s = state();
    auto fresh = std::make_shared<Service>(handler, ctx);
    std::unique_lock<std::mutex> lock(s.mu);
    const ServicePtr old = std::exchange(s.services[address_of(addr)], std::move(fresh));
    if (old) retire(s, lock, old);
}

bool detach(const uint8_t addr[8]) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.services.find(address_of(addr));
    if (it == s.services.end()) return false;
    const ServicePtr svc = std::move(it->second);
    s.services.erase(it);
    retire(s, lock, svc);
    return true;
}

Err reply(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, req->from, make_message(req->opcode, req->token, true, payload, len, has_payload),
                          From::service);
}

size_t notify(uint32_t opcode, const void *payload, uint32_t len) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<endpoint> targets;
    for (auto &[ep, e] : s.endpoints) {
        auto opt = e.options.find(opcode);
        if (opt != e.options.end() && opt->second != 0) targets.push_back(ep);
    }
    for (endpoint ep : targets)
        (void)deliver_locked(s, ep, make_message(opcode, 0, false, payload, len, true), From::notifier);
    return targets.size();
}

void lock_for_fork() { state().mu.lock(); }
void unlock_after_fork() { state().mu.unlock(); }

void reset() {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    std::vector<ServicePtr> detached;
    for (auto &entry : s.services) detached.push_back(std::move(entry.second));
    s.services.clear();
    s.endpoints.clear();
    messages().clear_in_process();
    s.arrived.notify_all();
    for (const ServicePtr &svc : detached) retire(s, lock, svc);
}

}  // namespace mts_standin::local
