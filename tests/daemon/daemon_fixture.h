// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the ostrel-simd tests share: a temporary directory with a copy of the
// demo store and a bus socket path inside it, named in MTS_STANDIN_BUS for
// the clients a test starts, and a daemon on that bus.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
