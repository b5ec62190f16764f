// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus service of this process: one connection to the hub for every
// address it serves, with a reader thread that calls the handlers; the
// replies and notifications it sends; and the backend's locks around
// fork().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "bus_client_impl.h"

namespace mts_bus {

using namespace client_parts;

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

Addr addr_of(const uint8_t *p) {
    Addr a;
    std::memcpy(a.data(), p, a.size());
    return a;
}

}  // namespace

// ---- fork (fork_guard.cpp) ---------------------------------------------------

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
    const Addr a = addr_of(f.h.addr);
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
