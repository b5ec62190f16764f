// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A connection to the daemon's bus that speaks frames itself, for tests and
// the bus benchmark that keep many requests in flight on one connection or
// must see how each one ended: answered, or failed with an errno.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/requests.h>
#include <ostrel/wire/service.h>

#include "bus_frame.h"

namespace bus_test {

// The request payloads, as the library builds them.
inline std::vector<uint8_t> verify_payload(const std::string &pem) {
    const auto req = ostrel::wire::verify_request(CERT_FORMAT_PEM, 0, pem.data(), static_cast<uint32_t>(pem.size()));
    std::vector<uint8_t> out(ostrel::wire::kVerifyRequestHeadSize + pem.size());
    ostrel::wire::WriteCursor w(out.data(), out.size());
    ostrel::wire::encode(w, req);
    return out;
}

inline std::vector<uint8_t> get_all_payload() {
    std::vector<uint8_t> out(sizeof(ostrel::wire::GetAllRequest));
    ostrel::wire::WriteCursor w(out.data(), out.size());
    w.put_words(ostrel::wire::kGetAllRequest);
    return out;
}

inline std::vector<uint8_t> ldap_payload(const std::string &group) {
    return std::vector<uint8_t>(group.c_str(), group.c_str() + group.size() + 1);
}

// A connection to |bus| that a child made for this process and left to it:
// the child connects a socket of this process's and ends at once, so the
// bus's SO_PEERCRED names the child.  Greeted; -1 when not.
inline int connected_by_child(const std::string &bus) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (bus.size() >= sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path, bus.data(), bus.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const pid_t child = fork();
    if (child == 0) {  // ends by SIGKILL: a memory checker's exit would count the parent's threads' memory
        (void)connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        kill(getpid(), SIGKILL);
    }
    uint8_t greeting[mts_bus::kHeaderSize + 1];
    pollfd p{fd, POLLIN, 0};
    if (child < 0 || waitpid(child, nullptr, 0) != child || poll(&p, 1, 10000) != 1 ||
        recv(fd, greeting, sizeof greeting, 0) != static_cast<ssize_t>(mts_bus::kHeaderSize)) {
        close(fd);
        return -1;
    }
    return fd;
}

class RawClient {
public:
    struct Answer {
        uint32_t token;
        int error;  // 0: answered; else the errno the request failed with
        size_t payload_len;
    };

    // Connected to |bus| and greeted; fd() < 0 when not.  |as_another|:
    // through a child process that connects and relays every frame, so that
    // the bus sees another process (it knows a peer by the process that
    // sends, whoever connected), though this one speaks.
    explicit RawClient(const std::string &bus, bool as_another = false)
        : buf_(mts_bus::kMaxFrame) {
        fd_ = as_another ? relay_from_child(bus, buf_, &relay_) : mts_bus::connect_bus(bus.c_str());
        pollfd p{fd_, POLLIN, 0};
        if (fd_ >= 0 && (poll(&p, 1, 10000) != 1 || recv(fd_, buf_.data(), buf_.size(), 0) <= 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
        if (relay_ > 0) waitpid(relay_, nullptr, 0);  // it ends when its end is closed
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    int fd() const { return fd_; }

    // Sends |payload| to the service under |opcode| (blocking while the
    // socket is full); its token, 0 when the send failed.
    uint32_t send(uint32_t opcode, const std::vector<uint8_t> &payload) {
        mts_bus::Header h = mts_bus::header(mts_bus::Kind::send, opcode, next_token_);
        std::memcpy(h.addr, ostrel::wire::kServiceAddress.bytes, sizeof h.addr);
        h.flags = mts_bus::kFlagPayload;
        h.payload_len = static_cast<uint32_t>(payload.size());
        if (mts_bus::send_frame(fd_, h, payload.data(), 0) != 0) return 0;
        return next_token_++;
    }

    // The next answer or failure, waiting at most |ms| for it.
    std::optional<Answer> next(int ms = 10000) {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) return std::nullopt;
            const ssize_t n = recv(fd_, buf_.data(), buf_.size(), 0);
            mts_bus::Frame f;
            if (n <= 0 || !mts_bus::parse_frame(buf_.data(), static_cast<size_t>(n), &f)) return std::nullopt;
            if (f.h.kind == mts_bus::Kind::deliver && (f.h.flags & mts_bus::kFlagResponse) != 0)
                return Answer{f.h.token, 0, f.h.payload_len};
            if (f.h.kind == mts_bus::Kind::unreachable) return Answer{f.h.token, static_cast<int>(f.h.value), 0};
        }
    }

    // Sends an LDAP group query, which the daemon answers without a worker,
    // and waits for it: every request sent before it has then reached the
    // daemon.  The answers that came first go to |*before|.
    bool sync(std::vector<Answer> *before) {
        const uint32_t token = send(CERT_OPC_LDAP_GROUP_IN_USE, ldap_payload("corp-directory"));
        for (;;) {
            const std::optional<Answer> a = next();
            if (!a) return false;
            if (a->token == token) return a->error == 0;
            before->push_back(*a);
        }
    }

private:
    // This process's end of a pair of sockets whose other end a child
    // relays to a connection of its own to |bus|, frame by frame both ways,
    // until either end closes; the child in |*relay|.  |buf| holds a frame.
    static int relay_from_child(const std::string &bus, std::vector<uint8_t> &buf, pid_t *relay) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        *relay = fork();
        if (*relay == 0) {
            close(pair[0]);
            const int bus_fd = mts_bus::connect_bus(bus.c_str());
            pollfd p[2] = {{pair[1], POLLIN, 0}, {bus_fd, POLLIN, 0}};
            while (bus_fd >= 0 && poll(p, 2, -1) > 0) {
                const int from = p[0].revents != 0 ? 0 : 1;
                const ssize_t n = recv(p[from].fd, buf.data(), buf.size(), 0);
                if (n <= 0 || ::send(p[1 - from].fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            kill(getpid(), SIGKILL);  // as connected_by_child's child ends
        }
        close(pair[1]);
        if (*relay < 0) {
            close(pair[0]);
            return -1;
        }
        return pair[0];
    }

    int fd_ = -1;
    pid_t relay_ = -1;
    uint32_t next_token_ = 1;
    std::vector<uint8_t> buf_;
};

}  // namespace bus_test
