// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's loop: accepting and checking peers, reading their frames, and
// the life of the loop thread.
#include "hub_impl.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

// Runs the hub on a single thread: epoll reports the listening socket, timers, the wake descriptor
// and peers, told apart by the id stored with each. A new socket passes the user check and the
// connection limits before it enters conns. Frames then go from read_peer() to handle(), under mu
// except while a local handler runs. Closing takes two steps: doom() leaves the entry in conns, so
// references to it still hold, and reap() follows once they are no longer needed.
void Hub::Impl::say(const std::string &line) const {
    if (log) log(line);
}

// A second call, such as the destructor's after an explicit one, finds nothing to join. Callers
// must not hold mu, which the loop takes before it looks at the wake event, nor call this from a
// handler, where the loop thread would join itself.
void Hub::Impl::stop() {
    if (!loop.joinable()) return;
    const uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
    loop.join();
}

Hub::Impl::~Impl() {
    // The loop must have ended before its descriptors are closed below.
    stop();
    for (auto &[id, c] : conns) close(c.fd);
    for (int fd : {listen_fd, epoll_fd, wake_fd, retry_fd, expiry_fd})
        if (fd >= 0) close(fd);
    struct stat st;
    // Another process may have put its own socket at this path since; the inode tells whether it
    // is still the hub's.
    if (owns_path && listen_fd >= 0 && stat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
}

bool Hub::Impl::watch(int fd, uint64_t id, uint32_t events, int op) const {
    epoll_event ev{};
    ev.events = events;
    // An id rather than a pointer or descriptor: connection ids count upward, while descriptor
    // numbers are reused, so a late event cannot reach the wrong peer.
    ev.data.u64 = id;
    return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

// Works on a bare descriptor that never entered conns, so there is nothing to doom. The peer gets
// the errno value in an ack if that can be sent without waiting.
void Hub::Impl::refuse(int fd, int err) {
    (void)send_frame(fd, header(Kind::ack, 0, 0, static_cast<uint32_t>(err)), nullptr, MSG_DONTWAIT);
    close(fd);
}

void Hub::Impl::accept_peers() {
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
        if (!room_for(pid) && !make_room_for(pid)) {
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
        hold(c, pid);
        c.comm = comm_of(pid);
        const int one = 1;  // each frame then tells who sent it
        // On failure the connection is doomed, yet c is used once more below: its entry stays
        // until reap().
        if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0 || !watch(fd, c.id, EPOLLIN)) doom(c, "");
        ack(c, 0, 0);  // the greeting: the peer may go on
    }
}

void Hub::Impl::accept_failed(int err) {
    // Other errors, EAGAIN of an empty queue among them, just end this round; epoll reports the
    // listening socket again when a peer waits.
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
    ++stats.accept_backoffs;
    const int ms = backoff_ms == 0 ? kBackoffFirstMs : std::min(backoff_ms * 2, kBackoffLongestMs);
    if (ms != backoff_ms)
        say(std::string("cannot take new peers: ") + std::strerror(err) + "; trying again in " +
            std::to_string(ms) + " ms");
    backoff_ms = ms;
    const itimerspec in{{0, 0}, {ms / 1000, (ms % 1000) * 1000000L}};
    // The untaken peer keeps the listening socket readable, so epoll would wake the loop without
    // pause. Its events are therefore masked until the timer fires, but only if the timer was set.
    // A wait of 1500 ms is split into 1 s and 500000000 ns.
    if (timerfd_settime(retry_fd, 0, &in, nullptr) == 0) watch(listen_fd, kListenId, 0, EPOLL_CTL_MOD);
}

void Hub::Impl::retry_accept() {
    uint64_t expirations;
    (void)!read(retry_fd, &expirations, sizeof expirations);
    watch(listen_fd, kListenId, EPOLLIN, EPOLL_CTL_MOD);
    accept_peers();
}

void Hub::Impl::end_backoff() {
    if (backoff_ms == 0) return;
    backoff_ms = 0;
    say("taking new peers again");
}

namespace {

// Receives one datagram as recv_datagram() does, and the credentials of
// the process that sent it (pid 0 when the kernel told none).
ssize_t recv_from_process(int fd, uint8_t *buf, size_t cap, ucred *sender) {
    iovec iov{buf, cap};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_TRUNC makes the result the datagram's full length even when it exceeds cap, which is
        // how read_peer() notices an oversized frame.
        n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    *sender = ucred{};
    for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
            continue;
        std::memcpy(sender, CMSG_DATA(c), sizeof *sender);
    }
    return n;
}

}  // namespace

void Hub::Impl::read_peer(std::unique_lock<std::mutex> &lock, uint64_t id) {
    // The bound keeps a busy peer from starving the others; what stays unread is reported by the
    // next epoll_wait().
    for (int i = 0; i < kFramesPerTurn; ++i) {
        // Looked up afresh for each frame, since reap() or a handler running without the lock may
        // have removed the connection.
        auto it = conns.find(id);
        if (it == conns.end()) return;
        Conn &c = it->second;
        ucred sender{};
        const ssize_t n = recv_from_process(c.fd, buf.data(), buf.size(), &sender);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return doom(c, "");
        // Comes before parsing, because a change of sender can doom the connection, and its frame
        // must then not be acted on.
        held_by(c, sender);
        if (std::find(doomed.begin(), doomed.end(), c.id) != doomed.end()) return reap();  // not its to use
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

void Hub::Impl::on_event(std::unique_lock<std::mutex> &lock, const epoll_event &ev) {
    const uint64_t id = ev.data.u64;  // a copy: epoll_event is packed
    const uint32_t events = ev.events;
    if (id == kListenId) return accept_peers();
    if (id == kRetryId) return retry_accept();
    if (id == kExpiryId) return expire_pending();
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (events & EPOLLOUT) flush(it->second);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_peer(lock, id);
}

void Hub::Impl::run() {
    epoll_event events[32];
    for (;;) {
        const int n = epoll_wait(epoll_fd, events, 32, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return say(errno_text("epoll_wait"));
        // Held for the whole batch and released before the next wait, which is when other threads
        // get their turn.
        std::unique_lock<std::mutex> lock(mu);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) return;
            on_event(lock, events[i]);
            // Reaping after each event means that later events of this batch for a closed peer
            // find no entry and are skipped.
            reap();
        }
    }
}

}  // namespace mts_bus
