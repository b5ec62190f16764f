// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd under the floods of ostrel-simd(8)'s LIMITS: what it holds
// for peers that never read stays under its documented memory ceiling, and
// it goes on serving the others.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace
}  // namespace bus_test
