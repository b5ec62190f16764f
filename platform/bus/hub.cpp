// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's loop: accept and check peers, read and route frames, keep each
// peer's bounds.  One lock guards the routing state; the loop thread alone
// reads sockets, any thread may send (local replies, notifications).
#include "hub.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bus_frame.h"

namespace mts_bus {

namespace {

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

Addr addr_of(const uint8_t *p) {
    Addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// Makes the missing directories of |dir| with mode 0700; refuses an
// existing one that is not ours or that others may enter.
bool private_dir(const std::string &dir, std::string *error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        const size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos && slash > 0 && !private_dir(dir.substr(0, slash), error)) return false;
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return *error = errno_text(dir), false;
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return *error = dir + " is not a directory", false;
    return true;
}

bool check_socket_dir(const std::string &dir, std::string *error) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return *error = errno_text(dir), false;
    if (st.st_uid != geteuid()) return *error = dir + " belongs to another user", false;
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return *error = dir + " is open to other users (mode " + mode + "); the bus needs 0700", false;
    }
    return true;
}

// Clears the way for a new socket at |path|: a socket nobody serves is
// removed; a served one, or anything that is not a socket, is refused.
bool clear_stale(const std::string &path, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? true : (*error = errno_text(path), false);
    if (!S_ISSOCK(st.st_mode)) return *error = path + " exists and is not a socket", false;
    const int fd = connect_bus(path.c_str());
    if (fd >= 0 || errno == ETIMEDOUT) {  // a full backlog: served, and busy
        if (fd >= 0) close(fd);
        return *error = "another bus is serving " + path, false;
    }
    if (unlink(path.c_str()) != 0) return *error = errno_text(path), false;
    return true;
}

int bind_socket(const std::string &path, ino_t *inode, std::string *error) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return *error = "bad socket path: " + path, -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return *error = errno_text("socket"), -1;
    const mode_t old = umask(0177);  // never visible with wider permissions
    const int rc = bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    umask(old);
    struct stat st;
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 128) != 0 || stat(path.c_str(), &st) != 0) {
        *error = errno_text(path);
        close(fd);
        return -1;
    }
    *inode = st.st_ino;
    return fd;
}

using Comm = std::array<char, kCommSize>;

// The command name of |pid| (/proc/PID/comm), empty when it cannot be read.
Comm comm_of(pid_t pid) {
    Comm c{};
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    std::memcpy(c.data(), name.data(), std::min(name.size(), c.size() - 1));
    return c;
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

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

}  // namespace

struct Hub::Impl {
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
    Comm own_comm = comm_of(getpid());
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

    void say(const std::string &line) const {
        if (log) log(line);
    }

    void stop() {
        if (!loop.joinable()) return;
        const uint64_t one = 1;
        (void)!write(wake_fd, &one, sizeof one);
        loop.join();
    }

    ~Impl() {
        stop();
        for (auto &[id, c] : conns) close(c.fd);
        for (int fd : {listen_fd, epoll_fd, wake_fd, retry_fd})
            if (fd >= 0) close(fd);
        struct stat st;
        if (owns_path && listen_fd >= 0 && stat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
    }

    bool watch(int fd, uint64_t id, uint32_t events, int op = EPOLL_CTL_ADD) const {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = id;
        return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
    }

    // ---- sending ---------------------------------------------------------

    // Whether |size| more bytes fit |c|'s bound and the hub's ceiling.
    bool fits(const Conn &c, size_t size) const {
        return c.queued + size <= limits.queued_bytes && queued + size <= limits.queued_total;
    }

    // Drops |c|'s queued notifications, oldest first, until |size| more
    // bytes fit; false when even that is not enough.
    bool drop_notifications(Conn &c, size_t size) {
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

    void lose_notification(Conn &c) {
        if (c.notes_lost != UINT32_MAX) ++c.notes_lost;
        ++stats.notifications_lost;
        if (c.losing) return;
        c.losing = true;
        say("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) + ", " + c.comm.data() +
            ") reads its notifications too slowly: the oldest are dropped, " + std::to_string(c.notes_lost) +
            " lost so far");
    }

    void unqueue(Conn &c, size_t size) {
        c.queued -= size;
        queued -= size;
    }

    // Sends or queues one frame of kind |what| to |c| (Out says what happens
    // when it does not fit); a peer whose socket failed, or whose answers
    // do not fit, is closed after this step.  False when the frame does not
    // go out.
    bool post(Conn &c, const Header &h, const void *payload, Out what = Out::answer) {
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

    void flush(Conn &c) {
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

    void doom(Conn &c, const std::string &why) {
        if (!why.empty()) {
            ++stats.malformed;
            say("closed connection " + std::to_string(c.id) + ": " + why);
        }
        doomed.push_back(c.id);
    }

    void reap() {
        for (uint64_t id : doomed) drop_conn(id);
        doomed.clear();
    }

    void drop_conn(uint64_t id) {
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

    // ---- monitors --------------------------------------------------------

    // One side of a copy: connection |id|, 0 for the hub's own process.
    void side(uint64_t id, uint32_t *conn, uint32_t *pid, char *comm) const {
        const auto it = conns.find(id);
        const bool own = id == 0 || it == conns.end();
        *conn = static_cast<uint32_t>(own ? 0 : id);
        *pid = static_cast<uint32_t>(own ? getpid() : it->second.pid);
        std::memcpy(comm, own ? own_comm.data() : it->second.comm.data(), kCommSize);
    }

    // Makes a copy of |body| (a frame, or a note's text) from |from| to |to|
    // for every monitor; it goes out with flush_copies, once the step that
    // routed the frame is done.
    void copy_out(uint64_t from, uint64_t to, uint32_t what, const Header *h, const void *body, size_t len) {
        CopyHead ch;
        ch.time_ns = now_ns();
        ch.what = what;
        side(from, &ch.from_conn, &ch.from_pid, ch.from_comm);
        side(to, &ch.to_conn, &ch.to_pid, ch.to_comm);
        const size_t room = kMaxPayload - kCopyHeadSize - (h ? kHeaderSize : 0);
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
        if (len != 0) std::memcpy(payload.data() + payload.size() - len, body, len);
        copies.push_back(std::move(payload));
    }

    // Sends the copies made so far.  A monitor whose copies wait past its
    // bound loses the copy, counted; it is never closed for it.
    void flush_copies() {
        for (const std::vector<uint8_t> &payload : copies) {
            Header out = header(Kind::copy, 0, 0);
            out.flags = kFlagPayload;
            out.payload_len = static_cast<uint32_t>(payload.size());
            for (uint64_t id : monitors) {
                Conn &m = conns.at(id);
                out.value = m.copies_dropped;
                if (m.queued + kHeaderSize + payload.size() > kMonitorQueueBytes ||
                    !post(m, out, payload.data(), Out::copy))
                    ++m.copies_dropped, ++stats.copies_dropped;
            }
        }
        copies.clear();
        copies_bytes = 0;
    }

    void copy_frame(uint64_t from, uint64_t to, const Header &h, const void *payload) {
        if (!monitors.empty()) copy_out(from, to, kCopyFrame, &h, payload, h.payload_len);
    }

    void become_monitor(Conn &c, const Frame &f) {
        if (c.uid != geteuid()) return ack(c, f.h.token, EACCES);  // root too, unless the hub is root's
        c.monitor = true;
        monitors.insert(c.id);
        ack(c, f.h.token, 0);
    }

    // ---- routing ---------------------------------------------------------

    void ack(Conn &c, uint32_t seq, uint32_t value) { post(c, header(Kind::ack, 0, seq, value), nullptr); }

    void unreachable(Conn &c, uint32_t token, int err) {
        const Header h = header(Kind::unreachable, 0, token, static_cast<uint32_t>(err));
        post(c, h, nullptr);
        copy_frame(0, c.id, h, nullptr);
    }

    uint32_t new_ref() {
        do {
            ++next_ref;
        } while (next_ref == 0 || pending.count(next_ref) != 0);
        return next_ref;
    }

    // A request from client |c|; |*local| is set when a local service must
    // be called once the lock is released.
    void route(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler) {
        const Addr dest = addr_of(f.h.addr);
        const auto svc = services.find(dest);
        const auto loc = locals.find(dest);
        if (svc == services.end() && loc == locals.end()) return unreachable(c, f.h.token, EHOSTUNREACH);
        if (!may_add_pending(c)) return unreachable(c, f.h.token, EAGAIN);
        const uint32_t ref = new_ref();
        const uint64_t service = svc != services.end() ? svc->second : 0;
        pending[ref] = Pending{c.id, f.h.token, f.h.opcode, service};
        ++c.pending;
        if (service == 0) {
            copy_frame(c.id, 0, f.h, f.payload);
            *local = LocalRequest{ref, f.h.opcode, f.payload, f.h.payload_len, c.uid, c.pid};
            *handler = &loc->second;  // locals change only before the loop starts
            return;
        }
        Header h = header(Kind::request, f.h.opcode, ref);
        std::memcpy(h.addr, f.h.addr, kAddrSize);
        h.flags = f.h.flags & kFlagPayload;
        h.payload_len = f.h.payload_len;
        if (!post(conns.at(service), h, f.payload, Out::request)) {  // the service is behind: busy
            pending.erase(ref);
            --c.pending;
            return unreachable(c, f.h.token, EAGAIN);
        }
        copy_frame(c.id, service, f.h, f.payload);
    }

    // Whether client |c| may have one more request in flight: within its
    // own bound and the hub's, and the last pending_reserve slots only for
    // clients with fewer than pending_in_reserve requests in flight, so a
    // greedy client leaves room for others.
    bool may_add_pending(const Conn &c) const {
        if (c.pending >= limits.pending_per_client || pending.size() >= limits.pending) return false;
        const size_t open = limits.pending > limits.pending_reserve ? limits.pending - limits.pending_reserve : 0;
        return pending.size() < open || c.pending < limits.pending_in_reserve;
    }

    // The answer to request |ref| from |service| (0: local).
    void answer(uint64_t service, uint32_t ref, const void *payload, size_t len, bool has_payload) {
        Pending req{};
        Conn *client = settle(service, ref, &req);
        if (client == nullptr) return;
        if (len > kMaxPayload) return unreachable(*client, req.token, EMSGSIZE);
        Header h = header(Kind::deliver, req.opcode, req.token, client->notes_lost);
        h.flags = kFlagResponse | (has_payload ? kFlagPayload : 0);
        h.payload_len = has_payload ? static_cast<uint32_t>(len) : 0;
        post(*client, h, payload);
        copy_frame(service, req.client, h, payload);
    }

    // Request |ref| of |service| (0: local) ends in errno |err| for its client.
    void fail(uint64_t service, uint32_t ref, int err) {
        Pending req{};
        Conn *client = settle(service, ref, &req);
        if (client != nullptr) unreachable(*client, req.token, err);
    }

    // Takes request |ref| of |service| off the books into |*req|: its
    // client's connection, or null (counted as dropped) when the request is
    // not that service's or its client has gone.
    Conn *settle(uint64_t service, uint32_t ref, Pending *req) {
        const auto p = pending.find(ref);
        if (p == pending.end() || p->second.service != service) return ++stats.dropped, nullptr;
        *req = p->second;
        pending.erase(p);
        const auto cl = conns.find(req->client);
        if (cl == conns.end()) return ++stats.dropped, nullptr;
        --cl->second.pending;
        return &cl->second;
    }

    // A notification from |from| (0: the hub's process).
    size_t broadcast(uint64_t from, uint32_t opcode, const void *payload, size_t len) {
        if (len > kMaxPayload) return 0;
        Header h = header(Kind::deliver, opcode, 0);
        h.flags = kFlagPayload;
        h.payload_len = static_cast<uint32_t>(len);
        size_t reached = 0;
        for (auto &[id, c] : conns) {
            const auto opt = c.options.find(opcode);
            if (opt == c.options.end() || opt->second == 0) continue;
            h.value = c.notes_lost;
            if (post(c, h, payload, Out::notification)) ++reached;
            copy_frame(from, id, h, payload);
        }
        return reached;
    }

    void set_option(Conn &c, const Frame &f) {
        if (f.h.value == 0) {
            c.options.erase(f.h.opcode);
        } else if (c.options.count(f.h.opcode) == 0 && c.options.size() >= limits.options_per_peer) {
            return ack(c, f.h.token, ENOSPC);
        } else {
            c.options[f.h.opcode] = f.h.value;
        }
        ack(c, f.h.token, 0);
    }

    void attach(Conn &c, const Frame &f) {
        const Addr a = addr_of(f.h.addr);
        if (services.count(a) != 0 || locals.count(a) != 0) return ack(c, f.h.token, EADDRINUSE);
        if (c.addrs.size() >= limits.addresses_per_peer) return ack(c, f.h.token, ENOSPC);
        services[a] = c.id;
        c.addrs.insert(a);
        ack(c, f.h.token, 0);
    }

    void detach(Conn &c, const Frame &f) {
        const Addr a = addr_of(f.h.addr);
        if (c.addrs.erase(a) == 0) return ack(c, f.h.token, ENOENT);
        services.erase(a);
        ack(c, f.h.token, 0);
    }

    // The host's rule for |opcode|, or null when any service may send it.
    const NotifySenders *rule_for(uint32_t opcode) const {
        for (const NotifySenders &r : notify_rules)
            for (uint32_t o : r.opcodes)
                if (o == opcode) return &r;
        return nullptr;
    }

    // Only a service notifies, and a notification that the host reserved
    // comes only from the peer that serves its rule's address.
    bool may_notify(const Conn &c, uint32_t opcode) const {
        if (c.addrs.empty()) return false;
        const NotifySenders *rule = rule_for(opcode);
        return rule == nullptr || c.addrs.count(addr_of(rule->addr)) != 0;
    }

    void refuse_notification(Conn &c, uint32_t opcode) {
        ++stats.dropped;
        ++stats.notifications_refused;
        if (c.refused_note) return;  // one line a connection
        c.refused_note = true;
        const NotifySenders *rule = rule_for(opcode);
        const std::string who = rule != nullptr ? rule->sender : std::string("a service");
        say("refused a notification (opcode " + std::to_string(opcode) + ") from connection " + std::to_string(c.id) +
            " (pid " + std::to_string(c.pid) + ", " + c.comm.data() + "): only " + who +
            " sends it; further ones from it are dropped unlogged");
    }

    // One frame from peer |c|.  False for a kind that no peer may send.
    bool handle(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler) {
        switch (f.h.kind) {
        case Kind::send: route(c, f, local, handler); return true;
        case Kind::reply:
            answer(c.id, f.h.token, f.payload, f.h.payload_len, (f.h.flags & kFlagPayload) != 0);
            return true;
        case Kind::notify: {
            if (!may_notify(c, f.h.opcode)) {
                refuse_notification(c, f.h.opcode);
                if (f.h.token != 0) ack(c, f.h.token, 0);
                return true;
            }
            const size_t n = broadcast(c.id, f.h.opcode, f.payload, f.h.payload_len);
            if (f.h.token != 0) ack(c, f.h.token, static_cast<uint32_t>(n));
            return true;
        }
        case Kind::option: set_option(c, f); return true;
        case Kind::attach: attach(c, f); return true;
        case Kind::detach: detach(c, f); return true;
        case Kind::monitor: become_monitor(c, f); return true;
        default: return false;
        }
    }

    // ---- the loop --------------------------------------------------------

    // Whether one more connection of |pid| fits: below the limit, and the
    // last connections_reserve places only for processes that hold none.
    bool room_for(pid_t pid) const {
        if (conns.size() >= limits.connections) return false;
        const size_t open =
            limits.connections > limits.connections_reserve ? limits.connections - limits.connections_reserve : 0;
        return conns.size() < open || conns_of_pid.count(pid) == 0;
    }

    // Refuses a new connection with |err| in its greeting, so that the peer
    // can say why, and closes it.
    static void refuse(int fd, int err) {
        (void)send_frame(fd, header(Kind::ack, 0, 0, static_cast<uint32_t>(err)), nullptr, MSG_DONTWAIT);
        close(fd);
    }

    void accept_peers() {
        for (;;) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return accept_failed(errno);
            end_backoff();
            uid_t uid = 0;
            pid_t pid = 0;
            if (!peer_allowed(fd, &uid, &pid)) {
                ++stats.refused;
                say("refused a peer of another user (uid " + std::to_string(uid) + ", pid " + std::to_string(pid) +
                    ")");
                refuse(fd, EACCES);
                continue;
            }
            if (!room_for(pid)) {
                ++stats.refused_limit;
                if (!refusing)
                    say("connection limit reached (" + std::to_string(conns.size()) + " connections): refused pid " +
                        std::to_string(pid) + "; further refusals unlogged until a peer is taken again");
                refusing = true;
                refuse(fd, EUSERS);
                continue;
            }
            refusing = false;
            Conn &c = conns[next_conn];
            c.id = next_conn++;
            c.fd = fd;
            c.uid = uid;
            c.pid = pid;
            c.comm = comm_of(pid);
            ++conns_of_pid[pid];
            if (!watch(fd, c.id, EPOLLIN)) doom(c, "");
            ack(c, 0, 0);  // the greeting: the peer may go on
        }
    }

    // accept() failed with |err|.  Out of descriptors or memory, the loop
    // would wake at once for the same waiting peer: it stops listening for
    // a while instead, doubling the pause, one log line a step.
    void accept_failed(int err) {
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
        ++stats.accept_backoffs;
        const int ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffLongestMs);
        if (ms != backoff_ms)
            say(std::string("cannot take new peers: ") + std::strerror(err) + "; trying again in " +
                std::to_string(ms) + " ms");
        backoff_ms = ms;
        const itimerspec in{{0, 0}, {ms / 1000, (ms % 1000) * 1000000L}};
        if (timerfd_settime(retry_fd, 0, &in, nullptr) == 0) watch(listen_fd, kListenId, 0, EPOLL_CTL_MOD);
    }

    // The back-off's pause is over: listen again (the back-off itself ends
    // with the next peer taken).
    void retry_accept() {
        uint64_t expirations;
        (void)!read(retry_fd, &expirations, sizeof expirations);
        watch(listen_fd, kListenId, EPOLLIN, EPOLL_CTL_MOD);
        accept_peers();
    }

    void end_backoff() {
        if (backoff_ms == 0) return;
        backoff_ms = 0;
        say("taking new peers again");
    }

    // Reads up to kFramesPerTurn frames of connection |id|.
    void read_peer(std::unique_lock<std::mutex> &lock, uint64_t id) {
        for (int i = 0; i < kFramesPerTurn; ++i) {
            auto it = conns.find(id);
            if (it == conns.end()) return;
            Conn &c = it->second;
            const ssize_t n = recv_datagram(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) return doom(c, "");
            Frame f;
            if (static_cast<size_t>(n) > buf.size() || !parse_frame(buf.data(), static_cast<size_t>(n), &f))
                return doom(c, "malformed frame");
            LocalRequest local{};
            const Handler *handler = nullptr;
            if (!handle(c, f, &local, &handler)) return doom(c, "frame of a kind peers never send");
            reap();
            if (handler != nullptr) {
                lock.unlock();  // the handler may reply at once
                (*handler)(local);
                lock.lock();
            }
            flush_copies();
        }
    }

    void on_event(std::unique_lock<std::mutex> &lock, const epoll_event &ev) {
        const uint64_t id = ev.data.u64;  // a copy: epoll_event is packed
        const uint32_t events = ev.events;
        if (id == kListenId) return accept_peers();
        if (id == kRetryId) return retry_accept();
        auto it = conns.find(id);
        if (it == conns.end()) return;
        if (events & EPOLLOUT) flush(it->second);
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_peer(lock, id);
    }

    void run() {
        epoll_event events[32];
        for (;;) {
            const int n = epoll_wait(epoll_fd, events, 32, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return say(errno_text("epoll_wait"));
            std::unique_lock<std::mutex> lock(mu);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeId) return;
                on_event(lock, events[i]);
                reap();
            }
        }
    }
};

std::unique_ptr<Hub> Hub::open(const std::string &path, std::string *error, Log log, HubLimits limits) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (path.empty() || path.size() > kMaxSocketPath)
        return *error = "bad socket path (" + std::to_string(path.size()) + " bytes; a socket path holds 1 to " +
                        std::to_string(kMaxSocketPath) + "): " + path,
               nullptr;
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!private_dir(dir, error) || !check_socket_dir(dir, error) || !clear_stale(path, error)) return nullptr;
    ino_t inode = 0;
    const int fd = bind_socket(path, &inode, error);
    if (fd < 0) return nullptr;
    std::unique_ptr<Hub> hub = with_socket(fd, path, error, std::move(log), limits);
    if (hub) hub->impl_->inode = inode;
    return hub;
}

std::unique_ptr<Hub> Hub::adopt(int fd, std::string *error, Log log, HubLimits limits) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    sockaddr_un sa{};
    socklen_t len = sizeof sa;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || sa.sun_family != AF_UNIX ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_SEQPACKET)
        return *error = "the socket handed in is not a Unix SOCK_SEQPACKET socket", nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return *error = errno_text("the socket handed in"), nullptr;
    const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(sa.sun_path, strnlen(sa.sun_path, n));
    std::unique_ptr<Hub> hub = with_socket(fd, path, error, std::move(log), limits);
    if (hub) hub->impl_->owns_path = false;  // whoever made it removes it
    return hub;
}

std::unique_ptr<Hub> Hub::with_socket(int fd, const std::string &path, std::string *error, Log log,
                                      HubLimits limits) {
    std::unique_ptr<Hub> hub(new Hub());
    hub->impl_ = std::make_unique<Impl>();
    Impl &m = *hub->impl_;
    m.path = path;
    m.log = std::move(log);
    m.limits = limits;
    m.listen_fd = fd;
    m.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    m.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m.retry_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m.epoll_fd < 0 || m.wake_fd < 0 || m.retry_fd < 0 || !m.watch(m.listen_fd, kListenId, EPOLLIN) ||
        !m.watch(m.wake_fd, kWakeId, EPOLLIN) || !m.watch(m.retry_fd, kRetryId, EPOLLIN)) {
        *error = errno_text("epoll");
        return nullptr;
    }
    return hub;
}

Hub::~Hub() = default;

bool Hub::attach_local(const uint8_t addr[8], Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Addr a = addr_of(addr);
    if (impl_->loop.joinable() || impl_->services.count(a) != 0 || impl_->locals.count(a) != 0) return false;
    impl_->locals[a] = std::move(handler);
    return true;
}

void Hub::restrict_notifications(NotifySenders rule) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->notify_rules.push_back(std::move(rule));
}

void Hub::start() {
    if (impl_->loop.joinable()) return;
    uint64_t stops;
    (void)!read(impl_->wake_fd, &stops, sizeof stops);  // a stop() before: start again
    impl_->loop = std::thread([m = impl_.get()] { m->run(); });
}

void Hub::stop() { impl_->stop(); }

void Hub::reply(uint32_t ref, const void *payload, size_t len, bool has_payload) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->answer(0, ref, payload, len, has_payload);
    impl_->flush_copies();
    impl_->reap();
}

void Hub::fail(uint32_t ref, int err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->fail(0, ref, err);
    impl_->flush_copies();
    impl_->reap();
}

void Hub::discard(uint32_t ref) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const auto p = impl_->pending.find(ref);
    if (p == impl_->pending.end() || p->second.service != 0) return;
    if (auto cl = impl_->conns.find(p->second.client); cl != impl_->conns.end()) --cl->second.pending;
    impl_->pending.erase(p);
}

void Hub::note(uint32_t ref, const std::string &text) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->monitors.empty()) return;
    const auto p = impl_->pending.find(ref);
    const uint64_t client = p != impl_->pending.end() ? p->second.client : 0;
    impl_->copy_out(0, client, kCopyNote, nullptr, text.data(), text.size());
    impl_->flush_copies();
    impl_->reap();
}

size_t Hub::notify(uint32_t opcode, const void *payload, size_t len) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const size_t n = impl_->broadcast(0, opcode, payload, len);
    impl_->flush_copies();
    impl_->reap();
    return n;
}

Hub::Stats Hub::stats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Stats s = impl_->stats;
    s.connections = impl_->conns.size();
    s.pending = impl_->pending.size();
    s.queued = impl_->queued;
    return s;
}

const std::string &Hub::path() const { return impl_->path; }

}  // namespace mts_bus
