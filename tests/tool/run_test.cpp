// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel run -- CMD: the command gets a ready private service of its own
// and the environment to reach it, the run exits with the command's status
// and leaves nothing behind, also when the command is killed, when the run
// is stopped and when the daemon cannot start; many runs at once never meet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "support/peer.h"
#include "tool_paths.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// The processes whose command line names |text|.  A process may end while
// it is looked at: then its command line reads short, or not at all.
std::vector<pid_t> processes_naming(const std::string &text) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int fd = open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string cmdline;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) cmdline.append(buf, static_cast<size_t>(n));
        close(fd);
        if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The lines KEY=VALUE of |text|, as a map.
std::map<std::string, std::string> variables(const std::string &text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Each test's private directories go into a TMPDIR of its own, which must
// be empty again at its end.
class RunTest : public ::testing::Test {
protected:
    static constexpr const char *kChanged[] = {"TMPDIR", "XDG_RUNTIME_DIR", "MTS_STANDIN_BUS", "OSTREL_STORE_ROOT",
                                               "OSTREL_STORE"};
    void SetUp() override {
        std::string templ = "/tmp/ostrel-run-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        tmp = templ;
        for (const char *name : kChanged)
            if (const char *v = std::getenv(name)) saved[name] = v;
        setenv("TMPDIR", tmp.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("OSTREL_STORE");  // a store of the caller's own would only add notes
    }
    void TearDown() override {
        for (const char *name : kChanged) {
            const auto it = saved.find(name);
            if (it != saved.end())
                setenv(name, it->second.c_str(), 1);
            else
                unsetenv(name);
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    // What the runs left in TMPDIR.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(tmp))
            if (e.path().filename() != "user") out.push_back(e.path().filename().string());
        return out;
    }
    static std::string cert(const std::string &name) { return (fs::path(kDemoDir) / "certs" / name).string(); }

    fs::path tmp;
    std::map<std::string, std::string> saved;
};

TEST_F(RunTest, TheCommandGetsAReadyPrivateServiceAndItsEnvironmentAndTheRunExitsWithItsStatus) {
    setenv("MTS_STANDIN_BUS", "/nowhere/bus", 1);  // the caller's own, replaced for the command
    setenv("OSTREL_RUN_TEST_MARK", "kept as it is", 1);
    const std::string script = std::string("env; stat -c mode=%a \"$(dirname \"$MTS_STANDIN_BUS\")\"; ") + kToolPath +
                               " --quiet verify " + cert("valid.pem") + " && echo verified; exit 7";
    const ToolRun r = run_tool({"run", "--workers", "1", "--", "sh", "-c", script});
    unsetenv("OSTREL_RUN_TEST_MARK");
    EXPECT_EQ(r.exit, 7) << r.err;
    const std::map<std::string, std::string> env = variables(r.out);
    const fs::path dir = fs::path(env.at("MTS_STANDIN_BUS")).parent_path();
    EXPECT_EQ(dir.parent_path(), tmp) << "the private directory is made in TMPDIR";
    EXPECT_EQ(env.at("MTS_STANDIN_BUS"), (dir / "bus").string());
    EXPECT_EQ(env.at("OSTREL_STORE_ROOT"), (dir / "runtime-store").string());
    EXPECT_EQ(env.at("OSTREL_RUN_STORE"), (dir / "store").string());
    EXPECT_EQ(env.at("OSTREL_RUN_TEST_MARK"), "kept as it is");
    const char *caller_notify = std::getenv("NOTIFY_SOCKET");  // set when the tests run under systemd
    EXPECT_EQ(env.count("NOTIFY_SOCKET") != 0 ? env.at("NOTIFY_SOCKET") : "", caller_notify ? caller_notify : "")
        << "the daemon's notification socket is its own";
    EXPECT_EQ(env.at("mode"), "700");
    EXPECT_NE(r.out.find("\nverified\n"), std::string::npos) << r.out;
    // A command that fails gets the end of the daemon's log on standard error.
    EXPECT_NE(r.err.find("ostrel run: the end of ostrel-simd's log:\nostrel-simd: started on " + (dir / "bus").string()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunTest, WithoutAStoreTheCommandChangesACopyAndWithOneItChangesThatStoreItself) {
    // The copy: the CA copied in is served at once after a sync, and the
    // demo store itself stays as it was.
    const std::string add = "cp " + cert("unknown-root-ca.pem") + " \"$OSTREL_RUN_STORE\"/ && " + kToolPath +
                            " --quiet sync && " + kToolPath + " --quiet verify " + cert("unknown-ca.pem");
    ToolRun r = run_tool({"run", "--workers", "1", "--", "sh", "-c", add});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_FALSE(fs::exists(fs::path(kDemoDir) / "store" / "unknown-root-ca.pem"));
    EXPECT_TRUE(r.err.empty()) << r.err;

    const fs::path mine = tmp / "user";
    fs::copy(fs::path(kDemoDir) / "store", mine, fs::copy_options::recursive);
    r = run_tool({"run", "--store", mine.string(), "--workers", "1", "--", "sh", "-c",
                  "[ \"$OSTREL_RUN_STORE\" = " + mine.string() + " ] && " + add});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(mine / "unknown-root-ca.pem")) << "the store named is served and kept";
    EXPECT_TRUE(fs::exists(mine / "root-ca.pem"));
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunTest, SignalsToTheRunReachTheCommandAndTheServiceStopsAndGoes) {
    struct Case {
        int sig;         // sent to the run; 0: the command kills itself
        int exit;
    };
    for (const Case c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGINT, 128 + SIGINT}, Case{SIGHUP, 128 + SIGHUP},
                         Case{0, 128 + SIGKILL}}) {
        SCOPED_TRACE(c.sig);
        const std::string script = std::string("echo \"$MTS_STANDIN_BUS\"; ") +
                                   (c.sig == 0 ? "kill -KILL $$" : "exec tail -f /dev/null");
        bus_test::Peer run({kToolPath, "run", "--workers", "1", "--", "sh", "-c", script});
        const std::optional<std::string> bus = run.line(30);
        ASSERT_TRUE(bus.has_value());
        const fs::path dir = fs::path(*bus).parent_path();
        if (c.sig != 0) {  // a command that kills itself may have ended the run already
            EXPECT_FALSE(processes_naming(dir.string()).empty()) << "the daemon serves";
        }
        EXPECT_EQ(c.sig == 0 ? run.finish(30) : run.stop(c.sig, 30), c.exit);
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(processes_naming(dir.string()).empty()) << "the daemon and its workers are gone";
    }
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunTest, ADaemonThatCannotStartOrIsNotReadyIsOneLineAndLeavesNothing) {
    // Refused at its start: its own status and its reason.
    std::vector<std::string> args = {"run"};
    for (int i = 0; i < 65; ++i) args.insert(args.end(), {"--fault", "opcode=8438,action=drop"});
    args.insert(args.end(), {"--", "true"});
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "ostrel run: ostrel-simd ended before it was ready: ostrel-simd: cannot start: there are 64 "
                     "faults already\n");
    EXPECT_TRUE(left_behind().empty());

    // One that never says it is ready, beside a copy of the tool: the run
    // gives up after 10 s, stops it and exits 4.
    const fs::path bin = tmp / "user";
    fs::create_directory(bin);
    fs::copy_file(kToolPath, bin / "ostrel");
    {
        std::ofstream fake(bin / "ostrel-simd");
        fake << "#!/bin/sh\nexec tail -f /dev/null \"$0\"\n";  // it names itself while it runs
    }
    fs::permissions(bin / "ostrel-simd", fs::perms::owner_all);
    bus_test::Peer slow({(bin / "ostrel").string(), "run", "--", "true"}, true);
    const std::optional<std::string> line = slow.line(60);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->rfind("ostrel run: ostrel-simd was not ready within 10 s (its log: ", 0), 0u) << *line;
    EXPECT_EQ(slow.finish(30), 4);
    EXPECT_TRUE(processes_naming((bin / "ostrel-simd").string()).empty()) << "the daemon that was never ready is stopped";
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunTest, WhatTheRunCannotDoIsRefusedBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const Case cases[] = {
        {{"run"}, 2, "ostrel run: "},
        {{"run", "--store", "/nonexistent", "--", "true"}, 2, "ostrel run: --store /nonexistent: not a directory\n"},
        {{"run", "--fault", "bogus", "--", "true"}, 2, "ostrel run: bad fault 'bogus': "},
    };
    for (const Case &c : cases) {
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args.size();
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // A command that cannot be found ends as a shell tells it; under
    // valgrind the spawn's child reports it only through its status.
    const ToolRun r = run_tool({"run", "--workers", "1", "--", "/nonexistent/cmd"});
    EXPECT_EQ(r.exit, 127);
    if (kToolWrapper[0][0] == '\0') {
        EXPECT_EQ(r.err.rfind("ostrel run: cannot run /nonexistent/cmd: No such file", 0), 0u) << r.err;
    }
    EXPECT_TRUE(left_behind().empty());
}

TEST_F(RunTest, SixteenRunsAtOnceEachHaveTheirOwnServiceAndStore) {
    constexpr int kRuns = 16;
    // Each adds a CA to its own store and finds it there, and only there.
    const std::string script = "echo \"$MTS_STANDIN_BUS\"; cp " + cert("unknown-root-ca.pem") +
                               " \"$OSTREL_RUN_STORE\"/mine.pem && " + kToolPath + " --quiet sync && " + kToolPath +
                               " certs | grep -c mine.pem";
    std::vector<bus_test::Peer> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back(std::vector<std::string>{kToolPath, "run", "--workers", "1", "--", "sh", "-c", script});
    std::set<std::string> buses;
    for (bus_test::Peer &run : runs) {
        const std::optional<std::string> bus = run.line(60), found = run.line(60);
        ASSERT_TRUE(bus && found);
        buses.insert(*bus);
        EXPECT_EQ(*found, "1") << *bus;
        EXPECT_EQ(run.finish(60), 0) << *bus;
    }
    EXPECT_EQ(buses.size(), static_cast<size_t>(kRuns));
    EXPECT_TRUE(left_behind().empty());
}

}  // namespace
}  // namespace ostrel::test
