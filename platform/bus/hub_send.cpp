// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's sending: each peer's queue within its bounds, and the
// closing of peers.
#include "hub_impl.h"

#include <sys/socket.h>

#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

bool Hub::Impl::fits(const Conn &c, size_t size) const {
    return c.queued + size <= limits.queued_bytes && queued + size <= limits.queued_total;
}

bool Hub::Impl::drop_notifications(Conn &c, size_t size) {
    for (auto it = c.out.begin(); it != c.out.end() && !fits(c, size);) {
        if (!it->notification) {
            ++it;
            continue;
        }
        unqueue(c, it->bytes.size());
        it = c.out.erase(it);
        lose_notification(c);
    }
    return fits(c, size);
}

void Hub::Impl::lose_notification(Conn &c) {
    if (c.notes_lost != UINT32_MAX) ++c.notes_lost;
    ++stats.notifications_lost;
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
    if (c.out.empty()) {
        if (send_frame(c.fd, h, payload, MSG_DONTWAIT) == 0) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return doom(c, ""), false;
    }
    const size_t size = kHeaderSize + h.payload_len;
    if (!fits(c, size)) {
        switch (what) {
        case Out::answer:  // notifications make room; past that the peer does not read at all
            if (!drop_notifications(c, size)) return doom(c, "it lets its answers wait past the queue's bound"), false;
            break;
        case Out::request:
        case Out::copy: return false;
        case Out::notification:
            if (!drop_notifications(c, size)) return lose_notification(c), false;
            break;
        }
    }
    Queued q{std::vector<uint8_t>(size), what == Out::notification};
    Header out = h;
    if (h.kind == Kind::deliver) out.value = c.notes_lost;  // with the drops that made room for it
    write_header(out, q.bytes.data());
    if (h.payload_len != 0) std::memcpy(q.bytes.data() + kHeaderSize, payload, h.payload_len);
    c.out.push_back(std::move(q));
    c.queued += size;
    queued += size;
    stats.queued_peak = std::max(stats.queued_peak, queued);
    if (!c.writing) c.writing = watch(c.fd, c.id, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
}

void Hub::Impl::flush(Conn &c) {
    while (!c.out.empty()) {
        const std::vector<uint8_t> &f = c.out.front().bytes;
        if (send(c.fd, f.data(), f.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) doom(c, "");
            return;
        }
        unqueue(c, f.size());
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
        if (p->second.service == id) {
            if (auto cl = conns.find(p->second.client); cl != conns.end()) --cl->second.pending;
        }
        p = p->second.client == id || p->second.service == id ? pending.erase(p) : std::next(p);
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    queued -= it->second.queued;
    if (auto n = conns_of_pid.find(it->second.pid); n != conns_of_pid.end() && --n->second == 0)
        conns_of_pid.erase(n);
    conns.erase(it);
}

}  // namespace mts_bus
