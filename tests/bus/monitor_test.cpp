// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Bus monitors at the hub: a copy of each routed frame after the frame,
// with both sides named; a monitor that does not read loses copies, counted,
// and slows nobody.  (That root may not monitor another user's bus:
// ops_test.cpp.)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "bus_frame.h"

namespace bus_test {
namespace {

// Makes |fd| a monitor; the hub's answer.
uint32_t become_monitor(int fd) {
    mts_bus::Header h;
    h.kind = mts_bus::Kind::monitor;
    h.token = 7;
    EXPECT_EQ(mts_bus::send_frame(fd, h, nullptr, 0), 0);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    pollfd p{fd, POLLIN, 0};
    mts_bus::Frame f;
    if (poll(&p, 1, 5000) != 1) return UINT32_MAX;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0 || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) || f.h.kind != mts_bus::Kind::ack ||
        f.h.token != 7)
        return UINT32_MAX;
    return f.h.value;
}

struct Copied {
    mts_bus::CopyHead head;
    mts_bus::Header frame;
    std::string payload;
    uint32_t dropped;
};

std::vector<Copied> copies(int fd, size_t n, int wait_ms = 5000) {
    std::vector<Copied> out;
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) break;
        const ssize_t len = recv(fd, buf.data(), buf.size(), 0);
        mts_bus::Frame f;
        mts_bus::Copy c;
        if (len <= 0 || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(len), &f)) break;
        if (f.h.kind != mts_bus::Kind::copy || !mts_bus::parse_copy(f.payload, f.h.payload_len, &c)) break;
        out.push_back({c.head, c.frame.h,
                       std::string(reinterpret_cast<const char *>(c.frame.payload), c.frame.h.payload_len), f.h.value});
    }
    return out;
}

TEST_F(BusTest, AMonitorGetsEveryRoutedFrameWithBothSidesNamed) {
    Peer a = service(kAddrA);
    const int mon = raw_peer();
    ASSERT_EQ(become_monitor(mon), 0u);
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(request(ep, kAddrABytes, "one"), "echo:one");
    const uint8_t nobody[8] = {0x99};
    EXPECT_EQ(request(ep, nobody, "lost"), "errno " + std::to_string(EHOSTUNREACH));
    const std::vector<Copied> seen = copies(mon, 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].frame.kind, mts_bus::Kind::send);
    EXPECT_EQ(seen[0].payload, "one");
    EXPECT_EQ(seen[0].head.from_pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(seen[0].head.to_pid, static_cast<uint32_t>(a.pid()));
    EXPECT_STREQ(seen[0].head.to_comm, "bus_peer");
    EXPECT_EQ(seen[1].frame.kind, mts_bus::Kind::deliver);
    EXPECT_EQ(seen[1].frame.flags & mts_bus::kFlagResponse, mts_bus::kFlagResponse);
    EXPECT_EQ(seen[1].frame.token, seen[0].frame.token);  // the client's token, both ways
    EXPECT_EQ(seen[1].payload, "echo:one");
    EXPECT_EQ(seen[1].head.from_conn, seen[0].head.to_conn);
    EXPECT_EQ(seen[1].head.to_conn, seen[0].head.from_conn);
    EXPECT_EQ(seen[2].frame.kind, mts_bus::Kind::unreachable);
    EXPECT_EQ(seen[2].frame.value, static_cast<uint32_t>(EHOSTUNREACH));
    EXPECT_EQ(seen[2].head.from_conn, 0u);  // the hub itself says so
    for (const Copied &c : seen) EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(mts_standin_close(ep), 0);
    close(mon);
}

TEST_F(BusTest, AMonitorThatDoesNotReadLosesCopiesAndSlowsNobody) {
    Peer a = service(kAddrA);
    const int mon = raw_peer();
    ASSERT_EQ(become_monitor(mon), 0u);
    const endpoint ep = mts_standin_open();
    const std::string big(60000, 'x');  // 120 KB of copies a round trip
    for (int i = 0; i < 40; ++i) ASSERT_EQ(request(ep, kAddrABytes, big), "echo:" + big) << i;
    EXPECT_GT(hub->stats().copies_dropped, 0u);
    EXPECT_EQ(hub->stats().malformed, 0u);  // the monitor is still connected
    EXPECT_EQ(hub->stats().connections, 3u);
    // Once it has read what waited, the next copies tell how many it lost.
    while (!copies(mon, 1, 200).empty()) {
    }
    EXPECT_EQ(request(ep, kAddrABytes, "late"), "echo:late");
    const std::vector<Copied> late = copies(mon, 2);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0].payload, "late");
    EXPECT_EQ(late[1].dropped, hub->stats().copies_dropped);
    EXPECT_EQ(mts_standin_close(ep), 0);
    close(mon);
}

}  // namespace
}  // namespace bus_test
