// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the ostrel-simd tests share: a temporary directory with a copy of the
// demo store and a bus socket path inside it, named in MTS_STANDIN_BUS for
// the clients a test starts, and a daemon on that bus.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_paths.h"
#include "support/peer.h"

namespace bus_test {

// The processes whose parent is |pid|: a daemon's workers.
inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        std::getline(in, line);
        const size_t close = line.rfind(')');  // the command may hold blanks
        pid_t ppid = 0;
        char state = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == pid)
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Stops process |pid| with SIGSTOP and waits until every thread of it has
// stopped, at most a minute; false when it did not.  The signal wakes one
// thread, which stops the others when it runs: on a loaded machine another
// thread may go on working until then.
inline bool stop_process(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    do {
        size_t threads = 0, stopped = 0;
        std::error_code ec;
        for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(t.path() / "stat");
            std::string line;
            std::getline(in, line);
            const size_t close = line.rfind(')');  // the state follows the command
            ++threads;
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') ++stopped;
        }
        if (threads != 0 && stopped == threads) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simd-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::copy(std::filesystem::path(kDemoDir) / "store", dir / "store");
        bus = (dir / "run" / "bus").string();
        setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MTS_STANDIN_BUS");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // A daemon on the test's bus with |workers| and |faults|, started when
    // this returns.
    Peer daemon(int workers, const std::vector<std::string> &faults = {}) const {
        std::vector<std::string> argv = {kSimdPath, "--store",   (dir / "store").string(),
                                         "--bus",   bus,         "--workers", std::to_string(workers)};
        for (const std::string &f : faults) argv.insert(argv.end(), {"--fault", f});
        Peer d(argv, true);
        EXPECT_TRUE(d.line_starting("ostrel-simd: started").has_value());
        return d;
    }

    std::filesystem::path dir;
    std::string bus;
};

}  // namespace bus_test
