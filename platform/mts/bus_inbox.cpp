// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a bus endpoint receives.  The thread that waits reads the socket
// itself, one thread at a time, and sorts what came: messages and the
// hub's word of an undeliverable request into the inbox, acknowledgements
// to the control call that waits for them.  A response whose waiter gave
// up is released as it comes.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "bus_client_impl.h"
#include "recv_block.h"

namespace mts_bus {

namespace client_parts {

namespace {

constexpr int kFramesToDrain = 64;  // what mts_standin_pending takes in at once

mts_standin::Message message_of(const Frame &f) {
    return mts_standin::make_message(f.h.opcode, f.h.token, (f.h.flags & kFlagResponse) != 0, f.payload,
                                     f.h.payload_len, (f.h.flags & kFlagPayload) != 0);
}

// What one read of the socket brought.
struct Batch {
    std::vector<Item> items;
    std::vector<std::pair<uint32_t, uint32_t>> acks;
    uint32_t notifications_lost = 0;  // the hub's latest count
    int broken = 0;
};

// Takes one frame from the hub into |b|; false ends the connection.
bool take_frame(const uint8_t *data, size_t n, Batch *b) {
    Frame f;
    if (n > kMaxFrame || !parse_frame(data, n, &f)) return b->broken = EPROTO, false;
    switch (f.h.kind) {
    case Kind::deliver:
        b->items.push_back({add_message(message_of(f)), f.h.token, (f.h.flags & kFlagResponse) != 0, 0});
        b->notifications_lost = std::max(b->notifications_lost, f.h.value);
        return true;
    case Kind::unreachable:
        b->items.push_back({0, f.h.token, true, f.h.value != 0 ? static_cast<int>(f.h.value) : EHOSTUNREACH});
        return true;
    case Kind::ack: b->acks.emplace_back(f.h.token, f.h.value); return true;
    default: return b->broken = EPROTO, false;
    }
}

// Makes a blocking read of |e| end within |timeout_ms|.  The socket's
// timeout changes only when it would wait too long; a read that ends early
// just lets the caller look at its deadline and read again.
bool receive_timeout(Endpoint &e, int timeout_ms) {
    if (e.rcv_timeout_ms != 0 && e.rcv_timeout_ms <= timeout_ms) return true;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (setsockopt(e.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    e.rcv_timeout_ms = timeout_ms;
    return true;
}

// Reads up to |max_frames| frames that the hub sent, waiting at most
// |timeout_ms| for the first.  Called without the endpoint's lock by the one
// thread that reads.
Batch read_socket(Endpoint &e, int timeout_ms, int max_frames) {
    Batch b;
    if (e.scratch.empty()) e.scratch.resize(kMaxFrame);
    for (int i = 0; i < max_frames; ++i) {
        // The first read may wait, bounded by the socket's receive timeout
        // (or by poll, should the timeout not take).
        const bool wait = i == 0 && timeout_ms > 0;
        const bool block = wait && receive_timeout(e, timeout_ms);
        pollfd p{e.fd, POLLIN, 0};
        if (wait && !block) (void)poll(&p, 1, timeout_ms);
        const ssize_t n = recv_datagram(e.fd, e.scratch.data(), e.scratch.size(), block ? 0 : MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n <= 0) {
            b.broken = n == 0 ? ECONNRESET : errno;
            break;
        }
        if (!take_frame(e.scratch.data(), static_cast<size_t>(n), &b)) break;
    }
    return b;
}

// Drops from |items| the responses whose waiters gave up.
void drop_given_up(Endpoint &e, std::vector<Item> *items) {
    std::vector<Item> kept, late;
    for (const Item &i : *items) (i.is_response && e.given_up.take(i.token) ? late : kept).push_back(i);
    *items = std::move(kept);
    release_items(late);
}

// Waits until |ready()| holds, the connection ends or |deadline| passes;
// the socket is read at least once, |max_frames| frames a read (one: the
// next look at ready() may end the wait, with no read that finds nothing).
// Caller holds |lock| on e.mu.
template <typename Ready>
bool await(Endpoint &e, std::unique_lock<std::mutex> &lock, Clock::time_point deadline, Ready ready,
           int max_frames = 1) {
    for (bool first = true;; first = false) {
        if (ready()) return true;
        if (e.broken != 0 || (!first && Clock::now() >= deadline)) return false;
        if (e.reading) {
            e.cv.wait_until(lock, deadline);
            continue;
        }
        e.reading = true;
        lock.unlock();
        Batch b = read_socket(e, ms_until(deadline), max_frames);
        lock.lock();
        e.reading = false;
        if (e.closed) release_items(b.items);  // closed while we read
        drop_given_up(e, &b.items);
        e.inbox.insert(e.inbox.end(), b.items.begin(), b.items.end());
        for (const auto &[seq, value] : b.acks) e.acks[seq] = value;
        e.notifications_lost = std::max(e.notifications_lost, b.notifications_lost);
        if (b.broken != 0 && e.broken == 0) e.broken = b.broken;
        e.cv.notify_all();
    }
}

}  // namespace

Err control(Endpoint &e, Header h) {
    std::unique_lock<std::mutex> lock(e.mu);
    if (e.broken != 0) return e.broken;
    const uint32_t seq = take_nonzero(&e.next_seq);
    h.token = seq;
    if (const Err err = send_bounded(e.fd, h, nullptr); err != 0) return err;
    if (!await(e, lock, Clock::now() + kControlWait, [&] { return e.acks.count(seq) != 0; }))
        return e.broken != 0 ? e.broken : ETIMEDOUT;
    const uint32_t value = e.acks[seq];
    e.acks.erase(seq);
    return static_cast<Err>(value);
}

}  // namespace client_parts

using namespace client_parts;

Err recv(endpoint ep, msg_handle *msg, const mts_standin::RecvBlock &block, uint32_t wait_cap_ms) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    const bool by_token = mts_standin::matches_token(block);
    const auto deadline =
        Clock::now() + std::min<std::chrono::milliseconds>(std::chrono::seconds(block.wait_seconds),
                                                           std::chrono::milliseconds(wait_cap_ms));
    Item got{};
    std::unique_lock<std::mutex> lock(e->mu);
    const bool found = await(*e, lock, deadline, [&] {
        for (auto it = e->inbox.begin(); it != e->inbox.end(); ++it) {
            if (by_token && !(it->is_response && it->token == block.token)) continue;
            got = *it;
            e->inbox.erase(it);
            return true;
        }
        return false;
    });
    if (!found && e->broken == 0 && mts_standin::gives_up(block)) e->given_up.add(block.token);
    if (!found) return e->broken != 0 ? e->broken : ETIMEDOUT;
    if (got.msg == 0) return got.failure;
    return mts_standin::messages().hand_out(got.msg, msg) ? 0 : EBADF;  // released by a close meanwhile
}

size_t pending(endpoint ep) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return 0;
    std::unique_lock<std::mutex> lock(e->mu);
    (void)await(*e, lock, Clock::now(), [] { return false; }, kFramesToDrain);  // what already came counts
    return e->inbox.size();
}

uint32_t notifications_lost(endpoint ep) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return 0;
    std::unique_lock<std::mutex> lock(e->mu);
    (void)await(*e, lock, Clock::now(), [] { return false; }, kFramesToDrain);
    return e->notifications_lost;
}

Err deliver(endpoint ep, uint32_t op, bool response, uint32_t tok, const void *data, uint32_t len, bool has_payload) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    const MessageId id = add_message(mts_standin::make_message(op, tok, response, data, len, has_payload));
    std::lock_guard<std::mutex> lock(e->mu);
    e->inbox.push_back({id, tok, response, 0});
    e->cv.notify_all();
    return 0;
}

}  // namespace mts_bus
