// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd as applications meet it: C programs in processes of their
// own verify, list and receive store changes through the bus; the daemon
// starts, stops and refuses as it says, and reads its command line as its
// help does.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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

// A store directory that goes is logged as gone, the tool's -v says so,
// and once it is back it is logged and served again.
TEST_F(SimdTest, AStoreThatGoesIsLoggedToldByTheToolAndServedWhenBack) {
    Peer d = daemon();
    const std::string store = (dir / "store").string();
    fs::rename(dir / "store", dir / "away");
    EXPECT_EQ(d.line_starting("ostrel-simd: store directory"),
              "ostrel-simd: store directory gone: " + store + "; serving nothing until it returns");
    Peer told({kToolPath, "-v", "ldap-group", "corp-directory"}, true);
    const std::string using_line = told.line_starting("ostrel: using").value_or("");
    EXPECT_TRUE(using_line.ends_with("; the store directory is gone: it serves nothing until it returns")) << using_line;
    told.finish();
    fs::rename(dir / "away", dir / "store");
    EXPECT_EQ(d.line_starting("ostrel-simd: store directory"),
              "ostrel-simd: store directory back: " + store + "; serving it again");
    // A request after the change waits for the reading that serves it.
    Peer app({kCClientPath, (fs::path(kDemoDir) / "certs" / "valid.pem").string(), "corp-directory"});
    EXPECT_EQ(app.line_starting("verify"), "verify 0");
    EXPECT_EQ(app.line_starting("ldap"), "ldap 1");
    app.kill9();
    Peer quiet({kToolPath, "-v", "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(quiet.line_starting("ostrel: using").value_or("").find("is gone"), std::string::npos);
    quiet.finish();
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// The processes of a daemon: itself, then its workers.
std::vector<pid_t> daemon_processes(pid_t daemon) {
    std::vector<pid_t> out = {daemon};
    std::ifstream children("/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/children");
    for (pid_t p; children >> p;) out.push_back(p);
    return out;
}

// What the descriptors of process |pid| that start with |kind| name
// ("socket:[1234]", "anon_inode:inotify"); none once it has ended.
std::vector<std::string> open_files(pid_t pid, const std::string &kind) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(e.path(), link_ec).string();
        if (target.rfind(kind, 0) == 0) out.push_back(target);
    }
    return out;
}

// The inotify instances that process |pid| holds.
int inotify_instances(pid_t pid) { return static_cast<int>(open_files(pid, "anon_inode:inotify").size()); }

// One watcher for the whole daemon: its workers, forked from its reading
// of the store, watch nothing and keep none of its descriptors.
TEST_F(SimdTest, TheDaemonWatchesTheStoreOnceAndItsWorkersNot) {
    Peer d = DaemonTest::daemon(3);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 3u);
    EXPECT_EQ(inotify_instances(d.pid()), 1);
    // A worker lets the daemon's descriptors go first thing after the fork.
    auto settled = [&] {
        return std::all_of(workers.begin(), workers.end(), [](pid_t p) { return inotify_instances(p) == 0; });
    };
    for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (pid_t p : workers) EXPECT_EQ(inotify_instances(p), 0) << "worker " << p;
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// One change of one file costs one read of it in the whole daemon, its
// workers included, and no read of the files that did not change; a
// request after the change is answered from it.
TEST_F(SimdTest, TheWholeDaemonReadsAChangedFileOnceAndNoOtherFile) {
    std::string strace;
    for (const char *at : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"})
        if (access(at, X_OK) == 0) strace = at;
    if (strace.empty()) GTEST_SKIP() << "needs strace";
    const fs::path trace = dir / "trace";
    Peer d({strace, "-f", "-qq", "-e", "trace=openat", "-o", trace.string(), kSimdPath, "--store",
            (dir / "store").string(), "--bus", bus, "--workers", "2"},
           true);
    ASSERT_TRUE(d.line_starting("ostrel-simd: started", 30).has_value());
    const std::vector<pid_t> traced = daemon_processes(d.pid());
    ASSERT_EQ(traced.size(), 2u) << "strace and the daemon";
    // strace stopped early would let the daemon go on alone: on a path
    // that ends the test before its stop, it is stopped too.
    struct StopAtEnd {
        pid_t pid;
        ~StopAtEnd() {
            if (pid > 0) kill(pid, SIGTERM);
        }
    } stop_daemon{traced[1]};
    ASSERT_EQ(children_of(traced[1]).size(), 2u) << "two workers";
    // The opens of store file |file| by any process of the daemon.
    auto opens = [&](const std::string &file) {
        int n = 0;
        std::ifstream in(trace);
        for (std::string line; std::getline(in, line);) n += line.find("/store/" + file + "\"") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 300 && opens("root-ca.pem") < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(opens("root-ca.pem"), 1) << "the store is read once at start, for every process";
    {
        const fs::path other = fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem";
        std::ifstream in(other, std::ios::binary);
        std::ofstream(dir / "store" / "issuing-ca.pem", std::ios::binary | std::ios::trunc) << in.rdbuf();
    }
    ASSERT_TRUE(d.line_starting("ostrel-simd: store change", 30).has_value());
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    Peer c({kCClientPath, valid, "corp-directory"});
    EXPECT_EQ(c.line_starting("verify"), "verify 20") << "its issuer is gone from the store";
    c.kill9();  // it would wait for a notification
    for (int i = 0; i < 300 && opens("issuing-ca.pem") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(opens("issuing-ca.pem"), 2);
    EXPECT_EQ(opens("root-ca.pem"), 1);
    ASSERT_EQ(kill(traced[1], SIGTERM), 0);
    stop_daemon.pid = -1;
    const int status = d.finish(30);
#ifdef OSTREL_DAEMON_SANITIZED
    EXPECT_NE(status, -1) << "it stops (the leak checker does not run under strace)";
#else
    EXPECT_EQ(status, 0);
#endif
}

TEST_F(SimdTest, TheTimeoutExampleRecoversFromAnOpenWhileTheDaemonIsStopped) {
    if (kTimeoutExamplePath[0] == '\0') GTEST_SKIP() << "the examples are not built";
    Peer d = DaemonTest::daemon(1);
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    ASSERT_TRUE(stop_process(d.pid()));
    // Its first open waits 2 s for a greeting that does not come and then
    // closes that connection; the daemon goes on once it has, during the
    // second open.  The example's only socket is its bus connection; its
    // waits for answers are the library's own (10 s), so that a loaded
    // machine cannot make the verification time out.
    Peer app({kTimeoutExamplePath, valid}, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> first;
    while (first.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        first = open_files(app.pid(), "socket:");
    }
    ASSERT_FALSE(first.empty()) << "the example never connected";
    auto holds_first = [&] {
        const std::vector<std::string> now = open_files(app.pid(), "socket:");
        return std::find(now.begin(), now.end(), first[0]) != now.end();
    };
    while (holds_first() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
    EXPECT_EQ(app.line_starting("attempt 1:", 30).value_or("none"),
              "attempt 1: the endpoint is gone (errno " + std::to_string(ETIMEDOUT) + "); opening a new one");
    // The new endpoint verifies.  A daemon that a loaded machine wakes late
    // may let that open time out too: the example then opens another.
    std::string verdict = "none";
    for (std::optional<std::string> l; (l = app.line_starting("attempt ", 30));) {
        verdict = l->substr(l->find(':') + 1);
        if (verdict.find("the endpoint is gone") == std::string::npos) break;
    }
    EXPECT_EQ(verdict, " valid (status 0)");
    EXPECT_EQ(app.line_starting("records:").value_or("none").rfind("records: ", 0), 0u);
    EXPECT_EQ(app.finish(), 0);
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
    const std::string named_daemon =
        ": ostrel-simd " + std::string(kVersion) + " on the store " + store + ", runtime store " + bus + ".runtime-store";
    const std::string fallback_daemon = ": ostrel-simd " + std::string(kVersion) + " on the store " + empty +
                                        ", runtime store " + default_bus + ".runtime-store";
    struct Case {
        const char *bus_env, *store_env;
        std::vector<std::string> args;  // before and after the subcommand
        int exit;
        std::string line;  // the first line of standard error
    } const cases[] = {
        {"named", nullptr, {}, 0, "ostrel: using the bus at " + bus + " (named by MTS_STANDIN_BUS)" + named_daemon},
        {"named", nullptr, {"--bus", default_bus}, 1,
         "ostrel: using the bus at " + default_bus + " (named by --bus)" + fallback_daemon},
        {"named", nullptr, {"--store", empty}, 1,
         "ostrel: using the simulator in process, store " + empty + " (named by --store)"},
        // The bus comes first; that its store is not the one named is told.
        {"named", "empty", {}, 0,
         "ostrel: the service on the bus at " + bus + " serves the store " + store + ", not " + empty +
             " that OSTREL_STORE names"},
        {nullptr, "store", {}, 0, "ostrel: using the simulator in process, store " + store + " (named by OSTREL_STORE)"},
        {nullptr, nullptr, {}, 1,
         "ostrel: using the bus at " + default_bus + " (the default bus: a hub serves it)" + fallback_daemon},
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

// Another user may plant a link where the default bus's directory belongs
// (/tmp/ostrel-UID, or under XDG_RUNTIME_DIR): the daemon will not make its
// socket and runtime store through it, and the tool will not talk through
// it; each says so in one line that names the link.
TEST_F(SimdTest, APlantedLinkForTheDefaultBusIsRefusedByTheDaemonAndTheTool) {
    const fs::path theirs = dir / "theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    fs::create_directories(dir / "xdg");
    fs::create_directory_symlink(theirs, dir / "xdg" / "ostrel");
    const ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "xdg").c_str());
    const ScopedEnv no_bus("MTS_STANDIN_BUS", nullptr);
    const std::string link = (dir / "xdg" / "ostrel").string();
    const std::string why = link + " is a symbolic link, which the bus does not follow";
    Peer d({kSimdPath, "--store", (dir / "store").string(), "--workers", "1"}, true);
    EXPECT_EQ(d.line(), "ostrel-simd: cannot start: " + why);
    EXPECT_EQ(d.finish(), 1);
    EXPECT_TRUE(fs::is_empty(theirs));
    // A hub behind the link: the tool does not reach it through the link.
    Peer behind({kSimdPath, "--store", (dir / "store").string(), "--bus", (theirs / "bus").string(), "--workers", "1"},
                true);
    ASSERT_TRUE(behind.line_starting("ostrel-simd: started").has_value());
    Peer tool({kToolPath, "ldap-group", "corp-directory"}, true);
    EXPECT_EQ(tool.line(), "ostrel: the default bus at " + link + "/bus cannot be used (" + std::strerror(ELOOP) +
                               ": " + why + "); answering from the simulator in process on the demo store");
    EXPECT_EQ(tool.line(), "corp-directory: in use");
    EXPECT_EQ(tool.finish(), 0);
    EXPECT_EQ(behind.stop(SIGTERM), 0);
}

// A store file flipped between a PEM certificate, /dev/zero and a FIFO
// while the daemon and its workers read the store: it keeps answering,
// names the file it skips, and stops on SIGTERM.
TEST_F(SimdTest, SurvivesAStoreFileSwappedWhileItIsRead) {
    Peer d = DaemonTest::daemon(2);
    const fs::path pem = dir / "root.pem", fifo = dir / "fifo";
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", pem);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const fs::path targets[] = {pem, "/dev/zero", fifo};
        const fs::path link = dir / "link";
        for (unsigned i = 0; !stop && i < 4000; ++i) {
            std::error_code ec;
            fs::remove(link, ec);
            fs::create_symlink(targets[i % 3], link);
            fs::rename(link, dir / "store" / "swapped.pem");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string valid = (fs::path(kDemoDir) / "certs" / "valid.pem").string();
    for (int i = 0; i < 3; ++i) {
        Peer tool({kToolPath, "verify", valid});
        EXPECT_EQ(tool.finish(), 0);
        Peer certs({kToolPath, "certs"});
        EXPECT_EQ(certs.finish(), 0);
    }
    // Past the longest a change waits while events keep coming, so the
    // store is read while the file still flips.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    flipper.join();
    fs::remove(dir / "store" / "swapped.pem");
    fs::create_symlink("/dev/zero", dir / "store" / "swapped.pem");
    const std::optional<std::string> skipped = d.line_starting("ostrel-simd: store file skipped: swapped.pem");
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, "ostrel-simd: store file skipped: swapped.pem: not a regular file");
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

// The names in a directory.
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// The runtime store beside the bus: made at the start with a file for
// each CA on a chain, rewritten when the store changes, kept by one daemon
// at a time, taken over after a daemon that was killed, gone at the stop.
TEST_F(SimdTest, KeepsItsRuntimeStoreBesideItsBusForOneDaemonAtATime) {
    const fs::path runtime_store = bus + ".runtime-store";
    using Names = std::set<std::string>;
    {
        Peer d = daemon();
        EXPECT_EQ(names_in(runtime_store), (Names{".ostrel-runtime-store", "intermediate-ca.pem", "root-ca.pem"}));
        fs::remove(dir / "store" / "intermediate-ca.pem");
        for (int i = 0; i < 1000 && fs::exists(runtime_store / "intermediate-ca.pem"); ++i) usleep(10000);
        EXPECT_EQ(names_in(runtime_store), (Names{".ostrel-runtime-store", "root-ca.pem"}));
        const std::string other_bus = (dir / "other-bus").string();
        Peer second({kSimdPath, "--store", (dir / "store").string(), "--bus", other_bus, "--runtime-store",
                     runtime_store.string()},
                    true);
        EXPECT_EQ(second.line_starting("ostrel-simd: cannot"),
                  "ostrel-simd: cannot start: runtime store " + runtime_store.string() + ": kept by another process");
        EXPECT_EQ(second.finish(), 1);
        EXPECT_EQ(d.stop(SIGKILL), -1);
    }
    EXPECT_TRUE(fs::exists(runtime_store / "root-ca.pem")) << "what a killed daemon leaves";
    Peer d = daemon();
    EXPECT_EQ(names_in(runtime_store), (Names{".ostrel-runtime-store", "root-ca.pem"}));
    EXPECT_EQ(d.stop(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(runtime_store));
}

// The store itself, empty at the start, is never taken for the runtime
// store: a bundle moved into it later would be overwritten by a CA's file
// and removed at the stop.
TEST_F(SimdTest, RefusesTheStoreAsItsRuntimeStore) {
    const fs::path empty = dir / "empty";
    fs::create_directory(empty);
    Peer d({kSimdPath, "--store", empty.string(), "--bus", bus, "--runtime-store", empty.string()}, true);
    EXPECT_EQ(d.line_starting("ostrel-simd: cannot"),
              "ostrel-simd: cannot start: runtime store " + empty.string() + ": is the store " + empty.string());
    EXPECT_EQ(d.finish(), 1);
    EXPECT_TRUE(fs::is_empty(empty));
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

// What a run of ostrel-simd that ends by itself printed, and its status.
struct Finished {
    int status = -1;
    std::string out, err;
};

std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

Finished run_simd(const std::vector<std::string> &args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(kSimdPath)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(kSimdPath, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Finished f;
    f.out = read_all(out[0]);  // the outputs are a few lines: no pipe fills
    f.err = read_all(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

TEST_F(SimdTest, HelpAndVersionGoToStandardOutputAndBadOptionsAreNamedInOneLine) {
    const Finished help = run_simd({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: ostrel-simd [--store DIR]", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(run_simd({"-h"}).out, help.out);
    const Finished version = run_simd({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ostrel-simd " + std::string(kVersion) + "\n");
    EXPECT_EQ(version.err, "");

    const std::string store = (dir / "store").string();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--bogus"}, "ostrel-simd: unknown option '--bogus' (see ostrel-simd --help)"},
        {{"stray"}, "ostrel-simd: unexpected argument 'stray' (see ostrel-simd --help)"},
        {{"--store"}, "ostrel-simd: --store needs a value (see ostrel-simd --help)"},
        {{"--store", "--bus", "x"}, "ostrel-simd: --store needs a value (see ostrel-simd --help)"},
        {{"--store="}, "ostrel-simd: --store '': an empty path"},
        {{"--workers", "0"}, "ostrel-simd: --workers '0': not a number from 1 to 64"},
        {{"--workers", "65"}, "ostrel-simd: --workers '65': not a number from 1 to 64"},
        {{"--workers", "abc"}, "ostrel-simd: --workers 'abc': not a number from 1 to 64"},
        {{"--workers=4x"}, "ostrel-simd: --workers '4x': not a number from 1 to 64"},
        {{"--workers", "-1"}, "ostrel-simd: --workers '-1': not a number from 1 to 64"},
        {{"--workers", "99999999999"}, "ostrel-simd: --workers '99999999999': not a number from 1 to 64"},
        {{"--store", store, "--fault", "opcode=8438"}, "ostrel-simd: --fault 'opcode=8438': "},
        {{"--store", store, "--fault", "opcode=8438,action=boom"},
         "ostrel-simd: --fault 'opcode=8438,action=boom': bad value for action: 'boom'; the actions are "
         "delay:N(ms|s) (up to 600 s), drop, nopayload, status:N and truncate:N\n"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.args.front());
        const Finished f = run_simd(r.args);
        EXPECT_EQ(f.status, 2);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(f.err.rfind(r.err, 0), 0u) << f.err;
        EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    }
}

// Socket activation on a socket of its own, no bus named: the runtime
// store lies beside the socket served, not beside the default bus (whose
// directory need not exist).
TEST_F(SimdTest, ASocketHandedInHasItsRuntimeStoreBesideIt) {
    const ScopedEnv no_bus("MTS_STANDIN_BUS", nullptr);
    fs::create_directories(dir / "xdg");
    const ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "xdg").c_str());  // no ostrel/ in it
    const std::string socket_path = (dir / "activated.sock").string();
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);  // no CLOEXEC: the daemon inherits it
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    const int high = fcntl(listener, F_DUPFD, 4);  // not 3 itself, which the shell makes it; one digit for sh
    ASSERT_GE(high, 4);
    ASSERT_LE(high, 9);
    close(listener);
    const std::string fd = std::to_string(high);
    const std::string script = "exec 3<&" + fd + " " + fd + "<&-; export LISTEN_FDS=1 LISTEN_PID=$$; exec \"$0\" \"$@\"";
    Peer d({"/bin/sh", "-c", script, kSimdPath, "--store", (dir / "store").string(), "--workers", "1"}, true);
    close(high);
    EXPECT_EQ(d.line_starting("ostrel-simd:"),
              "ostrel-simd: started on " + socket_path + " (store " + (dir / "store").string() + ", runtime store " +
                  socket_path + ".runtime-store, 1 worker processes, pid " + std::to_string(d.pid()) + ")");
    EXPECT_TRUE(fs::is_directory(socket_path + ".runtime-store"));
    EXPECT_FALSE(fs::exists(dir / "xdg" / "ostrel"));
    kill(d.pid(), SIGTERM);
    EXPECT_EQ(d.finish(), 0);
}

// One line says why it cannot start, not one of the daemon's and one of
// each worker's.
TEST_F(SimdTest, AStoreThatIsNotThereIsOneLineAndExitOne) {
    const std::string missing = (dir / "missing").string();
    const Finished f = run_simd({"--store", missing, "--bus", (dir / "bus").string(), "--workers", "2"});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "ostrel-simd: cannot start: cannot watch " + missing + ": No such file or directory\n");
}

TEST_F(SimdTest, TheDefaultWorkersAreTheCpusItMayRunOn) {
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only";
    CPU_ZERO(&two);
    for (size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
        if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &two), ++taken;
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);  // this thread; the daemon inherits it
    Peer d({kSimdPath, "--store", (dir / "store").string(), "--bus", bus}, true);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    const std::string started = d.line_starting("ostrel-simd: started").value_or("");
    EXPECT_NE(started.find(", 2 worker processes,"), std::string::npos) << started;
    EXPECT_EQ(children_of(d.pid()).size(), 2u);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
