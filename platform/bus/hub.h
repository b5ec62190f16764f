// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging bus hub: one thread and one epoll loop own every socket and
// route frames between the processes on the bus (bus_frame.h).
//
// - Each accepted peer's credentials (SO_PEERCRED) are checked first: only
//   our own user and root are served; anyone else is closed at once.
// - A client gets only the responses to its own requests and the
//   notifications it registered for.  Only the connection that attached an
//   address receives the requests sent there, may answer them (each answer
//   must name a request id that it received) and may send notifications.
// - Everything a peer can make the hub hold is bounded (HubLimits); a
//   malformed frame, an oversized one, or a client that lets more than its
//   bound of answers wait closes that one connection and nothing else.
// - A subscriber that reads too slowly keeps its connection: when its queue
//   is full, its oldest notifications are dropped (never a response),
//   counted, and the count rides in the value of every deliver frame to it.
//   A request that its service's queue cannot take fails with EAGAIN.
// - A notification that the host reserved (restrict_notifications) is
//   forwarded only from the peer that serves its address; others are
//   refused, logged once a connection.
// - A peer is the process that holds its socket, not the one that
//   connected it: every frame carries its sender's pid (SCM_CREDENTIALS),
//   and the connection counts for that process from its first frame on.
//   So a socket that a child connected and handed to its parent earns the
//   parent no extra share, and one handed to a process of a user the hub
//   does not serve is closed (hub_peers.cpp).
// - New peers get a reserve: the last connections and pending slots go only
//   to processes that hold few.  A connection whose process has ended, and
//   one past its process's share, is closed when a newcomer needs its
//   place.  A peer refused for the limit is greeted with EUSERS
//   ("connection limit reached"), one of another user with EACCES, before
//   it is closed; out of descriptors, the hub pauses accepting (50 ms
//   doubling to 1 s) instead of spinning.
// - Requests in flight are shared per process, and a request that a peer's
//   service leaves unanswered for pending_expiry_ms fails to its client
//   with ETIMEDOUT and frees its slot.  A refused process is logged once
//   until it has nothing in flight.
// - Queued frames are counted at what they cost in memory, bookkeeping
//   included.  At the total ceiling the peer with the most queued bytes is
//   the one closed, never one that holds less.
// - Local services answer in the hub's own process, without a socket.
// - A peer of our own user (not root, unless we are root) may become a monitor: it then gets a
//   copy of every frame the hub routes, after the frame itself went out.
//   A monitor that falls behind loses copies, counted; nobody else waits.
//
// The socket lives in a directory of mode 0700 (made when missing; an
// existing one open to others is refused; no directory on the way that
// others could have planted is followed through a link: bus_dirs.h) and
// has mode 0600.  A socket file
// that nobody serves is replaced; one that a hub answers on is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mts_bus {

// What a peer can make the hub hold.  The hub's memory stays below
// queued_total (frames counted with their bookkeeping, about 80 bytes a
// frame: what they really cost), plus 4 MiB of monitor copies in flight,
// plus about 150 bytes a pending request and 1 KiB a connection (about
// 11 MiB at these limits): under 150 MiB whatever the peers do.
struct HubLimits {
    size_t connections = 1024;            // peers at once
    size_t connections_reserve = 16;      // of them, only for processes that hold none
    size_t queued_bytes = 4u << 20;       // waiting to be sent, per peer
    size_t queued_total = 128u << 20;     // waiting to be sent, all peers together
    size_t pending = 65536;               // requests sent on and not yet answered
    size_t pending_per_client = 1024;     // of them, on one connection
    size_t pending_per_process = 4096;    // of them, of one process
    size_t pending_reserve = 4096;        // of |pending|, only for processes with
    size_t pending_in_reserve = 8;        //   fewer than this many in flight
    unsigned pending_expiry_ms = 60000;   // a peer's service answers within it, or the request fails
    size_t addresses_per_peer = 64;
    size_t options_per_peer = 64;
};

// Notifications that only the peer serving one address may send, as the
// hub's host rules: another peer's are refused, counted, and logged once a
// connection with a line that says who may send them.
struct NotifySenders {
    uint8_t addr[8];
    std::vector<uint32_t> opcodes;
    std::string sender;  // who may send them, for the log: "the ... peer"
};

// A request for a local service.  |payload| is valid only during the call.
struct LocalRequest {
    uint32_t ref;  // names the request to Hub::reply
    uint32_t opcode;
    const uint8_t *payload;
    size_t len;
    uid_t uid = 0;  // the sending peer's credentials: the process that
    pid_t pid = 0;  //   sent the request, whoever connected the socket
    char comm[16] = {};  // the command name of the process that connected, as the hub read it then
};

class Hub {
public:
    // Called on the hub's thread, without the hub's lock: it may reply at
    // once or hand |ref| to another thread that replies later.
    using Handler = std::function<void(const LocalRequest &)>;
    using Log = std::function<void(const std::string &)>;

    // Binds the socket at |path|; null with |*error| set when it cannot.
    static std::unique_ptr<Hub> open(const std::string &path, std::string *error, Log log = {},
                                     HubLimits limits = {});
    // Serves on |fd|, a listening socket handed in (socket activation),
    // which it takes; the socket file stays where its maker put it.
    static std::unique_ptr<Hub> adopt(int fd, std::string *error, Log log = {}, HubLimits limits = {});
    // Stops the loop, closes every connection and removes the socket.
    ~Hub();
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    // Serves |addr| in this process.  False when the address is taken or
    // the loop runs already.
    bool attach_local(const uint8_t addr[8], Handler handler);
    // Reserves |rule.opcodes| to the peer that serves |rule.addr|; any
    // other service may send every opcode that no rule names.
    void restrict_notifications(NotifySenders rule);
    // Starts the loop thread (again after stop()).
    void start();
    // Stops the loop thread: nothing more is read or accepted, but replies
    // and notifications still go out until the hub is destroyed.
    void stop();
    // Answers local request |ref|, from any thread; a request whose client
    // has gone is dropped.
    void reply(uint32_t ref, const void *payload, size_t len, bool has_payload);
    // Answers local request |ref| with errno |err| in place of a reply: the
    // client's wait for it fails at once with that errno.  From any thread.
    void fail(uint32_t ref, int err);
    // Forgets local request |ref| unanswered: its client gets nothing and
    // times out (an injected fault).
    void discard(uint32_t ref);
    // Shows |text| to every monitor, as said about local request |ref|
    // (to its client), from any thread.
    void note(uint32_t ref, const std::string &text);
    // Sends a notification to every endpoint registered for |opcode|, from
    // any thread.  Returns the number reached.
    size_t notify(uint32_t opcode, const void *payload, size_t len);

    struct Stats {
        size_t connections;
        size_t pending;
        uint64_t refused;    // peers of another user
        uint64_t malformed;  // connections closed for a bad frame or an overflow
        uint64_t dropped;    // answers without a request, late answers
        uint64_t copies_dropped;  // copies a slow monitor lost
        uint64_t refused_limit;   // peers refused at the connection limit
        uint64_t notifications_lost;     // dropped for subscribers that read too slowly
        uint64_t notifications_refused;  // sent by a peer that may not send them
        uint64_t accept_backoffs;        // accept() failures that paused accepting
        uint64_t pending_refused;        // requests refused for the share of their process or the table
        uint64_t expired;                // requests that their service left unanswered too long
        uint64_t evicted;                // connections closed to give room: the greediest at the
                                         // ceiling, those of ended processes, those past a share
        size_t queued;       // bytes waiting for peers now, with their bookkeeping
        size_t queued_peak;  // the most that ever waited
    };
    Stats stats() const;
    const std::string &path() const;

private:
    Hub() = default;
    static std::unique_ptr<Hub> with_socket(int fd, const std::string &path, std::string *error, Log log,
                                            HubLimits limits);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mts_bus
