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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_paths.h"
#include "daemon_fixture.h"
#include "support/peer.h"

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
    const std::string ended = d.line_starting("ostrel-simd: worker").value_or("");
    EXPECT_EQ(ended.rfind("ostrel-simd: worker " + std::to_string(workers[0]) + " ended (killed by SIGKILL); starting another", 0), 0u)
        << ended;
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    Peer c({kCClientPath, valid, "corp-directory"});
    EXPECT_EQ(c.line_starting("verify"), "verify 0");
    EXPECT_EQ(c.line_starting("records"), "records 3 (result 0)");
    std::vector<pid_t> now = children_of(d.pid());
    for (int i = 0; i < 1000 && now.size() < 4; ++i) {  // one that died young is replaced after a back-off
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = children_of(d.pid());
    }
    EXPECT_EQ(now.size(), 4u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    for (pid_t w : now) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the daemon";  // it waited for them
}

TEST_F(SimdTest, TheToolTakesTheNamedBusOrTheServedDefaultAndSaysWhich) {
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    {
        Peer d = daemon();
        Peer tool({kToolPath, "--verbose", "verify", valid}, true);
        EXPECT_EQ(tool.line_starting("ostrel:"), "ostrel: using the bus at " + bus);
        EXPECT_EQ(tool.finish(), 0);
    }
    // Nothing named: the default socket under XDG_RUNTIME_DIR, while it is
    // served and no store is named.
    const ScopedEnv no_bus("MTS_STANDIN_BUS", nullptr);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", dir.c_str());
    const std::string default_bus = (dir / "ostrel" / "bus").string();
    Peer d({kSimdPath, "--store", (dir / "store").string()}, true);
    const std::string started = d.line_starting("ostrel-simd: started").value_or("");
    EXPECT_EQ(started.rfind("ostrel-simd: started on " + default_bus + " ", 0), 0u) << started;
    Peer on_bus({kToolPath, "-v", "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(on_bus.line_starting("ostrel:"), "ostrel: using the bus at " + default_bus);
    Peer local({kToolPath, "-v", "--store", (dir / "store").string(), "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(local.line_starting("ostrel:"), "ostrel: using the simulator in process, store " + (dir / "store").string());
    EXPECT_EQ(on_bus.finish(), 0);
    EXPECT_EQ(local.finish(), 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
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
