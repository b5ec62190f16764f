// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Bus endpoints and the bus service of this process.
//
// An endpoint is one connection to the hub.  No thread reads it in the
// background: whoever waits (mts_recv, an acknowledgement) reads the socket
// itself, one thread at a time, and keeps what it did not ask for in the
// endpoint's inbox.  A service is one more connection, with a reader thread
// that calls the handlers.  Every wait is bounded by what its caller asked.
//
// A connection belongs to the process that made it.  After fork() the
// child shares the parent's sockets, so it must not use them: its copies of
// the parent's endpoints fail with EBADF (closing one only lets go of the
// copy), and it serves no address until it attaches one on a connection of
// its own.
#include "bus_client.h"
#include "messages.h"
#include "recv_block.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../bus/bus_frame.h"

namespace mts_bus {

namespace {

using Clock = std::chrono::steady_clock;
using mts_standin::MessageId;
using Addr = std::array<uint8_t, kAddrSize>;

constexpr endpoint kEndpointBits = 0x80000000u;
constexpr endpoint kServiceBits = 0xC0000000u;
constexpr endpoint kKindMask = 0xC0000000u;
constexpr endpoint kNumberMask = 0x3FFFFFFFu;
// A control call (greeting, option, attach) waits this long for the hub;
// a send this long for room in the socket.
constexpr auto kControlWait = std::chrono::seconds(2);
constexpr auto kSendWait = std::chrono::seconds(1);
constexpr int kFramesToDrain = 64;  // what mts_standin_pending takes in at once


// The next value of a counter of tokens or sequences, which skips 0.
uint32_t take_nonzero(uint32_t *counter) {
    if (*counter == 0) *counter = 1;
    return (*counter)++;
}

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Sends one frame, waiting at most kSendWait for room.  0 or an errno.
int send_bounded(int fd, const Header &h, const void *payload) {
    const auto deadline = Clock::now() + kSendWait;
    for (;;) {
        if (send_frame(fd, h, payload, MSG_DONTWAIT) == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{fd, POLLOUT, 0};
        if (Clock::now() >= deadline || poll(&p, 1, ms_until(deadline)) == 0) return EAGAIN;
    }
}

// Waits until |deadline| for the hub's greeting on a new connection: 0, or
// the errno that says why there is none: the hub's refusal (EUSERS for its
// connection limit, EACCES for our user), EACCES when it closed on us
// without a word, ETIMEDOUT when it said nothing in time.
int greeting(int fd, Clock::time_point deadline) {
    if (!hub_trusted(fd)) return EPERM;  // our own user's or root's; any user's for root
    int rc;
    do {  // a signal of the application does not end the wait
        pollfd p{fd, POLLIN, 0};
        rc = poll(&p, 1, ms_until(deadline));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return rc == 0 ? ETIMEDOUT : errno;
    uint8_t buf[kHeaderSize + 1];
    const ssize_t n = recv_datagram(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n == 0 || errno == ECONNRESET ? EACCES : errno;
    Frame f;
    if (static_cast<size_t>(n) > sizeof buf || !parse_frame(buf, static_cast<size_t>(n), &f) ||
        f.h.kind != Kind::ack || f.h.token != 0)
        return EPROTO;
    return static_cast<int>(f.h.value);
}

// A connection to |path| in |*fd| that the hub took and greeted within
// kControlWait.
Err connect_greeted(const std::string &path, int *fd) {
    const auto deadline = Clock::now() + kControlWait;
    *fd = connect_client(path.c_str(), static_cast<int>(kControlWait / std::chrono::milliseconds(1)));
    if (*fd < 0) return errno;
    const Err err = greeting(*fd, deadline);
    if (err == 0) return 0;
    close(*fd);
    *fd = -1;
    return err;
}

// ---- messages --------------------------------------------------------------

using mts_standin::Message;
using mts_standin::messages;

MessageId add_message(Message m) {
    m.on_bus = true;
    return messages().add(std::move(m));
}

Message message_of(const Frame &f) {
    return mts_standin::make_message(f.h.opcode, f.h.token, (f.h.flags & kFlagResponse) != 0, f.payload,
                                     f.h.payload_len, (f.h.flags & kFlagPayload) != 0);
}

// ---- endpoints -------------------------------------------------------------

// A waiting message (|msg| nonzero) or a request the hub could not deliver.
struct Item {
    uint64_t msg;
    uint32_t token;
    bool is_response;
    int failure;
};

struct Endpoint {
    pid_t owner = getpid();  // the process that connected it: only it uses it
    std::string path, named_by;  // its bus socket and what named it (bus_of)
    int fd = -1;
    int broken = 0;  // the errno that ended the connection
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;  // a thread is reading the socket
    std::deque<Item> inbox;
    std::map<uint32_t, uint32_t> options;
    std::map<uint32_t, uint32_t> acks;
    uint32_t next_token = 1;
    uint32_t next_seq = 1;
    std::vector<uint8_t> scratch;
    int rcv_timeout_ms = 0;  // SO_RCVTIMEO as set; 0: none yet
    bool closed = false;     // by mts_standin_close
    mts_standin::GivenUp given_up;
    uint32_t notifications_lost = 0;  // as the hub last told
    ~Endpoint() {
        if (fd >= 0) close(fd);
    }
};

struct Endpoints {
    std::mutex mu;
    std::map<endpoint, std::shared_ptr<Endpoint>> map;
    uint32_t next = 1;
};

Endpoints &endpoints() {
    static Endpoints *e = new Endpoints;
    return *e;
}

// The endpoint |ep| of this process: null for none, and for one that a
// parent process opened before it forked this one.
std::shared_ptr<Endpoint> find_endpoint(endpoint ep) {
    Endpoints &t = endpoints();
    std::lock_guard<std::mutex> lock(t.mu);
    const auto it = t.map.find(ep);
    return it == t.map.end() || it->second->owner != getpid() ? nullptr : it->second;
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

// Releases the messages of |items|, which nobody will receive.
template <typename Items>
void release_items(Items &items) {
    std::vector<MessageId> ids;
    for (const Item &i : items)
        if (i.msg != 0) ids.push_back(i.msg);
    messages().release_all(ids);
    items.clear();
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

// Sends a control frame on |e| and waits for its acknowledgement: the
// hub's answer, or why there was none.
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

}  // namespace

namespace {
thread_local int t_open_error = 0;  // why this thread's latest open gave no endpoint
thread_local std::string t_open_path, t_open_named_by;  // and where it tried

Err fail_open(Err err) {
    t_open_error = err;
    return err;
}
}  // namespace

int last_open_error() { return t_open_error; }

namespace {

// The bus that mts_standin_use_bus chose, once it was called.
struct ChosenBus {
    std::mutex mu;
    bool chosen = false;
    std::string path;  // "": in process
};

ChosenBus &chosen_bus() {
    static ChosenBus c;
    return c;
}

// The bus that new endpoints and services use: the chosen one, else the
// one MTS_STANDIN_BUS names; "" for none.  |*named_by| says which.
std::string bus_in_use(std::string *named_by = nullptr) {
    ChosenBus &c = chosen_bus();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        if (c.chosen) {
            if (named_by != nullptr) *named_by = "chosen by the program with mts_standin_use_bus";
            return c.path;
        }
    }
    const char *env = std::getenv("MTS_STANDIN_BUS");
    if (named_by != nullptr) *named_by = env != nullptr ? std::string("MTS_STANDIN_BUS=") + env : "";
    return named_bus_path();
}

}  // namespace

Err use_bus(const char *path) {
    std::string chosen = path == nullptr ? "" : std::strcmp(path, "default") == 0 ? default_bus_path() : path;
    if (chosen.size() > kMaxSocketPath) return ENAMETOOLONG;
    ChosenBus &c = chosen_bus();
    std::lock_guard<std::mutex> lock(c.mu);
    c.chosen = true;
    c.path = std::move(chosen);
    return 0;
}

bool named() { return !bus_in_use().empty(); }

bool is_endpoint(endpoint ep) { return (ep & kKindMask) == kEndpointBits; }
bool is_service_from(endpoint from) { return (from & kKindMask) == kServiceBits; }

bool bus_of(endpoint ep, std::string *path, std::string *named_by) {
    if (ep == 0) {
        *path = t_open_path, *named_by = t_open_named_by;
        return !path->empty();
    }
    if (!is_endpoint(ep)) return false;
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return false;
    *path = e->path, *named_by = e->named_by;
    return true;
}

std::string bus_named(std::string *named_by) {
    std::string by;
    std::string path = bus_in_use(&by);
    if (named_by != nullptr) *named_by = by;
    return path;
}

Err open_endpoint(endpoint *out) {
    auto e = std::make_shared<Endpoint>();
    e->path = bus_in_use(&e->named_by);
    t_open_path = e->path, t_open_named_by = e->named_by;
    const Err err = connect_greeted(e->path, &e->fd);
    if (err == ETIMEDOUT) return fail_open(ETIMEDOUT);  // a bus too slow now may answer later
    e->broken = err;  // every call on it fails with this errno
    Endpoints &t = endpoints();
    std::lock_guard<std::mutex> lock(t.mu);
    endpoint ep;
    do {
        ep = kEndpointBits | (t.next++ & kNumberMask);
    } while (t.map.count(ep) != 0 || ep == kEndpointBits);
    t.map[ep] = std::move(e);
    *out = ep;
    return 0;
}

Err close_endpoint(endpoint ep) {
    std::shared_ptr<Endpoint> e;
    {
        Endpoints &t = endpoints();
        std::lock_guard<std::mutex> lock(t.mu);
        const auto it = t.map.find(ep);
        if (it == t.map.end()) return EBADF;
        e = std::move(it->second);
        t.map.erase(it);
    }
    // A parent's endpoint in a forked child: its socket is the parent's
    // connection, which goes on; the child closes only its descriptor (and
    // leaves the lock alone, which a thread of the parent may have held).
    if (e->owner != getpid()) return 0;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->fd >= 0) shutdown(e->fd, SHUT_RDWR);  // wakes a thread waiting on it; the last user closes it
    e->broken = EBADF;
    e->closed = true;
    release_items(e->inbox);
    e->cv.notify_all();
    return 0;
}

Err send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t len, msg_handle *msg) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    if (dest == nullptr || msg == nullptr || (payload == nullptr && len != 0)) return EFAULT;
    if (len > kMaxPayload) return EMSGSIZE;
    std::lock_guard<std::mutex> lock(e->mu);
    if (e->broken != 0) return e->broken;
    const uint32_t token = take_nonzero(&e->next_token);
    Header h = header(Kind::send, opcode, token);
    std::memcpy(h.addr, dest, kAddrSize);
    h.flags = kFlagPayload;
    h.payload_len = len;
    Message m = mts_standin::make_message(opcode, token, false, payload, len, true);
    if (const Err err = send_bounded(e->fd, h, m.data.get()); err != 0) {
        if (err != EAGAIN) e->broken = err;
        return err;
    }
    messages().hand_out(add_message(std::move(m)), msg);
    return 0;
}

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
    return messages().hand_out(got.msg, msg) ? 0 : EBADF;  // released by a close meanwhile
}

Err options_set(endpoint ep, uint32_t op, uint32_t value) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return EBADF;
    Header h = header(Kind::option, op, 0, value);
    if (const Err err = control(*e, h); err != 0) return err;
    std::lock_guard<std::mutex> lock(e->mu);
    e->options[op] = value;
    return 0;
}

uint32_t option(endpoint ep, uint32_t op) {
    const std::shared_ptr<Endpoint> e = find_endpoint(ep);
    if (!e) return 0;
    std::lock_guard<std::mutex> lock(e->mu);
    const auto it = e->options.find(op);
    return it == e->options.end() ? 0 : it->second;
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

// ---- the bus service of this process ---------------------------------------

namespace {

struct Handler {
    mts_standin_handler fn;
    void *ctx;
};

struct Service {
    std::mutex mu;
    std::condition_variable cv;
    int fd = -1;
    int broken = 0;
    uint32_t generation = 0;  // of the connection; requests name it in |from|
    int stop[2] = {-1, -1};
    std::thread reader;
    std::thread::id reader_id;
    std::map<Addr, Handler> handlers;
    std::map<uint32_t, uint32_t> acks;
    uint32_t next_seq = 1;
    bool busy = false;  // a handler runs now, for |busy_addr|
    Addr busy_addr{};
};

Service &service() {
    static Service *s = new Service;
    return *s;
}

}  // namespace

// ---- fork (fork_guard.h) -----------------------------------------------------

void lock_for_fork() {
    chosen_bus().mu.lock();
    endpoints().mu.lock();
    service().mu.lock();
}

void unlock_after_fork() {
    service().mu.unlock();
    endpoints().mu.unlock();
    chosen_bus().mu.unlock();
}

// The child forgets the parent's service: the connection stays the
// parent's (only the child's descriptors of it are closed) and its reader
// thread is not in the child.  The parent's endpoints are left to
// find_endpoint(), which knows them by their owner.
void forget_parent_service() {
    Service &s = service();
    for (int *fd : {&s.fd, &s.stop[0], &s.stop[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    new (&s.reader) std::thread();  // the parent's thread: not the child's to join
    s.reader_id = std::thread::id();
    s.handlers.clear();
    s.acks.clear();
    s.broken = 0;
    s.busy = false;
}

namespace {

bool on_reader(const Service &s) { return std::this_thread::get_id() == s.reader_id; }

// Calls the handler of one request; the payload lives in the reader's buffer.
void serve_request(Service &s, const Frame &f, std::unique_lock<std::mutex> &lock) {
    const Addr a = [&] {
        Addr x;
        std::memcpy(x.data(), f.h.addr, x.size());
        return x;
    }();
    const auto it = s.handlers.find(a);
    if (it == s.handlers.end()) return;  // detached meanwhile: the client's wait runs out
    const Handler h = it->second;
    s.busy_addr = a;
    s.busy = true;
    const mts_standin_request req{kServiceBits | (s.generation & kNumberMask), f.h.opcode, f.h.token,
                                  f.h.addr, f.payload, f.h.payload_len};
    lock.unlock();
    h.fn(h.ctx, &req);
    lock.lock();
    s.busy = false;
    s.cv.notify_all();
}

// One frame for the service: false ends the connection.
bool service_frame(Service &s, const uint8_t *data, size_t n) {
    Frame f;
    std::unique_lock<std::mutex> lock(s.mu);
    if (n > kMaxFrame || !parse_frame(data, n, &f) || (f.h.kind != Kind::request && f.h.kind != Kind::ack)) {
        s.broken = EPROTO;
        return false;
    }
    if (f.h.kind == Kind::ack) {
        s.acks[f.h.token] = f.h.value;
        s.cv.notify_all();
        return true;
    }
    serve_request(s, f, lock);
    return true;
}

void read_requests(Service &s, int fd, int stop_fd) {
    std::vector<uint8_t> buf(kMaxFrame);
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents != 0) return;
        const ssize_t n = recv_datagram(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(s.mu);
            s.broken = n == 0 ? ECONNRESET : errno;
            break;
        }
        if (!service_frame(s, buf.data(), static_cast<size_t>(n))) break;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.cv.notify_all();
}

// Stops the reader and closes the connection.  Caller holds |lock|, and is
// not the reader.
void disconnect(Service &s, std::unique_lock<std::mutex> &lock) {
    if (s.reader.joinable()) {
        const char one = 1;
        (void)!write(s.stop[1], &one, 1);
        std::thread t = std::move(s.reader);
        lock.unlock();
        t.join();
        lock.lock();
    }
    for (int *fd : {&s.fd, &s.stop[0], &s.stop[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    s.acks.clear();
}

// A live connection with its reader, made anew after a broken one.
Err connect_service(Service &s, std::unique_lock<std::mutex> &lock) {
    if (s.fd >= 0 && s.broken == 0) return 0;
    if (on_reader(s)) return EDEADLK;
    disconnect(s, lock);
    int fd = -1;
    if (const Err err = connect_greeted(bus_in_use(), &fd); err != 0) return err;
    if (pipe2(s.stop, O_CLOEXEC) != 0) {
        const Err err = errno;
        close(fd);
        return err;
    }
    s.fd = fd;
    s.broken = 0;
    ++s.generation;
    s.reader = std::thread([&s, fd, stop = s.stop[0]] { read_requests(s, fd, stop); });
    s.reader_id = s.reader.get_id();
    return 0;
}

// Sends a control frame and, off the reader thread, waits for its answer,
// the hub's value, in |*value| (0 on the reader thread).
Err service_control(Service &s, std::unique_lock<std::mutex> &lock, Header h, uint32_t *value,
                    const void *payload = nullptr) {
    *value = 0;
    const bool wait = !on_reader(s);
    const uint32_t seq = take_nonzero(&s.next_seq);
    h.token = wait ? seq : 0;  // 0: the reader cannot wait for its own acknowledgement
    if (const Err err = send_bounded(s.fd, h, payload); err != 0) return err;
    if (!wait) return 0;
    const auto deadline = Clock::now() + kControlWait;
    if (!s.cv.wait_until(lock, deadline, [&] { return s.acks.count(seq) != 0 || s.broken != 0; })) return ETIMEDOUT;
    if (s.acks.count(seq) == 0) return s.broken;
    *value = s.acks[seq];
    s.acks.erase(seq);
    return 0;
}

Addr addr_of(const uint8_t *p) {
    Addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

}  // namespace

Err attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx) {
    Service &s = service();
    std::unique_lock<std::mutex> lock(s.mu);
    const Addr a = addr_of(addr);
    if (s.handlers.count(a) != 0 && s.fd >= 0 && s.broken == 0) {
        s.handlers[a] = Handler{handler, ctx};  // ours already: a new handler
        return 0;
    }
    if (const Err err = connect_service(s, lock); err != 0) return err;
    s.handlers[a] = Handler{handler, ctx};  // in place before the first request can come
    Header h = header(Kind::attach, 0, 0);
    std::memcpy(h.addr, addr, kAddrSize);
    uint32_t refusal = 0;
    Err err = service_control(s, lock, h, &refusal);
    if (err == 0) err = static_cast<Err>(refusal);
    if (err != 0) s.handlers.erase(a);
    return err;
}

Err detach(const uint8_t addr[8]) {
    Service &s = service();
    std::unique_lock<std::mutex> lock(s.mu);
    const Addr a = addr_of(addr);
    if (s.handlers.erase(a) == 0) return ENOENT;
    Header h = header(Kind::detach, 0, 0);
    std::memcpy(h.addr, addr, kAddrSize);
    uint32_t ignored;
    if (s.fd >= 0 && s.broken == 0) (void)service_control(s, lock, h, &ignored);
    if (on_reader(s)) return 0;  // called by a handler: it is the call in progress
    s.cv.wait(lock, [&] { return !s.busy || s.busy_addr != a; });
    if (s.handlers.empty()) disconnect(s, lock);
    return 0;
}

Err reply(const mts_standin_request *req, const void *data, uint32_t len, bool has_payload) {
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.fd < 0 || s.broken != 0 || (req->from & kNumberMask) != (s.generation & kNumberMask))
        return s.broken != 0 ? s.broken : ECONNRESET;
    if (len > kMaxPayload) return EMSGSIZE;
    Header h = header(Kind::reply, req->opcode, req->token);
    h.flags = has_payload ? kFlagPayload : 0;
    h.payload_len = has_payload ? len : 0;
    return send_bounded(s.fd, h, data);
}

bool serving() {
    Service &s = service();
    std::lock_guard<std::mutex> lock(s.mu);
    return !s.handlers.empty();
}

Err notify(uint32_t op, const void *data, uint32_t len, uint32_t *reached) {
    *reached = 0;
    Service &s = service();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.fd < 0 || s.broken != 0) return s.broken != 0 ? s.broken : ENOTCONN;
    if (len > kMaxPayload) return EMSGSIZE;
    Header h = header(Kind::notify, op, 0);
    h.flags = kFlagPayload;
    h.payload_len = len;
    return service_control(s, lock, h, reached, data);
}

}  // namespace mts_bus

// ---- the control interface's bus calls ---------------------------------------

// The stand-in is built with hidden visibility; these are its exports
// (libmts.sym).
#pragma GCC visibility push(default)
extern "C" {

int mts_standin_bus_default_path(char *buf, size_t size) {
    const std::string path = mts_bus::default_bus_path();
    if (buf == nullptr || path.size() >= size) {
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

int mts_standin_bus_served(const char *path) {
    int fd = -1;
    if (path == nullptr || mts_bus::connect_greeted(path, &fd) != 0) return 0;
    close(fd);
    return 1;
}

int mts_standin_bus_error(endpoint ep) {
    if (ep == 0) return mts_bus::last_open_error();
    if (!mts_bus::is_endpoint(ep)) return 0;
    const std::shared_ptr<mts_bus::Endpoint> e = mts_bus::find_endpoint(ep);
    if (!e) return EBADF;
    std::lock_guard<std::mutex> lock(e->mu);
    return e->broken;
}

}  // extern "C"
#pragma GCC visibility pop
