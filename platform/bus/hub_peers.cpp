// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Who a peer is, and what its process may hold.
//
// SO_PEERCRED names the process that connected a socket, which need not be
// the one that uses it: a child may connect a socket that its parent made
// and end at once.  So every frame is read with its sender's credentials
// (SO_PASSCRED: the kernel's, which no process forges), and a connection
// counts for the process that sent its latest frame.  Shares and reserves
// of connections and of requests in flight are kept per process: a greedy
// process gains nothing by the sockets its children connect.
#include "hub_impl.h"

#include <signal.h>
#include <sys/timerfd.h>
#include <time.h>

#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

namespace {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool has_ended(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// ---- connections ---------------------------------------------------------------

size_t Hub::Impl::connection_share() const {
    return limits.connections > limits.connections_reserve ? limits.connections - limits.connections_reserve : 0;
}

bool Hub::Impl::room_for(pid_t pid) const {
    if (conns.size() >= limits.connections) return false;
    const auto p = processes.find(pid);
    return conns.size() < connection_share() || p == processes.end() || p->second.conns == 0;
}

bool Hub::Impl::make_room_for(pid_t pid) {
    const int64_t now = monotonic_ms();
    if (now - last_reclaim_ms < kReclaimEveryMs) return false;
    last_reclaim_ms = now;
    std::unordered_map<pid_t, size_t> excess;  // of each process past its share
    for (const auto &[owner, p] : processes)
        if (p.conns > connection_share()) excess[owner] = p.conns - connection_share();
    size_t closed = 0;
    for (auto &[id, c] : conns) {
        const auto over = excess.find(c.pid);
        const bool past_share = over != excess.end() && over->second > 0;
        if (!past_share && !has_ended(c.pid)) continue;
        if (past_share) --over->second;
        doom(c, "");
        ++closed;
    }
    if (closed == 0) return false;
    stats.evicted += closed;
    say("connection limit reached: closed " + std::to_string(closed) +
        " connection(s) of ended processes or past their process's share, for pid " + std::to_string(pid));
    reap();
    return room_for(pid);
}

void Hub::Impl::hold(Conn &c, pid_t pid) {
    c.pid = pid;
    ++processes[pid].conns;
}

void Hub::Impl::let_go(const Conn &c) {
    const auto p = processes.find(c.pid);
    if (p == processes.end()) return;
    if (p->second.conns > 0) --p->second.conns;
    if (p->second.conns == 0 && p->second.pending == 0) processes.erase(p);
}

void Hub::Impl::held_by(Conn &c, const ucred &cred) {
    const pid_t sender = cred.pid;
    if (sender <= 0) return;
    if (cred.uid != c.uid) {  // a socket handed to a process of another user
        if (cred.uid != geteuid() && cred.uid != 0) {
            ++stats.refused;
            say("closed connection " + std::to_string(c.id) + ": a process of another user (uid " +
                std::to_string(cred.uid) + ", pid " + std::to_string(sender) + ") sends on it");
            return doom(c, "");
        }
        c.uid = cred.uid;
    }
    if (sender == c.pid) return;
    let_go(c);
    hold(c, sender);
    c.comm = comm_of(sender);
    Process &p = processes[sender];
    if (p.conns <= connection_share()) return;
    // More than a process may connect itself: sockets that others connected for it.
    if (!p.over)
        say("pid " + std::to_string(sender) + " (" + c.comm.data() + ") uses more connections than its share (" +
            std::to_string(connection_share()) +
            "), through sockets that other processes connected: the excess is closed");
    p.over = true;
    ++stats.evicted;
    doom(c, "");
}

// ---- requests in flight ----------------------------------------------------------

bool Hub::Impl::may_add_pending(const Conn &c) {
    Process &p = processes[c.pid];
    const size_t open = limits.pending > limits.pending_reserve ? limits.pending - limits.pending_reserve : 0;
    const bool table_full =
        pending.size() >= limits.pending || (pending.size() >= open && p.pending >= limits.pending_in_reserve);
    const char *why = c.pending >= limits.pending_per_client ? "its connection's share"
                      : p.pending >= limits.pending_per_process ? "its process's share"
                      : table_full ? "the bus's table (the rest is kept for processes with few in flight)"
                                   : nullptr;
    if (why == nullptr) {
        if (p.pending == 0) p.refused = false;
        return true;
    }
    ++stats.pending_refused;
    refuse_pending(c, p, why);
    return false;
}

void Hub::Impl::refuse_pending(const Conn &c, Process &p, const char *why) {
    if (p.refused) return;  // one line an episode
    p.refused = true;
    say("requests in flight: refused one of pid " + std::to_string(c.pid) + " (" + c.comm.data() + ", " +
        std::to_string(p.pending) + " in flight, " + std::to_string(pending.size()) + " on the bus): " + why +
        " is full; further refusals of it unlogged until it has none in flight");
}

void Hub::Impl::add_pending(Conn &c, uint32_t ref, const Pending &p) {
    Pending &booked = pending[ref] = p;
    booked.process = c.pid;
    ++c.pending;
    ++processes[c.pid].pending;
    if (p.service == 0) return;  // the hub's own services answer as their host says
    booked.seq = next_seq++;
    const bool first = expiring.empty();
    expiring[booked.seq] = Expiring{ref, monotonic_ms() + static_cast<int64_t>(limits.pending_expiry_ms)};
    if (first) arm_expiry();
}

void Hub::Impl::erase_pending(std::unordered_map<uint32_t, Pending>::iterator it) {
    const Pending &p = it->second;
    if (auto cl = conns.find(p.client); cl != conns.end() && cl->second.pending > 0) --cl->second.pending;
    if (auto proc = processes.find(p.process); proc != processes.end()) {
        if (proc->second.pending > 0) --proc->second.pending;
        if (proc->second.pending == 0) proc->second.refused = false;  // the episode is over
        if (proc->second.conns == 0 && proc->second.pending == 0) processes.erase(proc);
    }
    if (p.seq != 0) expiring.erase(p.seq);
    pending.erase(it);
}

void Hub::Impl::arm_expiry() {
    itimerspec in{};
    if (!expiring.empty()) {
        const int64_t left = std::max<int64_t>(1, expiring.begin()->second.due_ms - monotonic_ms());
        in.it_value = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    }
    (void)timerfd_settime(expiry_fd, 0, &in, nullptr);  // all zero: disarmed
}

void Hub::Impl::expire_pending() {
    uint64_t expirations;
    (void)!read(expiry_fd, &expirations, sizeof expirations);
    const int64_t now = monotonic_ms();
    while (!expiring.empty() && expiring.begin()->second.due_ms <= now) {
        const uint32_t ref = expiring.begin()->second.ref;
        const auto p = pending.find(ref);
        if (p == pending.end()) {  // settled without its entry: cannot happen, but never loop on it
            expiring.erase(expiring.begin());
            continue;
        }
        const uint64_t service = p->second.service;
        if (auto svc = conns.find(service); svc != conns.end() && !svc->second.slow) {
            svc->second.slow = true;
            say("connection " + std::to_string(service) + " (pid " + std::to_string(svc->second.pid) + ", " +
                svc->second.comm.data() + ") left a request unanswered for " +
                std::to_string(limits.pending_expiry_ms) +
                " ms: it failed with ETIMEDOUT; further ones of it are failed unlogged");
        }
        ++stats.expired;
        fail(service, ref, ETIMEDOUT);
    }
    arm_expiry();
}

}  // namespace mts_bus
