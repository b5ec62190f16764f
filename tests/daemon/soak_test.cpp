// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A bounded soak of ostrel-simd: sixteen client processes with mixed
// requests while the store changes and two clients are killed.  Every
// answer must be right, and the daemon must end where it settled: its open
// descriptors back to their number, its resident memory within a few
// percent.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_paths.h"
#include "daemon_fixture.h"
#include "support/peer.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;

size_t open_fds(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:" && in >> value) return value;
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

class SoakTest : public DaemonTest {
protected:
    std::vector<Peer> clients(int count, int requests) const {
        std::vector<Peer> out;
        const std::string certs = (fs::path(kDemoDir) / "certs").string();
        for (int i = 0; i < count; ++i)
            out.emplace_back(std::vector<std::string>{kSoakClientPath, certs, std::to_string(requests)}, true);
        return out;
    }

    // Adds or removes a CA of the store, in one step either way.
    void toggle_store(bool add) const {
        const fs::path in_store = dir / "store" / "unknown-root-ca.pem";
        if (!add) return fs::remove(in_store), void();
        fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "new.pem",
                      fs::copy_options::overwrite_existing);
        fs::rename(dir / "new.pem", in_store);
    }
};

TEST_F(SoakTest, SixteenClientsWhileTheStoreChangesAndTwoAreKilled) {
    // The journal of calls keeps up to its bound by design (its memory is
    // measured on its own, bench/): here it would fill while the memory is
    // watched for leaks.
    Peer d({kSimdPath, "--store", (dir / "store").string(), "--bus", bus, "--journal", "0"}, true);
    ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
    const size_t fds = open_fds(d.pid());  // before any client
    for (Peer &c : clients(16, 60)) ASSERT_EQ(c.finish(30), 0);  // every worker and arena in use once
    const long settled = resident_kib(d.pid());

    std::vector<Peer> running = clients(16, 500);
    std::mt19937 random(12345);
    std::vector<size_t> killed = {random() % 16, 0};
    do killed[1] = random() % 16; while (killed[1] == killed[0]);
    for (int change = 0; change < 8; ++change) {  // while the clients run
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + random() % 30));
        toggle_store(change % 2 == 0);
        if (change == 1 || change == 2) running[killed[static_cast<size_t>(change - 1)]].kill9();
    }
    for (size_t i = 0; i < running.size(); ++i) {
        if (i == killed[0] || i == killed[1]) continue;
        EXPECT_EQ(running[i].line_starting("ok", 60), "ok 500") << "client " << i;
        EXPECT_EQ(running[i].finish(30), 0) << "client " << i;
    }
    for (int i = 0; i < 500 && open_fds(d.pid()) != fds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_fds(d.pid()), fds);
#ifndef OSTREL_DAEMON_SANITIZED
    const long now = resident_kib(d.pid());
    EXPECT_LE(now, settled + settled / 20 + 1024) << "settled at " << settled << " KiB";
#else
    (void)settled;
#endif
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
