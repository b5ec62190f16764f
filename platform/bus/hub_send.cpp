// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's sending: each peer's queue within its bounds, counted at what
// it costs (footprint()), the greediest peer closed at the ceiling, and
// the closing of peers.
#include "hub_impl.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

// Frames leave for peers here: post() writes straight to the socket while nothing waits for a
// peer, and otherwise queues a copy that flush() sends later. Each connection's byte count and the
// hub-wide one change together, so both bounds can be checked without walking the queues. Over a
// bound, notifications go first, and only an answer can cost a peer its connection. Closing takes
// two steps: doom() notes the id and reap() later destroys the connection, so references held by
// callers stay valid in between.
bool Hub::Impl::fits(const Conn &c, size_t size) const {
    return c.queued + size <= limits.queued_bytes && queued + size <= limits.queued_total;
}

// Frees room under the hub-wide ceiling for |size| more bytes to |c|. With a ceiling of 100, peers
// holding 60, 30 and 10, and 20 more for the last, the first is stripped of its notifications or
// closed; closing it leaves 40, and 60 fits.
bool Hub::Impl::evict_greediest(const Conn &c, size_t size) {
    while (queued + size > limits.queued_total) {
        Conn *greediest = nullptr;
        for (auto &[id, other] : conns)
            if (greediest == nullptr || other.queued > greediest->queued) greediest = &other;
        // A peer is never made to pay for one that holds as much or more, so false here means |c|
        // itself has to give way.
        if (greediest == nullptr || greediest == &c || greediest->queued <= c.queued) return false;
        if (std::any_of(greediest->out.begin(), greediest->out.end(), [](const Queued &q) { return q.notification; })) {
            drop_all_notifications(*greediest);  // a slow subscriber loses those first, and keeps its connection
            continue;
        }
        say("closed connection " + std::to_string(greediest->id) + " (pid " + std::to_string(greediest->pid) + ", " +
            greediest->comm.data() + "): it held the most of what waits for peers (" +
            std::to_string(greediest->queued) + " bytes) when the bus's ceiling was reached");
        ++stats.evicted;
        queued -= greediest->queued;  // its queue goes now, its connection after this step
        // Zeroed because drop_conn() subtracts what is left here from the total again.
        greediest->queued = 0;
        greediest->out.clear();
        doom(*greediest, "");
    }
    return true;
}

void Hub::Impl::drop_all_notifications(Conn &c) {
    for (auto it = c.out.begin(); it != c.out.end();) {
        if (!it->notification) {
            ++it;
            continue;
        }
        // Must give back the same cost that post() charged, and before the erase frees the bytes
        // it is computed from.
        unqueue(c, footprint(it->bytes.size()));
        it = c.out.erase(it);
        lose_notification(c);
    }
}

bool Hub::Impl::drop_notifications(Conn &c, size_t size) {
    // Goes from the oldest and stops as soon as |size| fits; answers and requests keep their
    // places.
    for (auto it = c.out.begin(); it != c.out.end() && !fits(c, size);) {
        if (!it->notification) {
            ++it;
            continue;
        }
        unqueue(c, footprint(it->bytes.size()));
        it = c.out.erase(it);
        lose_notification(c);
    }
    return fits(c, size);
}

void Hub::Impl::lose_notification(Conn &c) {
    if (c.notes_lost != UINT32_MAX) ++c.notes_lost;
    ++stats.notifications_lost;
    // One log line per slow spell: flush() clears the mark once the queue has drained.
    if (c.losing) return;
    c.losing = true;
    say("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) + ", " + c.comm.data() +
        ") reads its notifications too slowly: the oldest are dropped, " + std::to_string(c.notes_lost) +
        " lost so far");
}

void Hub::Impl::unqueue(Conn &c, size_t size) {
    c.queued -= size;
    queued -= size;
}

bool Hub::Impl::post(Conn &c, const Header &h, const void *payload, Out what) {
    // With frames already waiting, a direct send would overtake them.
    if (c.out.empty()) {
        if (send_frame(c.fd, h, payload, MSG_DONTWAIT) == 0) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return doom(c, ""), false;
    }
    const size_t size = kHeaderSize + h.payload_len;
    const size_t cost = footprint(size);
    if (!fits(c, cost)) {
        switch (what) {
        case Out::answer:  // notifications make room; at the ceiling, the greediest peer
            // Evicting others helps only against the hub-wide ceiling, so a peer over its own
            // bound is closed without touching them.
            if (!drop_notifications(c, cost) && (c.queued + cost > limits.queued_bytes || !evict_greediest(c, cost)))
                return doom(c, "it lets its answers wait past the queue's bound"), false;
            break;
        case Out::request:
        case Out::copy: return false;
        case Out::notification:
            if (!drop_notifications(c, cost)) return lose_notification(c), false;
            break;
        }
    }
    Queued q{std::vector<uint8_t>(size), what == Out::notification};
    Header out = h;
    if (h.kind == Kind::deliver) out.value = c.notes_lost;  // with the drops that made room for it
    write_header(out, q.bytes.data());
    if (h.payload_len != 0) std::memcpy(q.bytes.data() + kHeaderSize, payload, h.payload_len);
    c.out.push_back(std::move(q));
    c.queued += cost;
    queued += cost;
    stats.queued_peak = std::max(stats.queued_peak, queued);
    // Stays false if the watch fails, so the next queued frame tries again.
    if (!c.writing) c.writing = watch(c.fd, c.id, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
}

void Hub::Impl::flush(Conn &c) {
    while (!c.out.empty()) {
        const std::vector<uint8_t> &f = c.out.front().bytes;
        fit_send_buffer(c.fd, f.size());
        if (send(c.fd, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // When the socket is full or a signal interrupts, the frame stays at the front for the
            // next flush.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) doom(c, "");
            return;
        }
        unqueue(c, footprint(f.size()));
        c.out.pop_front();
    }
    c.losing = false;
    if (c.writing) c.writing = !watch(c.fd, c.id, EPOLLIN, EPOLL_CTL_MOD);
}

void Hub::Impl::doom(Conn &c, const std::string &why) {
    if (!why.empty()) {
        ++stats.malformed;
        say("closed connection " + std::to_string(c.id) + ": " + why);
    }
    // An id may be listed twice; drop_conn() ignores one that is already gone.
    doomed.push_back(c.id);
}

void Hub::Impl::reap() {
    for (uint64_t id : doomed) drop_conn(id);
    doomed.clear();
}

void Hub::Impl::drop_conn(uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    monitors.erase(id);
    for (const Addr &a : it->second.addrs) services.erase(a);
    for (auto p = pending.begin(); p != pending.end();) {
        // Taken first, since erasing the entry invalidates its iterator.
        const auto next = std::next(p);
        if (p->second.client == id || p->second.service == id) erase_pending(p);
        p = next;
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    queued -= it->second.queued;
    let_go(it->second);
    conns.erase(it);
}

}  // namespace mts_bus
