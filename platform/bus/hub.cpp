// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's public calls: opening or adopting its socket, local services,
// replies and notifications from any thread, and its figures.
#include "hub.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "hub_impl.h"

namespace mts_bus {

using namespace hub_parts;

// The steps build on each other: the directory is checked before anything in it is touched, and a
// stale socket file is cleared before the bind, which would fail with EADDRINUSE on a name that
// still exists. Each failure returns null with the reason in the error string.
std::unique_ptr<Hub> Hub::open(const std::string &path, std::string *error, Log log, HubLimits limits) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (path.empty() || path.size() > kMaxSocketPath)
        return *error = "bad socket path (" + std::to_string(path.size()) + " bytes; a socket path holds 1 to " +
                        std::to_string(kMaxSocketPath) + "): " + path,
               nullptr;
    const size_t slash = path.find_last_of('/');
    // "/run/x/bus" gives "/run/x", "/bus" gives "/" and a bare "bus" gives ".", so the directory
    // is never an empty string.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (!check_socket_dir(path, dir, error) || !clear_stale(path, error)) return nullptr;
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
    // The flags are read first so that O_NONBLOCK joins those already set. Without it, an accept
    // that finds no waiting peer would block the thread that serves every connection.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return *error = errno_text("the socket handed in"), nullptr;
    // The kernel's length covers the family field too. An unnamed socket leaves n at 0 and the
    // path empty; for "/run/bus" n is 9 with the closing NUL, and strnlen stops at 8.
    const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(sa.sun_path, strnlen(sa.sun_path, n));
    std::unique_ptr<Hub> hub = with_socket(fd, path, error, std::move(log), limits);
    if (hub) hub->impl_->owns_path = false;  // whoever made it removes it
    return hub;
}

std::unique_ptr<Hub> Hub::with_socket(int fd, const std::string &path, std::string *error, Log log,
                                      HubLimits limits) {
    // The constructor is private, which std::make_unique could not call.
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
    m.expiry_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // The descriptors are tested before the first watch(), so epoll is never handed a -1. The four
    // ids lie outside those of peers, which count up from 2.
    if (m.epoll_fd < 0 || m.wake_fd < 0 || m.retry_fd < 0 || m.expiry_fd < 0 ||
        !m.watch(m.listen_fd, kListenId, EPOLLIN) || !m.watch(m.wake_fd, kWakeId, EPOLLIN) ||
        !m.watch(m.retry_fd, kRetryId, EPOLLIN) || !m.watch(m.expiry_fd, kExpiryId, EPOLLIN)) {
        *error = errno_text("epoll");
        return nullptr;
    }
    return hub;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which hub.h only
// declares.
Hub::~Hub() = default;

bool Hub::attach_local(const uint8_t addr[8], Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Addr a = addr_of(addr);
    // A running loop calls handlers through pointers that route() hands out, after the lock is
    // released, so the table of local services must not change under it.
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
    // Reading an eventfd resets its count to 0; a count left over would wake the new loop at once.
    // The descriptor is non-blocking, so with no stop() before, the read just fails.
    uint64_t stops;
    (void)!read(impl_->wake_fd, &stops, sizeof stops);  // a stop() before: start again
    impl_->loop = std::thread([m = impl_.get()] { m->run(); });
}

void Hub::stop() { impl_->stop(); }

// Service 0 limits this to local requests. Copies are flushed after the answer, so monitors come
// second, and reap() runs last because sending only marks a failed peer for closing.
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

// An unknown reference, or one that a peer's service holds, is left alone. Removal goes through
// erase_pending() so that the client's and its process's counts drop too; nothing is sent, so
// there is nothing to flush or reap.
void Hub::discard(uint32_t ref) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const auto p = impl_->pending.find(ref);
    if (p == impl_->pending.end() || p->second.service != 0) return;
    impl_->erase_pending(p);
}

void Hub::note(uint32_t ref, const std::string &text) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->monitors.empty()) return;
    const auto p = impl_->pending.find(ref);
    // A request already answered has no entry left; the note then goes out with 0, the hub's own
    // process, as its receiver.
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
    // The counters are copied under the lock, then the present sizes are filled into the copy
    // alone.
    Stats s = impl_->stats;
    s.connections = impl_->conns.size();
    s.pending = impl_->pending.size();
    s.queued = impl_->queued;
    return s;
}

// The reference points into the Impl, so it must not outlive the hub.
const std::string &Hub::path() const { return impl_->path; }

}  // namespace mts_bus
