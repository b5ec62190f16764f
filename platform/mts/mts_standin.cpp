// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging stand-in's entry points, its call log and faults, and its
// in-process backend.
//
// Each mts.h call is logged and meets the pending faults here, then does
// its work once: the message calls in the one message table (messages.h),
// the endpoint calls in the backend that the endpoint was opened with, in
// process (below) or on a bus (bus_client.cpp).  Inside, every call returns
// 0 or an errno (Err); only these entry points turn it into -1 and errno.
//
// The in-process backend: one lock guards its state; service handlers run
// without it so that they may reply, notify or send themselves, and each
// attachment counts the handler calls in progress so that detaching it can
// wait for them.
#include <mts.h>
#include <mts_standin.h>

#include "bus_client.h"
#include "messages.h"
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

using mts_standin::Err;
using mts_standin::MessageId;
using mts_standin::messages;

struct Endpoint {
    std::deque<MessageId> inbox;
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
    std::map<endpoint, Endpoint> endpoints;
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

// ---- the in-process backend -------------------------------------------------

namespace local {

// Puts a message into |ep|'s inbox.  Caller holds the lock.
Err deliver_locked(State &s, endpoint ep, mts_standin::Message m) {
    auto it = s.endpoints.find(ep);
    if (it == s.endpoints.end()) return EBADF;
    if (m.is_response && it->second.given_up.take(m.token)) return 0;  // its waiter is gone
    it->second.inbox.push_back(messages().add(std::move(m)));
    s.arrived.notify_all();
    return 0;
}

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
    messages().release_all(it->second.inbox);
    s.endpoints.erase(it);
    s.arrived.notify_all();
    return 0;
}

Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.endpoints.find(ep) == s.endpoints.end()) return EBADF;
    if (dest == nullptr || msg == nullptr || (payload == nullptr && len != 0)) return EFAULT;
    const uint32_t token = s.next_token++;
    if (s.next_token == 0) s.next_token = 1;
    messages().hand_out(messages().add(mts_standin::make_message(opcode, token, false, payload, len, true)), msg);

    const Address addr = address_of(dest);
    auto svc = s.services.find(addr);
    if (svc == s.services.end()) {
        // As on the bus: the response's receive fails at once.
        mts_standin::Message marker = mts_standin::make_message(opcode, token, true, nullptr, 0, false);
        marker.failure = EHOSTUNREACH;
        return deliver_locked(s, ep, std::move(marker));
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

Err recv(endpoint ep, msg_handle *msg, const mts_standin::RecvBlock &block, uint32_t wait_cap_ms) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    const bool by_token = mts_standin::matches_token(block);
    const uint64_t wait_ms = std::min<uint64_t>(uint64_t{block.wait_seconds} * 1000, wait_cap_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // Takes the first waiting message that the block asks for: 0 taken,
    // EAGAIN none waiting, else why the receive fails.
    auto try_take = [&]() -> Err {
        auto ep_it = s.endpoints.find(ep);
        if (ep_it == s.endpoints.end()) return EBADF;
        auto &inbox = ep_it->second.inbox;
        for (auto it = inbox.begin(); it != inbox.end(); ++it) {
            const auto wanted = messages().read_id(*it, [&](const mts_standin::Message *m) {
                return m != nullptr && (!by_token || (m->is_response && m->token == block.token)) ? m->failure : -1;
            });
            if (wanted < 0) continue;
            const MessageId id = *it;
            inbox.erase(it);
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
            if (mts_standin::gives_up(block)) s.endpoints[ep].given_up.add(block.token);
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

uint32_t notifications_lost(endpoint) { return 0; }  // an in-process inbox drops nothing

Err deliver(endpoint ep, uint32_t opcode, bool is_response, uint32_t token, const void *payload, uint32_t len,
            bool has_payload) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return deliver_locked(s, ep, mts_standin::make_message(opcode, token, is_response, payload, len, has_payload));
}

}  // namespace local

// ---- one backend per endpoint -------------------------------------------------

// What an endpoint does, by the backend it was opened with.
struct Backend {
    Err (*close)(endpoint);
    Err (*send)(endpoint, const void *, uint32_t, const void *, uint32_t, msg_handle *);
    Err (*recv)(endpoint, msg_handle *, const mts_standin::RecvBlock &, uint32_t);
    Err (*options_set)(endpoint, uint32_t, uint32_t);
    uint32_t (*option)(endpoint, uint32_t);
    size_t (*pending)(endpoint);
    uint32_t (*notifications_lost)(endpoint);
    Err (*deliver)(endpoint, uint32_t, bool, uint32_t, const void *, uint32_t, bool);
};

constexpr Backend kInProcess{local::close,   local::send,    local::recv,
                             local::options_set, local::option, local::pending,
                             local::notifications_lost, local::deliver};
constexpr Backend kOnBus{mts_bus::close_endpoint, mts_bus::send,    mts_bus::recv,
                         mts_bus::options_set,    mts_bus::option,  mts_bus::pending,
                         mts_bus::notifications_lost, mts_bus::deliver};

const Backend &backend_of(endpoint ep) { return mts_bus::is_endpoint(ep) ? kOnBus : kInProcess; }

// ---- calls as the log and the faults see them ---------------------------------

struct Call {
    uint64_t seq;    // its log entry, found again by this number
    bool fired;      // a fault takes this call
    Fault fault;
};

// Logs a call of |function|, lets |fill| complete its entry, and counts it
// against the faults (the four readers of a message take none).
template <typename Fill>
Call begin(const char *function, endpoint ep, const msg_handle *msg, bool faults, Fill fill) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    mts_standin_call &c = s.log.append(function, ep, msg);
    fill(s, c);
    Call call{s.log.newest_seq(), false, {}};
    if (faults) call.fired = take_fault(s, function, &call.fault);
    return call;
}

Call begin(const char *function, endpoint ep, const msg_handle *msg, bool faults) {
    return begin(function, ep, msg, faults, [](State &, mts_standin_call &) {});
}

// Records |result| in the call's entry, if the log still holds it.
int finish(const Call &call, int result) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (mts_standin_call *c = s.log.find(call.seq)) c->result = result;
    return result;
}

// Whether an injected fault makes the call fail without effect.
bool fails_now(const Call &call) { return call.fired && call.fault.result == -1; }

// The call's result: -1 with errno |err|; else the fault's value or 0.
int outcome(const Call &call, Err err) {
    if (err != 0) {
        finish(call, -1);
        errno = err;
        return -1;
    }
    return finish(call, call.fired ? call.fault.result : 0);
}

int fail_now(const Call &call) {
    finish(call, -1);
    errno = call.fault.err;
    return -1;
}

int fail_with(int err) {
    errno = err;
    return -1;
}

uint32_t wait_cap_ms() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.wait_cap_ms;
}

}  // namespace

extern "C" {

int mts_send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t payload_len,
             msg_handle *msg, uint32_t flags, uint32_t reserved) {
    const Call call = begin("mts_send", ep, msg, true, [&](State &s, mts_standin_call &c) {
        c.opcode = opcode;
        c.flags = flags;
        c.reserved = reserved;
        c.payload_len = payload_len;
        c.payload_null = payload == nullptr;
        if (dest != nullptr) std::memcpy(c.dest, dest, sizeof c.dest);
        if (payload != nullptr) s.log.keep_payload(payload, payload_len);
    });
    if (fails_now(call)) return fail_now(call);
    return outcome(call, backend_of(ep).send(ep, dest, opcode, payload, payload_len, msg));
}

uint32_t mts_rr_token_get(const msg_handle *msg) {
    const Call call = begin("mts_rr_token_get", 0, msg, true);
    if (call.fired) {
        errno = call.fault.err;
        return 0;
    }
    const uint32_t token = messages().read(msg, [](const mts_standin::Message *m) { return m ? m->token : 0u; });
    if (token == 0) {
        errno = EINVAL;
        return 0;
    }
    finish(call, static_cast<int>(token));
    return token;
}

int mts_drop(endpoint ep, msg_handle *msg) {
    const Call call = begin("mts_drop", ep, msg, true);
    if (fails_now(call)) return fail_now(call);
    return outcome(call, messages().drop(msg));
}

int mts_recv(endpoint ep, msg_handle *msg, const void *opts) {
    const Call call = begin("mts_recv", ep, msg, true, [&](State &, mts_standin_call &c) {
        if (opts != nullptr) std::memcpy(c.recv_opts, opts, sizeof c.recv_opts);
    });
    if (fails_now(call)) return fail_now(call);
    if (opts == nullptr || msg == nullptr) return outcome(call, EFAULT);
    return outcome(call, backend_of(ep).recv(ep, msg, mts_standin::read_recv_block(opts), wait_cap_ms()));
}

void *mts_payload_get(const msg_handle *msg) {
    (void)begin("mts_payload_get", 0, msg, false);
    return messages().read(msg, [](const mts_standin::Message *m) -> void * {
        return m != nullptr && m->has_payload ? m->data.get() : nullptr;
    });
}

uint32_t mts_payload_size(const msg_handle *msg) {
    (void)begin("mts_payload_size", 0, msg, false);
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
    const Call call = begin("mts_options_set", ep, nullptr, true, [&](State &, mts_standin_call &c) {
        c.opcode = opcode;
        c.value = value;
    });
    if (fails_now(call)) return fail_now(call);
    return outcome(call, backend_of(ep).options_set(ep, opcode, value));
}

// ---- control interface --------------------------------------------------

endpoint mts_standin_open(void) {
    if (!mts_bus::named()) return local::open();
    endpoint ep = 0;
    const Err err = mts_bus::open_endpoint(&ep);
    if (err != 0) errno = err;
    return ep;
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
    State &s = state();
    auto fresh = std::make_shared<Service>(handler, ctx);
    std::unique_lock<std::mutex> lock(s.mu);
    const ServicePtr old = std::exchange(s.services[address_of(addr)], std::move(fresh));
    if (old) retire(s, lock, old);
    return 0;
}

int mts_standin_detach(const uint8_t addr[8]) {
    if (const Err err = mts_bus::detach(addr); err != ENOENT) return err == 0 ? 0 : fail_with(err);
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.services.find(address_of(addr));
    if (it == s.services.end()) return -1;
    const ServicePtr svc = std::move(it->second);
    s.services.erase(it);
    retire(s, lock, svc);
    return 0;
}

// Sends the response to |req| back where the request came from.
int reply_to(const mts_standin_request *req, const void *payload, uint32_t len, bool has_payload) {
    Err err = 0;
    if (mts_bus::is_service_from(req->from)) {
        err = mts_bus::reply(req, payload, len, has_payload);
    } else {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        err = local::deliver_locked(
            s, req->from, mts_standin::make_message(req->opcode, req->token, true, payload, len, has_payload));
    }
    return err == 0 ? 0 : fail_with(err);
}

int mts_standin_reply(const mts_standin_request *req, const void *payload, uint32_t payload_len) {
    return reply_to(req, payload, payload_len, true);
}

int mts_standin_reply_without_payload(const mts_standin_request *req) { return reply_to(req, nullptr, 0, false); }

int mts_standin_notify(uint32_t opcode, const void *payload, uint32_t payload_len) {
    uint32_t on_bus = 0;
    if (mts_bus::serving() && mts_bus::notify(opcode, payload, payload_len, &on_bus) != 0) on_bus = 0;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<endpoint> targets;
    for (auto &[ep, e] : s.endpoints) {
        auto opt = e.options.find(opcode);
        if (opt != e.options.end() && opt->second != 0) targets.push_back(ep);
    }
    for (endpoint ep : targets)
        (void)local::deliver_locked(s, ep, mts_standin::make_message(opcode, 0, false, payload, payload_len, true));
    return static_cast<int>(on_bus + targets.size());
}

size_t mts_standin_live_messages(void) { return messages().in_hand(); }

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
    const mts_standin::RecvBlock block{token != 0 ? MTS_RECV_MATCH_TOKEN : 0u, 0, wait_seconds, token, {}};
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
    messages().clear_in_process();
    s.log.clear();
    s.faults.clear();
    s.wait_cap_ms = UINT32_MAX;
    s.arrived.notify_all();
    for (const ServicePtr &svc : detached) retire(s, lock, svc);
}

}  // extern "C"
