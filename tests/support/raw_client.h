// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A connection to the daemon's bus that speaks frames itself, for tests and
// the bus benchmark that keep many requests in flight on one connection or
// must see how each one ended: answered, or failed with an errno.
#pragma once

#include <poll.h>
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

class RawClient {
public:
    struct Answer {
        uint32_t token;
        int error;  // 0: answered; else the errno the request failed with
        size_t payload_len;
    };

    // Connected to |bus| and greeted; fd() < 0 when not.  |as_another|:
    // connected by a child process, so that the bus takes the connection
    // for another peer's (its credentials are the child's), though this
    // process uses it.
    explicit RawClient(const std::string &bus, bool as_another = false)
        : fd_(as_another ? connect_from_child(bus) : mts_bus::connect_bus(bus.c_str())), buf_(mts_bus::kMaxFrame) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ >= 0 && (poll(&p, 1, 10000) != 1 || recv(fd_, buf_.data(), buf_.size(), 0) <= 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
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
    // A socket connected to |bus| by a child, which ends at once.
    static int connect_from_child(const std::string &bus) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (bus.size() >= sizeof sa.sun_path) return -1;
        std::memcpy(sa.sun_path, bus.data(), bus.size());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const pid_t child = fd >= 0 ? fork() : -1;
        if (child == 0) _exit(connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 ? 0 : 1);
        int status = 1;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }

    int fd_;
    uint32_t next_token_ = 1;
    std::vector<uint8_t> buf_;
};

}  // namespace bus_test
