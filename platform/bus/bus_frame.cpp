// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus frame's reader and writer, and the socket chores of both ends.
#include "bus_frame.h"
#include "bus_dirs.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <ostrel/wire/cursor.h>

namespace mts_bus {

namespace {

using ostrel::wire::ReadCursor;
using ostrel::wire::WriteCursor;

// Gates the flag alone: a control kind such as attach or ack that sets kFlagPayload makes the
// frame malformed, even with zero payload bytes.
bool may_carry_payload(Kind k) {
    return k == Kind::send || k == Kind::request || k == Kind::reply || k == Kind::notify || k == Kind::deliver ||
           k == Kind::copy;
}

// Kinds whose token names a request and so is never 0.
bool needs_token(Kind k) {
    return k == Kind::send || k == Kind::request || k == Kind::reply || k == Kind::unreachable;
}

bool header_consistent(const Header &h, size_t payload_bytes) {
    const uint32_t kind = static_cast<uint32_t>(h.kind);
    // The kind was cast from a raw wire word, so it may match no enumerator; 0 and 13 are both
    // refused here.
    if (kind == 0 || kind > kKindLast) return false;
    if ((h.flags & ~(kFlagResponse | kFlagPayload)) != 0) return false;
    if ((h.flags & kFlagResponse) != 0 && h.kind != Kind::deliver) return false;
    if ((h.flags & kFlagPayload) != 0 && !may_carry_payload(h.kind)) return false;
    if (h.payload_len != payload_bytes) return false;
    // The reverse is allowed: kFlagPayload with length 0 is an empty payload, which stays distinct
    // from having none.
    if (h.payload_len != 0 && (h.flags & kFlagPayload) == 0) return false;
    return !(needs_token(h.kind) && h.token == 0);
}

}  // namespace

bool parse_frame(const uint8_t *data, size_t len, Frame *out) {
    // recv_datagram can report more bytes than its buffer holds, so an oversized length must fail
    // before the cursor trusts it.
    if (len > kMaxFrame) return false;
    ReadCursor r(data, len);
    Header h;
    uint32_t kind;
    if (!r.get_u32(&kind) || !r.get_u32(&h.flags) || !r.get_u32(&h.opcode) || !r.get_u32(&h.token) ||
        !r.get_bytes(h.addr, kAddrSize) || !r.get_u32(&h.payload_len) || !r.get_u32(&h.value))
        return false;
    h.kind = static_cast<Kind>(kind);
    // With 32 header bytes consumed, the rest is the payload: a 40-byte datagram passes only if
    // payload_len is 8. |out| stays untouched on failure.
    if (!header_consistent(h, r.remaining())) return false;
    out->h = h;
    out->payload = r.position();
    return true;
}

bool parse_copy(const uint8_t *data, size_t len, Copy *out) {
    ReadCursor r(data, len);
    CopyHead h;
    uint32_t hi, lo;
    if (!r.get_u32(&hi) || !r.get_u32(&lo) || !r.get_u32(&h.what) || !r.get_u32(&h.flags) ||
        !r.get_u32(&h.from_conn) || !r.get_u32(&h.from_pid) || !r.get_u32(&h.to_conn) || !r.get_u32(&h.to_pid) ||
        !r.get_bytes(h.from_comm, kCommSize) || !r.get_bytes(h.to_comm, kCommSize))
        return false;
    h.time_ns = (uint64_t{hi} << 32) | lo;
    // Terminated here whatever the sender wrote, so both names can be read as C strings of at most
    // 15 characters.
    h.from_comm[kCommSize - 1] = h.to_comm[kCommSize - 1] = '\0';
    out->head = h;
    // A note is raw text without a terminator, so note_len is its only bound; |frame| keeps its
    // earlier contents.
    if (h.what == kCopyNote) {
        out->note = reinterpret_cast<const char *>(r.position());
        out->note_len = r.remaining();
        return true;
    }
    if (h.what != kCopyFrame || (h.flags & ~kCopyCut) != 0) return false;
    Frame f;
    // The inner frame meets the full rules, including the exact length match, so a cut copy must
    // carry a rewritten payload_len. The head is already stored if this fails.
    if (!parse_frame(r.position(), r.remaining(), &f)) return false;
    out->frame = f;
    return true;
}

void write_copy_head(const CopyHead &h, uint8_t out[kCopyHeadSize]) {
    WriteCursor w(out, kCopyHeadSize);
    w.put_u32(static_cast<uint32_t>(h.time_ns >> 32));
    w.put_u32(static_cast<uint32_t>(h.time_ns));
    w.put_u32(h.what);
    w.put_u32(h.flags);
    w.put_u32(h.from_conn);
    w.put_u32(h.from_pid);
    w.put_u32(h.to_conn);
    w.put_u32(h.to_pid);
    w.put_bytes(h.from_comm, kCommSize);
    w.put_bytes(h.to_comm, kCommSize);
}

// Field order must mirror parse_frame. Nothing is validated here, so the caller keeps flags and
// payload_len consistent.
void write_header(const Header &h, uint8_t out[kHeaderSize]) {
    WriteCursor w(out, kHeaderSize);
    w.put_u32(static_cast<uint32_t>(h.kind));
    w.put_u32(h.flags);
    w.put_u32(h.opcode);
    w.put_u32(h.token);
    w.put_bytes(h.addr, kAddrSize);
    w.put_u32(h.payload_len);
    w.put_u32(h.value);
}

void fit_send_buffer(int fd, size_t bytes) {
    if (bytes <= kPlainFrame) return;
    // The kernel doubles the value asked for, for its bookkeeping, and
    // keeps 32 bytes of it from a datagram.
    const int want = static_cast<int>(kMaxFrame);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

int send_frame(int fd, const Header &h, const void *payload, int flags) {
    fit_send_buffer(fd, kHeaderSize + h.payload_len);
    uint8_t head[kHeaderSize];
    write_header(h, head);
    iovec iov[2] = {{head, kHeaderSize}, {const_cast<void *>(payload), h.payload_len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = h.payload_len != 0 ? 2 : 1;
    for (;;) {
        const ssize_t n = sendmsg(fd, &m, flags | MSG_NOSIGNAL);
        if (n >= 0) return 0;
        if (errno != EINTR) return -1;
    }
}

ssize_t recv_datagram(int fd, uint8_t *buf, size_t cap, int flags) {
    for (;;) {
        // MSG_TRUNC yields the real length although at most |cap| bytes are stored; compare the
        // result with |cap| before using the buffer.
        const ssize_t n = recv(fd, buf, cap, flags | MSG_TRUNC);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool peer_allowed(int fd, uid_t *uid, pid_t *pid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    // Filled in before the verdict, so a caller can still name the peer it refuses.
    if (uid != nullptr) *uid = cred.uid;
    if (pid != nullptr) *pid = cred.pid;
    return cred.uid == geteuid() || cred.uid == 0;
}

bool hub_trusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return owner_trusted(cred.uid, /*as_client=*/true);
}

int connect_client(const char *path, int wait_ms) {
    // A missing directory is left to connect(), which tells it apart from a
    // path too long for a socket address.
    if (const DirProblem p = walk_socket_dirs(path, /*make=*/false); p.err != 0 && p.err != ENOENT) {
        errno = p.err;
        return -1;
    }
    return connect_bus(path, wait_ms);
}

int connect_bus(const char *path, int wait_ms) {
    sockaddr_un sa{};
    static_assert(sizeof sa.sun_path == kMaxSocketPath + 1, "a socket path and its NUL fill sun_path");
    sa.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    if (n == 0 || n > kMaxSocketPath) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(sa.sun_path, path, n);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A Unix socket's connect() waits for room in a full backlog as long as
    // the send timeout allows, and then fails with EAGAIN.
    const timeval bound{wait_ms / 1000, (wait_ms % 1000) * 1000};
    const timeval none{0, 0};
    int rc = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // A zero send timeout means no limit to the kernel, so not waiting needs O_NONBLOCK for the
    // connect instead.
    if (rc == 0 && wait_ms <= 0) {
        const int flags = fcntl(fd, F_GETFL);
        rc = flags < 0 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    if (rc == 0) {
        do {
            rc = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc == 0 && wait_ms <= 0) rc = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Clears the connect bound; otherwise later blocking sends on this socket would time out too.
    if (rc == 0) rc = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    if (rc != 0) {
        // Saved before close(), which may overwrite errno. clear_stale relies on ETIMEDOUT to
        // recognise a hub that is alive but busy.
        const int err = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string default_bus_path() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored like an unset one; user 1000 then gets /tmp/ostrel-1000/bus.
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/ostrel/bus";
    return "/tmp/ostrel-" + std::to_string(geteuid()) + "/bus";
}

std::string named_bus_path() {
    const char *named = std::getenv("MTS_STANDIN_BUS");
    if (named == nullptr || named[0] == '\0') return "";
    // Any value other than the exact word is returned unchanged as the path.
    return std::strcmp(named, "default") == 0 ? default_bus_path() : named;
}

}  // namespace mts_bus
