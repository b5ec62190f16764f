// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's insides, shared by the units that make it up: the peers and
// requests it holds (here), its socket (hub_socket.cpp), sending and
// closing (hub_send.cpp), monitors (hub_monitor.cpp), routing
// (hub_route.cpp), the loop (hub_loop.cpp) and the public calls (hub.cpp).
// One lock guards the routing state; the loop thread alone reads sockets,
// any thread may send (local replies, notifications).  Who a peer is, and
// what its process may hold, is hub_peers.cpp's.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus_frame.h"
#include "hub.h"

namespace mts_bus {

namespace hub_parts {

using Addr = std::array<uint8_t, kAddrSize>;

constexpr uint64_t kListenId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kRetryId = UINT64_MAX;       // the timer that ends an accept back-off
constexpr uint64_t kExpiryId = UINT64_MAX - 1;  // the timer of the oldest request a peer serves
// Frames read from one peer before the loop looks at the others again: one,
// so that a lone request costs no read that finds nothing (epoll is
// level-triggered and comes back for the rest).
constexpr int kFramesPerTurn = 1;
// Copies waiting for one monitor; past it, copies for that monitor are
// dropped and counted, and no other peer waits.
constexpr size_t kMonitorQueueBytes = 1u << 20;
// Copies made in one step and not yet sent: past it, more are dropped.
constexpr size_t kCopiesBytes = 4u << 20;
// When the process runs out of descriptors, accepting pauses this long at
// first, doubling up to the longest.
constexpr int kBackoffFirstMs = 50;
constexpr int kBackoffLongestMs = 1000;
// Connections of ended processes are looked for at most this often, so
// that peers knocking at the limit cost the loop little.
constexpr int kReclaimEveryMs = 100;

inline Addr addr_of(const uint8_t *p) {
    Addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

using Comm = std::array<char, kCommSize>;

// The command name of |pid| (/proc/PID/comm), empty when it cannot be read.
Comm comm_of(pid_t pid);
// |what| and the text of errno.
std::string errno_text(const std::string &what);

// The socket's directory and file (hub_socket.cpp).
// The socket's directory |dir| of |path|, made when missing
// (walk_socket_dirs), must be ours and closed to others.
bool check_socket_dir(const std::string &path, const std::string &dir, std::string *error);
// Clears the way for a new socket at |path|: a socket nobody serves is
// removed; a served one, or anything that is not a socket, is refused.
bool clear_stale(const std::string &path, std::string *error);
// A listening socket bound at |path| (mode 0600), its inode in |*inode|;
// -1 with |*error| set.
int bind_socket(const std::string &path, ino_t *inode, std::string *error);

// A frame waiting for its peer's socket.  Notifications may be dropped to
// make room; everything else goes out in order or not at all.
struct Queued {
    std::vector<uint8_t> bytes;
    bool notification = false;
};

// What a queued frame of |bytes| costs in memory: its bytes as the
// allocator hands them out (16 bytes of its own, in steps of 16, at
// least 32) and its place in the queue.  The bounds count this, so a flood
// of small frames is held to them as a few large ones are.
constexpr size_t footprint(size_t bytes) {
    const size_t block = (bytes + 8 + 15) / 16 * 16;
    return (block < 32 ? 32 : block) + sizeof(Queued) + 16;
}

// What a frame is to the rules of post().
enum class Out {
    answer,        // greeting, acknowledgement, response, unreachable: kept, or its peer closed
    notification,  // the oldest of the peer's notifications give way to it
    request,       // to a service: refused when it does not fit
    copy,          // to a monitor: dropped when it does not fit
};

struct Conn {
    uint64_t id = 0;
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;  // the process that holds it: the sender of its latest frame
    Comm comm{};
    bool monitor = false;
    uint32_t copies_dropped = 0;
    bool writing = false;  // EPOLLOUT armed
    std::deque<Queued> out;
    size_t queued = 0;         // the footprint of |out|
    uint32_t notes_lost = 0;   // notifications dropped for it, told in each deliver frame
    bool losing = false;       // dropping now: logged once until its queue empties
    bool refused_note = false; // a notification it may not send was logged
    std::map<uint32_t, uint32_t> options;
    std::set<Addr> addrs;
    size_t pending = 0;  // its requests not yet answered
    bool slow = false;   // as a service, left a request unanswered past the bound: logged once
};

struct Pending {
    uint64_t client;
    uint32_t token;
    uint32_t opcode;
    uint64_t service;  // 0: a local service
    pid_t process;     // the client's process when it sent it
    uint64_t seq;      // its place among the requests that expire, 0: none
};

// What one process holds on the bus.
struct Process {
    size_t conns = 0;
    size_t pending = 0;
    bool refused = false;  // a request of it was refused: logged once until none is in flight
    bool over = false;     // its connections went past its share: logged once
};

// A request that a peer serves, and when it expires.
struct Expiring {
    uint32_t ref;
    int64_t due_ms;  // on the monotonic clock
};

}  // namespace hub_parts

struct Hub::Impl {
    using Addr = hub_parts::Addr;
    using Comm = hub_parts::Comm;
    using Conn = hub_parts::Conn;
    using Out = hub_parts::Out;
    using Pending = hub_parts::Pending;
    using Process = hub_parts::Process;

    std::string path;
    Log log;
    HubLimits limits;
    int listen_fd = -1, epoll_fd = -1, wake_fd = -1;
    ino_t inode = 0;
    std::thread loop;

    mutable std::mutex mu;
    std::unordered_map<uint64_t, Conn> conns;
    std::map<Addr, uint64_t> services;
    std::map<Addr, Handler> locals;
    std::vector<NotifySenders> notify_rules;  // the host's, restrict_notifications
    std::unordered_map<uint32_t, Pending> pending;
    std::vector<uint64_t> doomed;  // to close once the current step is done
    std::set<uint64_t> monitors;
    std::vector<std::vector<uint8_t>> copies;  // made, not yet sent (flush_copies)
    Comm own_comm = hub_parts::comm_of(getpid());
    bool owns_path = true;  // false for a socket handed in (systemd's)
    uint64_t next_conn = 2;
    uint32_t next_ref = 1;
    size_t queued = 0;        // all peers' queued bytes
    size_t copies_bytes = 0;  // in |copies|
    std::unordered_map<pid_t, Process> processes;  // each that holds a connection or a request
    std::map<uint64_t, hub_parts::Expiring> expiring;  // by Pending::seq, the oldest first
    uint64_t next_seq = 1;
    int expiry_fd = -1;          // timerfd, armed for the oldest of |expiring|
    int64_t last_reclaim_ms = -hub_parts::kReclaimEveryMs;  // make_room_for looked last
    bool refusing = false;  // at the connection limit: logged once until a peer is taken again
    int retry_fd = -1;      // timerfd of the accept back-off
    int backoff_ms = 0;     // the back-off now, 0: accepting
    Stats stats{};
    std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxFrame);

    // ---- the hub's life (hub_loop.cpp) ------------------------------------------

    void say(const std::string &line) const;  // to the host's log, if any
    void stop();                               // joins the loop thread
    ~Impl();
    bool watch(int fd, uint64_t id, uint32_t events, int op = EPOLL_CTL_ADD) const;

    // ---- sending (hub_send.cpp) -------------------------------------------------

    // Whether |size| more bytes fit |c|'s bound and the hub's ceiling.
    bool fits(const Conn &c, size_t size) const;
    // At the hub's ceiling, for an answer to |c|: the peer with the most
    // queued bytes loses its notifications, or is closed when it holds
    // none, greediest first, until |size| more fit; never |c| itself, nor
    // one that holds less than |c|.  Whether they fit then.
    bool evict_greediest(const Conn &c, size_t size);
    // Drops |c|'s queued notifications, oldest first, until |size| more
    // bytes fit; false when even that is not enough.
    bool drop_notifications(Conn &c, size_t size);
    void drop_all_notifications(Conn &c);
    void lose_notification(Conn &c);
    void unqueue(Conn &c, size_t size);
    // Sends or queues one frame of kind |what| to |c| (Out says what happens
    // when it does not fit); a peer whose socket failed, or whose answers
    // do not fit, is closed after this step.  False when the frame does not
    // go out.
    bool post(Conn &c, const Header &h, const void *payload, Out what = Out::answer);
    void flush(Conn &c);
    void doom(Conn &c, const std::string &why);
    void reap();
    void drop_conn(uint64_t id);

    // ---- monitors (hub_monitor.cpp) ---------------------------------------------

    // One side of a copy: connection |id|, 0 for the hub's own process.
    void side(uint64_t id, uint32_t *conn, uint32_t *pid, char *comm) const;
    // Makes a copy of |body| (a frame, or a note's text) from |from| to |to|
    // for every monitor; it goes out with flush_copies, once the step that
    // routed the frame is done.
    void copy_out(uint64_t from, uint64_t to, uint32_t what, const Header *h, const void *body, size_t len);
    // Sends the copies made so far.  A monitor whose copies wait past its
    // bound loses the copy, counted; it is never closed for it.
    void flush_copies();
    void copy_frame(uint64_t from, uint64_t to, const Header &h, const void *payload);
    void become_monitor(Conn &c, const Frame &f);

    // ---- routing (hub_route.cpp) ------------------------------------------------

    void ack(Conn &c, uint32_t seq, uint32_t value) { post(c, header(Kind::ack, 0, seq, value), nullptr); }
    void unreachable(Conn &c, uint32_t token, int err);
    uint32_t new_ref();
    // A request from client |c|; |*local| is set when a local service must
    // be called once the lock is released.
    void route(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler);
    // Whether client |c| may have one more request in flight: within its
    // connection's and its process's share and the hub's table, and the
    // last pending_reserve slots only for processes with fewer than
    // pending_in_reserve requests in flight, so a greedy process leaves
    // room for others.  A refusal is logged once an episode.
    bool may_add_pending(const Conn &c);
    // The answer to request |ref| from |service| (0: local).
    void answer(uint64_t service, uint32_t ref, const void *payload, size_t len, bool has_payload);
    // Request |ref| of |service| (0: local) ends in errno |err| for its client.
    void fail(uint64_t service, uint32_t ref, int err);
    // Takes request |ref| of |service| off the books into |*req|: its
    // client's connection, or null (counted as dropped) when the request is
    // not that service's or its client has gone.
    Conn *settle(uint64_t service, uint32_t ref, Pending *req);
    // A notification from |from| (0: the hub's process).
    size_t broadcast(uint64_t from, uint32_t opcode, const void *payload, size_t len);
    void set_option(Conn &c, const Frame &f);
    void attach(Conn &c, const Frame &f);
    void detach(Conn &c, const Frame &f);
    // The host's rule for |opcode|, or null when any service may send it.
    const NotifySenders *rule_for(uint32_t opcode) const;
    // Only a service notifies, and a notification that the host reserved
    // comes only from the peer that serves its rule's address.
    bool may_notify(const Conn &c, uint32_t opcode) const;
    void refuse_notification(Conn &c, uint32_t opcode);
    // One frame from peer |c|.  False for a kind that no peer may send.
    bool handle(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler);

    // ---- peers and their processes (hub_peers.cpp) ----------------------------

    // Whether one more connection of |pid| fits: below the limit, and the
    // last connections_reserve places only for processes that hold none.
    bool room_for(pid_t pid) const;
    // The share of connections of one process: all but the reserve.
    size_t connection_share() const;
    // Room for a newcomer |pid| that room_for() refused: closes the
    // connections of processes that have ended (another process holds
    // their sockets) and those past their process's share.  Whether there
    // is room now.
    bool make_room_for(pid_t pid);
    // Counts connection |c| for process |pid|.
    void hold(Conn &c, pid_t pid);
    void let_go(const Conn &c);
    // Frame by frame: the process that sent it holds |c| from now on, and
    // its user is the connection's (one the hub does not serve closes it).
    void held_by(Conn &c, const ucred &sender);
    // Books request |ref| of client |c| (to |service|, 0: local).
    void add_pending(Conn &c, uint32_t ref, const Pending &p);
    // Takes request |it| off the books, and off its client's and its
    // process's counts.
    void erase_pending(std::unordered_map<uint32_t, Pending>::iterator it);
    void refuse_pending(const Conn &c, Process &p, const char *why);
    // Fails every request whose peer service left it unanswered past
    // pending_expiry_ms with ETIMEDOUT, and sets the timer for the next.
    void expire_pending();
    void arm_expiry();

    // ---- the loop (hub_loop.cpp) ------------------------------------------------

    // Refuses a new connection with |err| in its greeting, so that the peer
    // can say why, and closes it.
    static void refuse(int fd, int err);
    void accept_peers();
    // accept() failed with |err|.  Out of descriptors or memory, the loop
    // would wake at once for the same waiting peer: it stops listening for
    // a while instead, doubling the pause, one log line a step.
    void accept_failed(int err);
    // The back-off's pause is over: listen again (the back-off itself ends
    // with the next peer taken).
    void retry_accept();
    void end_backoff();
    // Reads up to kFramesPerTurn frames of connection |id|.
    void read_peer(std::unique_lock<std::mutex> &lock, uint64_t id);
    void on_event(std::unique_lock<std::mutex> &lock, const epoll_event &ev);
    void run();
};

}  // namespace mts_bus
