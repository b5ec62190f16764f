// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's monitors: a copy of every frame routed, for peers that asked.
#include "hub_impl.h"

#include <time.h>

#include <sys/socket.h>

#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

namespace {

// Gives monitors their copies in two stages: copy_frame() and copy_out() build one stamped payload
// per frame in copies, and flush_copies() later posts it to each monitor. Both stages are bounded
// in bytes, and what does not fit is counted as dropped instead of delaying the routing. Each id
// in monitors needs its entry in conns, as at() throws otherwise.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// Id 0 stands for the hub itself. A connection that is already gone is reported the same way, with
// the hub's pid and name.
void Hub::Impl::side(uint64_t id, uint32_t *conn, uint32_t *pid, char *comm) const {
    const auto it = conns.find(id);
    const bool own = id == 0 || it == conns.end();
    *conn = static_cast<uint32_t>(own ? 0 : id);
    *pid = static_cast<uint32_t>(own ? getpid() : it->second.pid);
    std::memcpy(comm, own ? own_comm.data() : it->second.comm.data(), kCommSize);
}

void Hub::Impl::copy_out(uint64_t from, uint64_t to, uint32_t what, const Header *h, const void *body, size_t len) {
    CopyHead ch;
    ch.time_ns = now_ns();
    ch.what = what;
    side(from, &ch.from_conn, &ch.from_pid, ch.from_comm);
    side(to, &ch.to_conn, &ch.to_pid, ch.to_comm);
    const size_t room = kMaxCopyFrame - kCopyHeadSize - (h ? kHeaderSize : 0);
    // Only the copy is shortened; the flag tells the monitor so, and the copied header below gets
    // the shortened length to match the bytes that follow it.
    if (len > room) ch.flags |= kCopyCut, len = room;
    const size_t size = kCopyHeadSize + (h ? kHeaderSize : 0) + len;
    if (copies_bytes + size > kCopiesBytes) {  // a broadcast to many: the monitors lose the rest
        for (uint64_t id : monitors) ++conns.at(id).copies_dropped, ++stats.copies_dropped;
        return;
    }
    copies_bytes += size;
    std::vector<uint8_t> payload(size);
    write_copy_head(ch, payload.data());
    if (h != nullptr) {
        Header cut = *h;
        cut.payload_len = static_cast<uint32_t>(len);
        write_header(cut, payload.data() + kCopyHeadSize);
    }
    // The body fills the tail, right after the copy head and the optional header. It may be null
    // when len is 0.
    if (len != 0) std::memcpy(payload.data() + payload.size() - len, body, len);
    copies.push_back(std::move(payload));
}

void Hub::Impl::flush_copies() {
    for (const std::vector<uint8_t> &payload : copies) {
        Header out = header(Kind::copy, 0, 0);
        out.flags = kFlagPayload;
        out.payload_len = static_cast<uint32_t>(payload.size());
        for (uint64_t id : monitors) {
            Conn &m = conns.at(id);
            // Carries the losses so far: after two dropped copies, the next one that gets through
            // says 2.
            out.value = m.copies_dropped;
            // A monitor whose queue would pass its limit is not posted to at all; a failed post
            // counts as a loss too.
            if (m.queued + kHeaderSize + payload.size() > kMonitorQueueBytes ||
                !post(m, out, payload.data(), Out::copy))
                ++m.copies_dropped, ++stats.copies_dropped;
        }
    }
    copies.clear();
    copies_bytes = 0;
}

void Hub::Impl::copy_frame(uint64_t from, uint64_t to, const Header &h, const void *payload) {
    // Without monitors, routing pays nothing for copies.
    if (!monitors.empty()) copy_out(from, to, kCopyFrame, &h, payload, h.payload_len);
}

void Hub::Impl::become_monitor(Conn &c, const Frame &f) {
    if (c.uid != geteuid()) return ack(c, f.h.token, EACCES);  // root too, unless the hub is root's
    c.monitor = true;
    // Asking again leaves a single entry, so no monitor gets a frame twice.
    monitors.insert(c.id);
    ack(c, f.h.token, 0);
}

}  // namespace mts_bus
