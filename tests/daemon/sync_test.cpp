// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel sync, the point a test waits on after it changed the store: once
// it returns, the change is read by the daemon and every worker, and every
// subscriber has each notification it caused waiting; a sync that gets no
// answer within its wait says so.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus_frame.h"
#include "daemon_fixture.h"
#include "daemon_paths.h"
#include "support/peer.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSubscribers = 50;
constexpr int kFiles = 100;
constexpr uint32_t kNotifyAdded = 8455;

// The next frame on |fd| within |ms| (0: only what is there now) into
// |buf|; false when none came.
bool next_frame(int fd, std::vector<uint8_t> &buf, int ms, mts_bus::Frame *f) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 && static_cast<size_t>(n) <= buf.size() && mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), f);
}

// A peer of its own on |bus|, greeted and registered for "certificates
// added" as kiv_cert_app_register registers: the hub has confirmed it.
int subscriber(const std::string &bus) {
    const int fd = mts_bus::connect_bus(bus.c_str());
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    mts_bus::Frame f;
    if (fd < 0 || !next_frame(fd, buf, 10000, &f) || f.h.kind != mts_bus::Kind::ack) return -1;
    if (mts_bus::send_frame(fd, mts_bus::header(mts_bus::Kind::option, kNotifyAdded, 1, 17), nullptr, 0) != 0 ||
        !next_frame(fd, buf, 10000, &f) || f.h.kind != mts_bus::Kind::ack || f.h.token != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

// The records a notification carries: its reply head's entry count.
uint32_t records_in(const mts_bus::Frame &f) {
    const uint8_t *p = f.payload + 12;
    return f.h.payload_len < 16 ? 0 : uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class SyncTest : public DaemonTest {
protected:
    void TearDown() override {
        for (int fd : subscribers) close(fd);
        DaemonTest::TearDown();
    }

    // `ostrel sync --json` with |args|: its exit status and its answer.
    int sync(json *answer, const std::vector<std::string> &args = {}) const {
        std::vector<std::string> argv = {kToolPath, "sync", "--json", "--bus", bus};
        argv.insert(argv.end(), args.begin(), args.end());
        Peer tool(argv);
        std::string out;
        while (const std::optional<std::string> l = tool.line(30)) out += *l;
        *answer = json::parse(out, nullptr, false);
        return tool.finish();
    }

    std::vector<int> subscribers;
};

TEST_F(SyncTest, AfterSyncAChangeOfAHundredFilesIsReadEverywhereAndEachOfFiftySubscribersHasItsNotifications) {
    Peer d = daemon(4);
    for (int i = 0; i < kSubscribers; ++i) {
        subscribers.push_back(subscriber(bus));
        ASSERT_GE(subscribers.back(), 0) << "subscriber " << i;
    }
    json before, after;
    ASSERT_EQ(sync(&before), 0) << before;
    EXPECT_EQ(before["generation"], 0) << "nothing changed since the store was read";
    const fs::path ca = fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem";
    for (int i = 0; i < kFiles; ++i) fs::copy_file(ca, dir / "store" / ("new-ca-" + std::to_string(i) + ".pem"));
    ASSERT_EQ(sync(&after), 0) << after;
    EXPECT_GT(after["generation"].get<uint64_t>(), 0u);
    const uint64_t sent = after["notifications"].get<uint64_t>() - before["notifications"].get<uint64_t>();
    EXPECT_EQ(sent, (kFiles + 15u) / 16) << "a hundred records, at most 16 a notification";

    // A verification through a worker sees the new CA: the certificate it
    // issued is valid now.
    Peer verify({kFaultClientPath, "verify", (fs::path(kDemoDir) / "certs" / "unknown-ca.pem").string(), "5000"});
    EXPECT_EQ(verify.line_starting("result", 30).value_or("nothing"), "result 0x00000000");
    EXPECT_EQ(verify.finish(), 0);

    // Each subscriber has its first notification waiting already; the
    // rest follow as it reads (the hub holds what its socket cannot), and
    // nothing more comes.
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (size_t i = 0; i < subscribers.size(); ++i) {
        mts_bus::Frame f;
        ASSERT_TRUE(next_frame(subscribers[i], buf, 0, &f)) << "subscriber " << i << " has nothing waiting";
        uint64_t got = 1, records = records_in(f);
        EXPECT_EQ(f.h.opcode, kNotifyAdded);
        while (got < sent && next_frame(subscribers[i], buf, 10000, &f)) {
            EXPECT_EQ(f.h.opcode, kNotifyAdded);
            ++got;
            records += records_in(f);
        }
        EXPECT_EQ(got, sent) << "subscriber " << i;
        EXPECT_EQ(records, static_cast<uint64_t>(kFiles)) << "subscriber " << i;
        EXPECT_FALSE(next_frame(subscribers[i], buf, 0, &f)) << "subscriber " << i << " got more";
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(SyncTest, TheToolWaitsForASyncNoLongerThanItsTimeoutAndItsMargin) {
    Peer d = daemon(2);
    ASSERT_TRUE(stop_process(d.pid()));  // a daemon that hears nothing
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "store" / "new-ca.pem");
    json answer;
    EXPECT_EQ(sync(&answer, {"--timeout", "1"}), 4);
    EXPECT_EQ(answer["error"]["message"], "ostrel-simd on the bus at " + bus + " did not answer within 3 s") << answer;
    kill(d.pid(), SIGCONT);
    ASSERT_EQ(sync(&answer), 0) << answer;
    EXPECT_EQ(answer["generation"], 1);
    EXPECT_EQ(answer["notifications"], 1);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(SyncTest, ASyncWithoutItsWaitIsRefusedAndTheIdentityTellsTheGeneration) {
    Peer d = daemon(1);
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "store" / "new-ca.pem");
    json answer;
    ASSERT_EQ(sync(&answer), 0) << answer;
    // A raw control request: the identity, then the store's state.
    const int fd = mts_bus::connect_bus(bus.c_str());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    mts_bus::Frame f;
    ASSERT_TRUE(next_frame(fd, buf, 10000, &f));  // the greeting
    const uint8_t control[8] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0};
    const auto ask = [&](uint32_t opcode, const std::vector<uint8_t> &payload, uint32_t token) {
        mts_bus::Header h = mts_bus::header(mts_bus::Kind::send, opcode, token);
        std::copy(control, control + 8, h.addr);
        h.flags = payload.empty() ? 0 : mts_bus::kFlagPayload;
        h.payload_len = static_cast<uint32_t>(payload.size());
        EXPECT_EQ(mts_bus::send_frame(fd, h, payload.data(), 0), 0);
        EXPECT_TRUE(next_frame(fd, buf, 10000, &f));
        return std::vector<uint8_t>(f.payload, f.payload + f.h.payload_len);
    };
    const auto word = [](const std::vector<uint8_t> &b, size_t at) {
        return b.size() < at + 4 ? 0xFFFFFFFFu
                                 : uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
    };
    const std::vector<uint8_t> id = ask(4, {}, 1);
    ASSERT_EQ(id.size(), 4u + 8260u + 16u + 20u);  // the service's clock follows the store's state
    EXPECT_EQ(word(id, 0), 0u);
    EXPECT_EQ(word(id, 4 + 8260), 0u);
    EXPECT_EQ(word(id, 4 + 8264), 1u) << "generation 1, low word";
    EXPECT_EQ(word(id, 4 + 8272), 1u) << "one notification sent";
    EXPECT_EQ(word(id, 4 + 8276), 0u) << "the clock is real time";
    struct Case {
        std::vector<uint8_t> payload;
        uint32_t status;
    };
    const Case cases[] = {
        {{}, EINVAL},                                     // no wait
        {{0, 0, 0, 0}, EINVAL},                           // a wait of 0
        {{0, 0x36, 0xEE, 0x81}, EINVAL},                  // past an hour
        {{0, 0, 0x03, 0xE8, 0}, EINVAL},                  // a byte more
        {{0, 0, 0x03, 0xE8}, 0},                          // a second
    };
    uint32_t token = 2;
    for (const Case &c : cases) {
        const std::vector<uint8_t> got = ask(5, c.payload, token++);
        EXPECT_EQ(word(got, 0), c.status) << c.payload.size();
        if (c.status == 0) {
            EXPECT_EQ(got.size(), 4u + 16u);
        }
    }
    close(fd);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
