// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's insides, shared by the units that make it up: the peers and
// requests it holds (here), its socket (hub_socket.cpp), sending and
// closing (hub_send.cpp), monitors (hub_monitor.cpp), routing
// (hub_route.cpp), the loop (hub_loop.cpp) and the public calls (hub.cpp).
// One lock guards the routing state; the loop thread alone reads sockets,
// any thread may send (local replies, notifications).
#pragma once

#include <sys/epoll.h>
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
constexpr uint64_t kRetryId = UINT64_MAX;  // the timer that ends an accept back-off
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
    pid_t pid = 0;
    Comm comm{};
    bool monitor = false;
    uint32_t copies_dropped = 0;
    bool writing = false;  // EPOLLOUT armed
    std::deque<Queued> out;
    size_t queued = 0;
    uint32_t notes_lost = 0;   // notifications dropped for it, told in each deliver frame
    bool losing = false;       // dropping now: logged once until its queue empties
    bool refused_note = false; // a notification it may not send was logged
    std::map<uint32_t, uint32_t> options;
    std::set<Addr> addrs;
    size_t pending = 0;  // its requests not yet answered
};

struct Pending {
    uint64_t client;
    uint32_t token;
    uint32_t opcode;
    uint64_t service;  // 0: a local service
};

}  // namespace hub_parts

struct Hub::Impl {
    using Addr = hub_parts::Addr;
    using Comm = hub_parts::Comm;
    using Conn = hub_parts::Conn;
    using Out = hub_parts::Out;
    using Pending = hub_parts::Pending;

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
    std::unordered_map<pid_t, size_t> conns_of_pid;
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
    // Drops |c|'s queued notifications, oldest first, until |size| more
    // bytes fit; false when even that is not enough.
    bool drop_notifications(Conn &c, size_t size);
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
    // own bound and the hub's, and the last pending_reserve slots only for
    // clients with fewer than pending_in_reserve requests in flight, so a
    // greedy client leaves room for others.
    bool may_add_pending(const Conn &c) const;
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

    // ---- the loop (hub_loop.cpp) ------------------------------------------------

    // Whether one more connection of |pid| fits: below the limit, and the
    // last connections_reserve places only for processes that hold none.
    bool room_for(pid_t pid) const;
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
