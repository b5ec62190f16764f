// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// In-process stand-in of the platform's messaging layer.  One lock guards
// all state; service handlers run without it so that they may reply, notify
// or send themselves, and each attachment counts the handler calls in
// progress so that detaching it can wait for them.  Bus endpoints, messages
// and services go to bus_client.cpp, each at the top of its call.
#include <mts.h>
#include <mts_standin.h>

#include "bus_client.h"
#include "recv_block.h"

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
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kHandleMagic = 0x6d74735f68616e64ull;  // "mts_hand"

struct Message {
    uint32_t opcode = 0;
    uint32_t token = 0;
    bool is_response = false;
    bool has_payload = false;
    bool in_hand = false;  // sent or received, and not yet dropped
    int failure = 0;       // for an inbox entry: the errno of a request nothing serves
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
};

struct Endpoint {
    std::deque<uint64_t> inbox;
    std::map<uint32_t, uint32_t> options;
    mts_standin::GivenUp given_up;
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

// The bounded call log: a ring of the last MTS_STANDIN_LOG_CALLS calls,
// whose mts_send payload copies together stay within
// MTS_STANDIN_LOG_PAYLOAD_BYTES (the newest call's copy is always kept).
// Every call gets the next sequence number, never reused, so a call that
// finishes after waiting finds its own entry or none.
class CallLog {
public:
    CallLog() : ring_(kCalls) {}

    // A new zeroed entry for a call of |function|, valid until the next
    // append.
    mts_standin_call &append(const char *function, endpoint ep, const msg_handle *msg) {
        if (count_ == kCalls) drop_oldest();
        Entry &e = slot(count_++);
        e.call = mts_standin_call{};
        std::strncpy(e.call.function, function, sizeof e.call.function - 1);
        e.call.ep = ep;
        e.call.msg = msg;
        ++next_seq_;
        return e.call;
    }

    // The sequence number of the newest entry.
    uint64_t newest_seq() const { return next_seq_ - 1; }

    // Gives the newest entry a copy of |len| bytes at |payload|.
    void keep_payload(const void *payload, uint32_t len) {
        while (count_ > 1 && payload_bytes_ + len > kPayloadBytes) drop_oldest();
        Entry &e = slot(count_ - 1);
        e.payload.reset(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(e.payload.get(), payload, len);
        e.payload_len = len;
        payload_bytes_ += len;
        e.call.payload = e.payload.get();
    }

    // The entry of call |seq|, null once it was dropped or the log reset.
    mts_standin_call *find(uint64_t seq) {
        if (seq >= next_seq_ || next_seq_ - seq > count_) return nullptr;
        return &slot(count_ - static_cast<size_t>(next_seq_ - seq)).call;
    }

    size_t size() const { return count_; }
    size_t dropped() const { return dropped_; }
    const mts_standin_call &at(size_t i) const { return ring_[index(i)].call; }

    void clear() {
        while (count_ > 0) drop_oldest();
        head_ = 0;
        dropped_ = 0;
    }

private:
    static constexpr size_t kCalls = MTS_STANDIN_LOG_CALLS;
    static constexpr size_t kPayloadBytes = MTS_STANDIN_LOG_PAYLOAD_BYTES;
    static_assert((kCalls & (kCalls - 1)) == 0, "the ring indexes with a mask");

    struct Entry {
        mts_standin_call call;
        std::unique_ptr<uint8_t[]> payload;  // what call.payload points to
        uint32_t payload_len = 0;
    };

    // The ring position of the entry |i| places after the oldest.
    size_t index(size_t i) const { return (head_ + i) & (kCalls - 1); }
    Entry &slot(size_t i) { return ring_[index(i)]; }

    void drop_oldest() {
        Entry &e = ring_[head_];
        payload_bytes_ -= e.payload_len;
        e.payload.reset();
        e.payload_len = 0;
        head_ = index(1);
        --count_;
        ++dropped_;
    }

    std::vector<Entry> ring_;
    size_t head_ = 0;  // the oldest entry
    size_t count_ = 0;
    size_t dropped_ = 0;
    size_t payload_bytes_ = 0;
    uint64_t next_seq_ = 1;
};

struct Fault {
    std::string function;
    unsigned remaining;
    int result;
    int err;
};

struct State {
    std::mutex mu;
    std::condition_variable arrived;
    std::condition_variable handler_returned;  // a retired service's call ended
    endpoint next_ep = 1;
    uint32_t next_token = 0x1000;
    uint64_t next_id = 1;
    std::map<endpoint, Endpoint> endpoints;
    std::map<uint64_t, Message> messages;
    std::map<Address, ServicePtr> services;
    CallLog log;
    std::vector<Fault> faults;
    uint32_t wait_cap_ms = UINT32_MAX;
};

State &state() {
    static State s;
    return s;
}

const char *const kFunctions[] = {"mts_send",        "mts_rr_token_get", "mts_drop",
                                  "mts_recv",        "mts_payload_get",  "mts_payload_size",
                                  "mts_opc_get",     "mts_is_response",  "mts_options_set"};

bool known_function(const char *name) {
    for (const char *f : kFunctions)
        if (std::strcmp(f, name) == 0) return true;
    return false;
}

// Counts one call of |function| against the pending faults; returns the one
// that fires, if any.  Caller holds the lock.
bool take_fault(State &s, const char *function, Fault *out) {
    bool fired = false;
    for (auto it = s.faults.begin(); it != s.faults.end();) {
        if (it->function == function && --it->remaining == 0) {
            if (!fired) {
                *out = *it;
                fired = true;
                it = s.faults.erase(it);
                continue;
            }
            it->remaining = 1;  // two faults on one call: the later one waits a call
        }
        ++it;
    }
    return fired;
}

mts_standin_call &log_call(State &s, const char *function, endpoint ep, const msg_handle *msg) {
    return s.log.append(function, ep, msg);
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

Message *find(State &s, const msg_handle *msg) {
    if (msg == nullptr || msg->opaque[1] != kHandleMagic) return nullptr;
    auto it = s.messages.find(msg->opaque[0]);
    return it == s.messages.end() ? nullptr : &it->second;
}

void fill_handle(msg_handle *msg, uint64_t id) {
    std::memset(msg, 0, sizeof *msg);
    msg->opaque[0] = id;
    msg->opaque[1] = kHandleMagic;
}

uint64_t new_message(State &s, uint32_t opcode, uint32_t token, bool is_response, const void *payload,
                     uint32_t len, bool has_payload) {
    uint64_t id = s.next_id++;
    Message &m = s.messages[id];
    m.opcode = opcode;
    m.token = token;
    m.is_response = is_response;
    m.has_payload = has_payload;
    if (has_payload) {
        m.data.reset(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(m.data.get(), payload, len);
        m.size = len;
    }
    return id;
}

int deliver_locked(State &s, endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload,
                   uint32_t len, bool has_payload) {
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return -1;
    if (is_response && it->second.given_up.take(token)) return 0;  // its waiter is gone
    it->second.inbox.push_back(new_message(s, opcode, token, is_response, payload, len, has_payload));
    s.arrived.notify_all();
    return 0;
}

int fail_with(int err) {
    errno = err;
    return -1;
}

}  // namespace

extern "C" {

int mts_send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t payload_len,
             msg_handle *msg, uint32_t flags, uint32_t reserved) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::send(ep, dest, opcode, payload, payload_len, msg);
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    mts_standin_call &c = log_call(s, "mts_send", ep, msg);
    c.opcode = opcode;
    c.flags = flags;
    c.reserved = reserved;
    c.payload_len = payload_len;
    c.payload_null = payload == nullptr;
    if (dest != nullptr) std::memcpy(c.dest, dest, sizeof c.dest);
    if (payload != nullptr) s.log.keep_payload(payload, payload_len);
    Fault f;
    const bool fault = take_fault(s, "mts_send", &f);
    if (fault && f.result == -1) return c.result = fail_with(f.err);
    const int result = fault ? f.result : 0;
    if (s.endpoints.find(ep) == s.endpoints.end()) return c.result = fail_with(EBADF);
    if (dest == nullptr || msg == nullptr || (payload == nullptr && payload_len != 0))
        return c.result = fail_with(EFAULT);

    uint32_t token = s.next_token++;
    if (s.next_token == 0) s.next_token = 1;
    uint64_t id = new_message(s, opcode, token, false, payload, payload_len, true);
    s.messages[id].in_hand = true;
    fill_handle(msg, id);
    c.result = result;

    const Address addr = address_of(dest);
    auto svc = s.services.find(addr);
    if (svc == s.services.end()) {
        // As on the bus: the response's receive fails at once.
        const uint64_t marker = new_message(s, opcode, token, true, nullptr, 0, false);
        s.messages[marker].failure = EHOSTUNREACH;
        s.endpoints[ep].inbox.push_back(marker);
        s.arrived.notify_all();
        return result;
    }
    const ServicePtr service = svc->second;
    // The handler sees its own copy: the caller's payload may be released by
    // the handler's side effects only through the caller, never here.
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(payload),
                              static_cast<const uint8_t *>(payload) + (payload ? payload_len : 0));
    const mts_standin_request req{ep, opcode, token, addr.data(), copy.data(), payload_len};
    call_handler(s, lock, service, req);
    return result;
}

uint32_t mts_rr_token_get(const msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::token(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    mts_standin_call &c = log_call(s, "mts_rr_token_get", 0, msg);
    Fault f;
    if (take_fault(s, "mts_rr_token_get", &f)) {
        errno = f.err;
        return 0;
    }
    Message *m = find(s, msg);
    if (m == nullptr) {
        errno = EINVAL;
        return 0;
    }
    c.result = static_cast<int>(m->token);
    return m->token;
}

int mts_drop(endpoint ep, msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::drop(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    mts_standin_call &c = log_call(s, "mts_drop", ep, msg);
    Fault f;
    bool fault = take_fault(s, "mts_drop", &f);
    if (fault && f.result == -1) return c.result = fail_with(f.err);
    Message *m = find(s, msg);
    if (m == nullptr || !m->in_hand) return c.result = fail_with(EINVAL);
    s.messages.erase(msg->opaque[0]);
    return c.result = fault ? f.result : 0;
}

int mts_recv(endpoint ep, msg_handle *msg, const void *opts) {
    if (mts_bus::is_endpoint(ep)) {
        uint32_t cap = 0;
        {
            State &s = state();
            std::lock_guard<std::mutex> lock(s.mu);
            cap = s.wait_cap_ms;
        }
        return mts_bus::recv(ep, msg, opts, cap);
    }
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    mts_standin_call &c = log_call(s, "mts_recv", ep, msg);
    const uint64_t seq = s.log.newest_seq();  // |c| may be dropped or reused while we wait
    if (opts != nullptr) std::memcpy(c.recv_opts, opts, sizeof c.recv_opts);
    Fault f;
    bool fault = take_fault(s, "mts_recv", &f);
    if (fault && f.result == -1) return c.result = fail_with(f.err);
    if (opts == nullptr || msg == nullptr) return c.result = fail_with(EFAULT);
    const mts_standin::RecvBlock block = mts_standin::read_recv_block(opts);
    const bool by_token = mts_standin::matches_token(block);
    const uint32_t token = block.token;
    uint64_t wait_ms = uint64_t{block.wait_seconds} * 1000;
    if (wait_ms > s.wait_cap_ms) wait_ms = s.wait_cap_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);

    auto set_result = [&](int r) {
        if (mts_standin_call *own = s.log.find(seq)) own->result = r;
        return r;
    };
    // Takes the first waiting message that the block asks for: 1 taken,
    // 2 taken a request nothing serves (|failure|), 0 none waiting, -1 the
    // endpoint is gone.
    int failure = 0;
    auto try_take = [&]() {
        auto ep_it = s.endpoints.find(ep);
        if (ep_it == s.endpoints.end()) return -1;
        auto &inbox = ep_it->second.inbox;
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            Message &m = s.messages[*it];
            if (by_token && !(m.is_response && m.token == token)) continue;
            const uint64_t id = *it;
            inbox.erase(it);
            if (m.failure != 0) {
                failure = m.failure;
                s.messages.erase(id);
                return 2;
            }
            m.in_hand = true;
            fill_handle(msg, id);
            return 1;
        }
        return 0;
    };
    // The result of a receive that took |got|.
    auto finish = [&](int got) {
        if (got < 0) return set_result(fail_with(EBADF));
        if (got == 2) return set_result(fail_with(failure));
        return set_result(fault ? f.result : 0);
    };
    for (;;) {
        int got = try_take();
        if (got != 0) return finish(got);
        if (s.arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
            got = try_take();
            if (got != 0) return finish(got);
            if (mts_standin::gives_up(block)) s.endpoints[ep].given_up.add(token);
            return set_result(fail_with(ETIMEDOUT));
        }
    }
}

void *mts_payload_get(const msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::payload(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    log_call(s, "mts_payload_get", 0, msg);
    Message *m = find(s, msg);
    if (m == nullptr || !m->has_payload) return nullptr;
    return m->data.get();
}

uint32_t mts_payload_size(const msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::payload_size(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    log_call(s, "mts_payload_size", 0, msg);
    Message *m = find(s, msg);
    return m == nullptr ? 0 : m->size;
}

uint32_t mts_opc_get(const msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::opcode(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    log_call(s, "mts_opc_get", 0, msg);
    Message *m = find(s, msg);
    return m == nullptr ? 0 : m->opcode;
}

int mts_is_response(const msg_handle *msg) {
    if (mts_bus::is_handle(msg)) return mts_bus::is_response(msg);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    log_call(s, "mts_is_response", 0, msg);
    Message *m = find(s, msg);
    return m != nullptr && m->is_response ? 1 : 0;
}

int mts_options_set(endpoint ep, uint32_t opcode, uint32_t value) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::options_set(ep, opcode, value);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    mts_standin_call &c = log_call(s, "mts_options_set", ep, nullptr);
    c.opcode = opcode;
    c.value = value;
    Fault f;
    bool fault = take_fault(s, "mts_options_set", &f);
    if (fault && f.result == -1) return c.result = fail_with(f.err);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return c.result = fail_with(EBADF);
    it->second.options[opcode] = value;
    return c.result = fault ? f.result : 0;
}

// ---- control interface --------------------------------------------------

endpoint mts_standin_open(void) {
    if (mts_bus::named()) return mts_bus::open_endpoint();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    endpoint ep = s.next_ep++;
    s.endpoints[ep];
    return ep;
}

int mts_standin_close(endpoint ep) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::close_endpoint(ep);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return fail_with(EBADF);
    for (uint64_t id : it->second.inbox) s.messages.erase(id);
    s.endpoints.erase(it);
    s.arrived.notify_all();
    return 0;
}

uint32_t mts_standin_option(endpoint ep, uint32_t opcode) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::option(ep, opcode);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return 0;
    auto opt = it->second.options.find(opcode);
    return opt == it->second.options.end() ? 0 : opt->second;
}

size_t mts_standin_pending(endpoint ep) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::pending(ep);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.endpoints.find(ep);
    return it == s.endpoints.end() ? 0 : it->second.inbox.size();
}

uint32_t mts_standin_notifications_lost(endpoint ep) {
    return mts_bus::is_endpoint(ep) ? mts_bus::notifications_lost(ep) : 0;  // an in-process inbox drops nothing
}

int mts_standin_attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx) {
    if (mts_bus::named()) return mts_bus::attach(addr, handler, ctx);
    State &s = state();
    auto fresh = std::make_shared<Service>(handler, ctx);
    std::unique_lock<std::mutex> lock(s.mu);
    const ServicePtr old = std::exchange(s.services[address_of(addr)], std::move(fresh));
    if (old) retire(s, lock, old);
    return 0;
}

int mts_standin_detach(const uint8_t addr[8]) {
    if (const int rc = mts_bus::detach(addr); rc != mts_bus::kNotOnBus) return rc;
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.services.find(address_of(addr));
    if (it == s.services.end()) return -1;
    const ServicePtr svc = std::move(it->second);
    s.services.erase(it);
    retire(s, lock, svc);
    return 0;
}

int mts_standin_reply(const mts_standin_request *req, const void *payload, uint32_t payload_len) {
    if (mts_bus::is_service_from(req->from)) return mts_bus::reply(req, payload, payload_len, true);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, req->from, req->opcode, true, req->token, payload, payload_len, true);
}

int mts_standin_reply_without_payload(const mts_standin_request *req) {
    if (mts_bus::is_service_from(req->from)) return mts_bus::reply(req, nullptr, 0, false);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, req->from, req->opcode, true, req->token, nullptr, 0, false);
}

int mts_standin_notify(uint32_t opcode, const void *payload, uint32_t payload_len) {
    const int on_bus = mts_bus::serving() ? std::max(mts_bus::notify(opcode, payload, payload_len), 0) : 0;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<endpoint> targets;
    for (auto &[ep, e] : s.endpoints) {
        auto opt = e.options.find(opcode);
        if (opt != e.options.end() && opt->second != 0) targets.push_back(ep);
    }
    for (endpoint ep : targets) deliver_locked(s, ep, opcode, false, 0, payload, payload_len, true);
    return on_bus + static_cast<int>(targets.size());
}

int mts_standin_deliver(endpoint ep, uint32_t opcode, int is_response, uint32_t token, const void *payload,
                        uint32_t payload_len, int has_payload) {
    if (mts_bus::is_endpoint(ep)) return mts_bus::deliver(ep, opcode, is_response != 0, token, payload, payload_len, has_payload != 0);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, ep, opcode, is_response != 0, token, payload, payload_len, has_payload != 0);
}

size_t mts_standin_live_messages(void) {
    const size_t on_bus = mts_bus::live_messages();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t n = 0;
    for (auto &[id, m] : s.messages) n += m.in_hand ? 1 : 0;
    return n + on_bus;
}

size_t mts_standin_log_size(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.size();
}

size_t mts_standin_log_dropped(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.dropped();
}

int mts_standin_log_get(size_t i, mts_standin_call *out) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (i >= s.log.size()) return -1;
    *out = s.log.at(i);
    return 0;
}

size_t mts_standin_log_count(const char *function) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t n = 0;
    for (size_t i = 0; i < s.log.size(); ++i) n += std::strcmp(s.log.at(i).function, function) == 0 ? 1 : 0;
    return n;
}

int mts_standin_inject(const char *function, unsigned nth, int result, int err) {
    if (function == nullptr || !known_function(function) || nth == 0) return fail_with(EINVAL);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.faults.push_back(Fault{function, nth, result, err});
    return 0;
}

void mts_standin_recv_opts(void *opts, uint32_t token, uint32_t wait_seconds) {
    // A token asks for the response that carries it; none, for the oldest
    // waiting message.
    const mts_standin::RecvBlock block{token != 0 ? ostrel::wire::kRecvMatchToken : 0, 0, wait_seconds, token, {}};
    std::memcpy(opts, &block, sizeof block);
}

void mts_standin_set_wait_cap_ms(uint32_t ms) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.wait_cap_ms = ms;
}

void mts_standin_reset_log(void) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.log.clear();
    s.faults.clear();
}

void mts_standin_reset(void) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    std::vector<ServicePtr> detached;
    for (auto &entry : s.services) detached.push_back(std::move(entry.second));
    s.services.clear();
    s.endpoints.clear();
    s.messages.clear();
    s.log.clear();
    s.faults.clear();
    s.wait_cap_ms = UINT32_MAX;
    s.arrived.notify_all();
    for (const ServicePtr &svc : detached) retire(s, lock, svc);
}

}  // extern "C"
