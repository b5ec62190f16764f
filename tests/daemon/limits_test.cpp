// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd under the floods of ostrel-simd(8)'s LIMITS: what it holds
// for peers that never read stays under its documented memory ceiling, and
// it goes on serving the others.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_frame.h"
#include "daemon_fixture.h"
#include "support/raw_client.h"

namespace bus_test {
namespace {

// The most resident memory that |pid| ever had, in KiB (VmHWM).
long peak_resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmHWM:" && in >> value) return value;
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// Sends |n| copies of the 32-byte frame |h| on |fd|, 64 to a call; false
// once the bus closed the connection.
bool flood(int fd, const mts_bus::Header &h, int n) {
    uint8_t frame[mts_bus::kHeaderSize];
    mts_bus::write_header(h, frame);
    iovec iov{frame, sizeof frame};
    mmsghdr batch[64];
    for (mmsghdr &m : batch) m = mmsghdr{{nullptr, 0, &iov, 1, nullptr, 0, 0}, 0};
    for (int sent = 0; sent < n;) {
        const int k = sendmmsg(fd, batch, static_cast<unsigned>(std::min(64, n - sent)), MSG_NOSIGNAL);
        if (k <= 0) return false;
        sent += k;
    }
    return true;
}

using LimitsTest = DaemonTest;

// 32 connections that each ask for 128,000 acknowledgements and read none:
// every one of them waits in the daemon until the connection's bound (or
// the bus's ceiling) is reached, counted at what it really costs, so the
// daemon stays under the 256 MiB that ostrel-simd(8) promises.
TEST_F(LimitsTest, ASmallFrameFloodThatNeverReadsStaysUnderTheMemoryCeiling) {
#ifdef OSTREL_DAEMON_SANITIZED
    GTEST_SKIP() << "a sanitized daemon's resident memory holds the sanitizer's own";
#endif
    Peer d = daemon(1);
    std::vector<int> peers;
    for (int i = 0; i < 32; ++i) {
        RawClient c(bus);
        ASSERT_GE(c.fd(), 0);
        peers.push_back(dup(c.fd()));
    }
    const mts_bus::Header option = mts_bus::header(mts_bus::Kind::option, 7000, 1, 1);
    for (int round = 0; round < 16; ++round)  // the connections in turn, 8,000 frames a turn
        for (int fd : peers) (void)flood(fd, option, 8000);
    const long peak = peak_resident_kib(d.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "KiB at the peak";
    RawClient other(bus);  // and the daemon still serves the others
    std::vector<RawClient::Answer> none;
    EXPECT_TRUE(other.sync(&none));
    for (int fd : peers) close(fd);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// A new connection's first frame: 0 for the greeting, else the errno it
// was refused with; -1 when none came within 10 s.
int greeting_of(int fd) {
    uint8_t frame[mts_bus::kHeaderSize + 1];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    const ssize_t n = recv(fd, frame, sizeof frame, 0);
    mts_bus::Frame f;
    if (n <= 0 || !mts_bus::parse_frame(frame, static_cast<size_t>(n), &f) || f.h.kind != mts_bus::Kind::ack) return -1;
    return static_cast<int>(f.h.value);
}

// Started from a shell whose soft limit on descriptors is below what the
// bus's cap needs, the daemon raises it to the hard limit and sizes its cap
// from that: it holds more connections than the soft limit would have let
// it, and a client past the cap is told at once that the limit is reached
// instead of waiting for a descriptor to be accepted with.
TEST_F(LimitsTest, ANewcomerPastTheDescriptorsIsToldTheConnectionLimit) {
    const char *prlimit = "/usr/bin/prlimit";  // util-linux's, on every Debian system
    if (access(prlimit, X_OK) != 0) GTEST_SKIP() << prlimit << " is not there";
    Peer d({prlimit, "--nofile=128:256", kSimdPath, "--store", (dir / "store").string(), "--bus", bus,
            "--workers", "1"},
           true);
    ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
    std::vector<int> held;
    int refusal = 0;
    while (refusal == 0 && held.size() < 300) {
        const int fd = mts_bus::connect_bus(bus.c_str());
        ASSERT_GE(fd, 0) << "connection " << held.size() << ": " << std::strerror(errno);
        refusal = greeting_of(fd);
        held.push_back(fd);
    }
    EXPECT_EQ(refusal, EUSERS) << "after " << held.size() << " connections";
    EXPECT_GT(held.size(), 128u) << "the soft limit was raised";
    for (int fd : held) close(fd);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
