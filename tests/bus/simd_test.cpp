// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd as applications meet it: C programs in processes of their
// own verify, list and receive store changes through the bus; the daemon
// starts, stops and refuses as it says.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "bus_paths.h"
#include "daemon_fixture.h"
#include "peer.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope, then puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        if (old != nullptr) old_ = old;
        had_ = old != nullptr;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

// The processes whose parent is |pid|.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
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

class SimdTest : public DaemonTest {
protected:
    // A daemon of four workers.
    Peer daemon() const { return DaemonTest::daemon(4); }

    // Puts |name| of the demo certificates into the store in one step.
    void add_to_store(const std::string &name) const {
        fs::copy_file(fs::path(kDemoDir) / "certs" / name, dir / name);
        fs::rename(dir / name, dir / "store" / name);
    }
};

TEST_F(SimdTest, TwoCProgramsVerifyListAndReceiveTheSameStoreChange) {
    Peer d = daemon();
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    Peer one({kCClientPath, valid, "corp-directory"}), two({kCClientPath, valid, "corp-directory"});
    for (Peer *c : {&one, &two}) {
        EXPECT_EQ(c->line_starting("verify"), "verify 0");
        EXPECT_EQ(c->line_starting("ldap"), "ldap 1");
        EXPECT_EQ(c->line_starting("records"), "records 3 (result 0)");
        ASSERT_EQ(c->line_starting("registered"), "registered");
    }
    add_to_store("unknown-root-ca.pem");
    EXPECT_EQ(one.line_starting("notified"), "notified 1 1");  // certificates added, one record
    EXPECT_EQ(two.line_starting("notified"), "notified 1 1");
    EXPECT_EQ(one.finish(), 0);
    EXPECT_EQ(two.finish(), 0);
    EXPECT_EQ(d.line_starting("ostrel-simd: store change"),
              "ostrel-simd: store change: certificates added, 1 record(s), 2 endpoint(s) notified");
}

TEST_F(SimdTest, AKilledWorkerIsReplacedAndTheServiceGoesOn) {
    Peer d = daemon();
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 4u);  // --workers 4
    kill(workers[0], SIGKILL);
    EXPECT_EQ(d.line_starting("ostrel-simd: worker"),
              "ostrel-simd: worker " + std::to_string(workers[0]) + " ended; starting another");
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    Peer c({kCClientPath, valid, "corp-directory"});
    EXPECT_EQ(c.line_starting("verify"), "verify 0");
    EXPECT_EQ(c.line_starting("records"), "records 3 (result 0)");
    const std::vector<pid_t> now = children_of(d.pid());
    EXPECT_EQ(now.size(), 4u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    for (pid_t w : now) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the daemon";  // it waited for them
}

// The tool's order of choice: --store or --bus, MTS_STANDIN_BUS,
// OSTREL_STORE, a served default bus, the demo store; --verbose says which
// and why.  The fixture's daemon serves the store with the group in use;
// the one on the default bus serves an empty store.
TEST_F(SimdTest, TheToolTakesTheServiceInItsOrderOfChoiceAndSaysWhichAndWhy) {
    Peer named = daemon();
    const ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "xdg").c_str());
    const std::string default_bus = (dir / "xdg" / "ostrel" / "bus").string();
    const std::string store = (dir / "store").string(), empty = (dir / "empty").string();
    fs::create_directory(empty);
    Peer fallback({kSimdPath, "--store", empty, "--bus", default_bus, "--workers", "1"}, true);
    ASSERT_TRUE(fallback.line_starting("ostrel-simd: started").has_value());
    struct Case {
        const char *bus_env, *store_env;
        std::vector<std::string> args;  // before and after the subcommand
        int exit;
        std::string line;
    } const cases[] = {
        {"named", nullptr, {}, 0, "ostrel: using the bus at " + bus + " (named by MTS_STANDIN_BUS)"},
        {"named", nullptr, {"--bus", default_bus}, 1, "ostrel: using the bus at " + default_bus + " (named by --bus)"},
        {"named", nullptr, {"--store", empty}, 1,
         "ostrel: using the simulator in process, store " + empty + " (named by --store)"},
        {"named", "empty", {}, 0, "ostrel: using the bus at " + bus + " (named by MTS_STANDIN_BUS)"},
        {nullptr, "store", {}, 0, "ostrel: using the simulator in process, store " + store + " (named by OSTREL_STORE)"},
        {nullptr, nullptr, {}, 1, "ostrel: using the bus at " + default_bus + " (the default bus: a hub serves it)"},
        {nullptr, nullptr, {"--store", store, "--bus", bus}, 2,
         "ostrel ldap-group: --store and --bus name two services; give one of them"},
    };
    for (const Case &c : cases) {
        const ScopedEnv bus_env("MTS_STANDIN_BUS", c.bus_env ? bus.c_str() : nullptr);
        const std::string store_dir = c.store_env ? (dir / c.store_env).string() : "";
        const ScopedEnv store_env("OSTREL_STORE", c.store_env ? store_dir.c_str() : nullptr);
        std::vector<std::string> argv = {kToolPath, "-v"};
        const bool store_first = !c.args.empty() && c.args[0] == "--store";
        if (store_first) argv.insert(argv.end(), c.args.begin(), c.args.begin() + 2);
        argv.insert(argv.end(), {"ldap-group", "corp-directory"});
        argv.insert(argv.end(), c.args.begin() + (store_first ? 2 : 0), c.args.end());
        SCOPED_TRACE(c.line);
        Peer tool(argv, true);
        EXPECT_EQ(tool.line_starting("ostrel"), c.line);
        EXPECT_EQ(tool.finish(), c.exit);
    }
    // A default bus that a hub no longer serves: a note, then the demo store.
    fallback.kill9();
    const ScopedEnv no_bus("MTS_STANDIN_BUS", nullptr);
    Peer stale({kToolPath, "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(stale.line(), "ostrel: the default bus at " + default_bus +
                                " cannot be used (Connection refused: nothing serves the socket; is ostrel-simd "
                                "running?); answering from the simulator in process on the demo store");
    EXPECT_EQ(stale.line(), "corp-directory: in use");
    EXPECT_EQ(stale.finish(), 0);
    // No socket at all: the demo store without a word.
    fs::remove(default_bus);
    Peer quiet({kToolPath, "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(quiet.line(), "corp-directory: in use");
    EXPECT_EQ(quiet.finish(), 0);
}

TEST_F(SimdTest, StopsCleanlyOnSigintAndSigtermAndRemovesItsSocket) {
    for (const auto &[sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        Peer d = daemon();
        struct stat st;
        ASSERT_EQ(stat(bus.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        kill(d.pid(), sig);
        EXPECT_EQ(d.line_starting("ostrel-simd: stopping"), std::string("ostrel-simd: stopping on ") + name);
        EXPECT_EQ(d.line_starting("ostrel-simd: stopped"), "ostrel-simd: stopped");
        EXPECT_EQ(d.finish(), 0);
        EXPECT_FALSE(fs::exists(bus)) << name;
    }
}

TEST_F(SimdTest, RefusesASocketAnotherInstanceServesAndReplacesAStaleOne) {
    {
        Peer first = daemon();
        Peer second({kSimdPath, "--store", (dir / "store").string(), "--bus", bus}, true);
        EXPECT_EQ(second.line_starting("ostrel-simd:"), "ostrel-simd: cannot start: another bus is serving " + bus);
        EXPECT_EQ(second.finish(), 1);
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    // A socket file that nobody serves, as a killed daemon leaves it.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", bus.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    Peer d = daemon();
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
