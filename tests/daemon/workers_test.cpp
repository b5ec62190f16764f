// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's workers as their clients meet them: a greedy peer slows
// only itself and cannot make the daemon hold more than its bound; a worker
// that dies costs its clients no wait and the bus forgets what it held;
// places of workers that die young are filled again after a back-off,
// logged.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_paths.h"
#include "daemon_fixture.h"
#include "support/peer.h"
#include "support/raw_client.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;

std::string valid_pem() {
    std::ifstream in(fs::path(kDemoDir) / "certs" / "valid.pem", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The worker of |daemon| that is not |old|, once one runs (up to 10 s).
pid_t new_worker(pid_t daemon, pid_t old) {
    for (int i = 0; i < 1000; ++i) {
        for (pid_t w : children_of(daemon))
            if (w != old) return w;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

using WorkersTest = DaemonTest;

TEST_F(WorkersTest, ADeadWorkersRequestsFailAtOnceAndTheBusForgetsThem) {
    Peer d = daemon(2);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 2u);
    for (pid_t w : workers) kill(w, SIGSTOP);  // each takes two requests and answers none
    RawClient c(bus);
    ASSERT_GE(c.fd(), 0);
    const std::vector<uint8_t> verify = verify_payload(valid_pem());
    std::set<uint32_t> sent;
    for (int i = 0; i < 10; ++i) sent.insert(c.send(CERT_OPC_APP_REQ, verify));
    std::vector<RawClient::Answer> early;
    ASSERT_TRUE(c.sync(&early));
    EXPECT_TRUE(early.empty());

    kill(workers[0], SIGKILL);
    std::set<uint32_t> lost;
    for (int i = 0; i < 2; ++i) {  // before any answer: the other worker is still stopped
        const auto a = c.next();
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->error, EHOSTDOWN);
        lost.insert(a->token);
    }
    const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
    EXPECT_EQ(line.rfind("ostrel-simd: worker " + std::to_string(workers[0]) +
                             " ended (killed by SIGKILL); 2 request(s) it held failed; starting another",
                         0),
              0u)
        << line;
    kill(workers[1], SIGCONT);
    for (int i = 0; i < 8; ++i) {  // the rest are answered
        const auto a = c.next();
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->error, 0) << "token " << a->token;
        EXPECT_EQ(lost.count(a->token), 0u);
        EXPECT_EQ(sent.count(a->token), 1u);
    }

    // The connection may again hold as many requests as ever (1024): none
    // of the lost two still counts against it.
    const int bound = 1024;
    for (int i = 0; i < bound; ++i) ASSERT_NE(c.send(CERT_OPC_APP_REQ, verify), 0u);
    int answered = 0, refused = 0;
    for (int i = 0; i < bound; ++i) {
        const auto a = c.next();
        ASSERT_TRUE(a.has_value());
        (a->error == 0 ? answered : refused)++;
    }
    EXPECT_EQ(answered, bound);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Under load, with a generation of workers that took over at a change of
// the store, a worker's death still costs its clients no wait: each
// request is answered, or fails at once when the dead worker held it, and
// the service goes on.
TEST_F(WorkersTest, AWorkerKilledUnderLoadAfterAChangeFailsOnlyWhatItHeld) {
    Peer d = daemon(2);
    RawClient c(bus);
    ASSERT_GE(c.fd(), 0);
    const std::vector<uint8_t> verify = verify_payload(valid_pem());
    const int each = 300;  // all three rounds in flight at once, within a client's bound
    for (int i = 0; i < each; ++i) ASSERT_NE(c.send(CERT_OPC_APP_REQ, verify), 0u);
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "new.pem");
    fs::rename(dir / "new.pem", dir / "store" / "unknown-root-ca.pem");
    ASSERT_TRUE(d.line_starting("ostrel-simd: store change").has_value());
    std::vector<pid_t> workers = children_of(d.pid());
    for (int i = 0; i < 1000 && workers.size() != 2; ++i) {  // the generation before ends
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        workers = children_of(d.pid());
    }
    ASSERT_EQ(workers.size(), 2u);
    for (int i = 0; i < each; ++i) ASSERT_NE(c.send(CERT_OPC_APP_REQ, verify), 0u);
    kill(workers[0], SIGKILL);
    for (int i = 0; i < each; ++i) ASSERT_NE(c.send(CERT_OPC_APP_REQ, verify), 0u);
    int answered = 0, lost = 0;
    for (int i = 0; i < 3 * each; ++i) {
        const auto a = c.next();
        ASSERT_TRUE(a.has_value()) << "after " << i << " answers";
        ASSERT_TRUE(a->error == 0 || a->error == EHOSTDOWN) << a->error;
        (a->error == 0 ? answered : lost)++;
    }
    EXPECT_LE(lost, 2) << "a worker holds at most two";
    const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
    EXPECT_EQ(line.rfind("ostrel-simd: worker " + std::to_string(workers[0]) + " ended (killed by SIGKILL)", 0), 0u)
        << line;
    const uint32_t token = c.send(CERT_OPC_APP_REQ, verify);
    const auto a = c.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// The daemon's |n| workers once none of |old| is among them (up to 10 s).
std::vector<pid_t> generation_after(pid_t daemon, const std::vector<pid_t> &old, size_t n) {
    std::vector<pid_t> now;
    for (int i = 0; i < 1000; ++i) {
        now = children_of(daemon);
        const bool fresh = std::none_of(now.begin(), now.end(), [&](pid_t w) {
            return std::find(old.begin(), old.end(), w) != old.end();
        });
        if (now.size() == n && fresh) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return now;
}

// Every worker of a generation after a change is the daemon's own child,
// the first forked and the others cloned, and the process that cloned
// them is gone: each one's end is told with how it ended.
TEST_F(WorkersTest, EachWorkerAfterAChangeIsTheDaemonsChildAndHowItEndsIsTold) {
    Peer d = daemon(3);
    const std::vector<pid_t> first = generation_after(d.pid(), {}, 3);
    ASSERT_EQ(first.size(), 3u);
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "new.pem");
    fs::rename(dir / "new.pem", dir / "store" / "unknown-root-ca.pem");
    ASSERT_TRUE(d.line_starting("ostrel-simd: store change").has_value());
    const std::vector<pid_t> workers = generation_after(d.pid(), first, 3);
    ASSERT_EQ(workers.size(), 3u) << "a new generation of three, and nothing else";
    std::set<pid_t> left(workers.begin(), workers.end());
    for (pid_t w : workers) kill(w, SIGKILL);
    for (size_t i = 0; i < workers.size(); ++i) {
        const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
        pid_t pid = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "ostrel-simd: worker %d ended (killed by SIGKILL)", &pid), 1) << line;
        EXPECT_NE(line.find("ended (killed by SIGKILL)"), std::string::npos) << line;
        EXPECT_EQ(left.erase(pid), 1u) << line;
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(WorkersTest, AWorkerThatDiesYoungIsReplacedAfterABackoffThatDoubles) {
    Peer d = daemon(1);
    pid_t worker = new_worker(d.pid(), -1);
    std::vector<std::string> steps;
    for (int i = 0; i < 4; ++i) {
        ASSERT_GT(worker, 0);
        kill(worker, SIGKILL);
        const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
        const std::string head = "ostrel-simd: worker " + std::to_string(worker) + " ended (killed by SIGKILL); ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        steps.push_back(line.substr(head.size()));
        if (i == 3) break;
        worker = new_worker(d.pid(), worker);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"starting another in 100 ms", "starting another in 200 ms",
                                                "starting another in 400 ms", "starting another in 800 ms"}));
    // While no worker runs, a request fails at once rather than wait.
    RawClient c(bus);
    const uint32_t token = c.send(CERT_OPC_APP_REQ, get_all_payload());
    const auto a = c.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, EHOSTDOWN);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// How long a worker lived is what the daemon saw of it alive, not when it
// heard of its end: a daemon held up past the steady run's two seconds
// still backs off for a worker that died young.
TEST_F(WorkersTest, AWorkerThatDiesYoungWhileTheDaemonIsHeldUpIsStillReplacedAfterABackoff) {
    Peer d = daemon(1);
    const pid_t worker = new_worker(d.pid(), -1);
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    kill(worker, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the hold-up itself, not a wait for it
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);
    const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
    EXPECT_EQ(line, "ostrel-simd: worker " + std::to_string(worker) +
                        " ended (killed by SIGKILL); starting another in 100 ms");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Workers that cannot start (their store is gone) say why and are tried
// again ever more slowly, not at once and without a word.  The store's
// going is a change: the generation that served it ends, and the next
// cannot start.
TEST_F(WorkersTest, AWorkerThatCannotStartSaysWhyAndIsTriedAgainMoreSlowly) {
    Peer d = daemon(1);
    const pid_t worker = new_worker(d.pid(), -1);
    ASSERT_GT(worker, 0);
    fs::rename(dir / "store", dir / "gone");
    for (const char *step : {"100 ms", "200 ms", "400 ms"}) {
        const std::string why = d.line_starting("ostrel-simd: worker").value_or("");
        const std::string ended = d.line_starting("ostrel-simd: worker").value_or("");
        const size_t at = why.find(" cannot start: ");
        ASSERT_NE(at, std::string::npos) << why;
        const std::string head = why.substr(0, at);  // "ostrel-simd: worker PID"
        EXPECT_EQ(ended, head + " ended (exit status 1); starting another in " + step);
    }
    // While none runs, a request fails at once rather than wait.
    RawClient c(bus);
    const uint32_t token = c.send(CERT_OPC_APP_REQ, get_all_payload());
    const auto a = c.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, EHOSTDOWN);
    fs::rename(dir / "gone", dir / "store");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// The requests sent before the next LDAP query that were answered, and
// every answer that came before it into |*all|.
size_t answered_before_sync(RawClient &c, std::vector<RawClient::Answer> *all) {
    std::vector<RawClient::Answer> got;
    EXPECT_TRUE(c.sync(&got));
    all->insert(all->end(), got.begin(), got.end());
    return got.size();
}

// How many answers to the verifications of this process the bus delivered
// before the first to another process, as the monitor |m| saw them: the
// hub copies every frame to its monitors in the order it routes them.
size_t ours_before_another(Peer &m) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    size_t ours = 0;
    for (;;) {
        const std::optional<std::string> l = m.line(20);
        if (!l) return SIZE_MAX;
        const nlohmann::json j = nlohmann::json::parse(*l, nullptr, false);
        if (j.is_discarded() || j.value("kind", "") != "response" || j.value("opcode", 0u) != CERT_OPC_APP_REQ) continue;
        if (j["to"]["pid"].get<uint32_t>() != self) return ours;
        ++ours;
    }
}

TEST_F(WorkersTest, APeerWithAThousandRequestsWaitingDelaysAnotherByOneTurn) {
    Peer d = daemon(1);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 1u);
    const std::vector<uint8_t> verify = verify_payload(valid_pem());
    kill(workers[0], SIGSTOP);
    RawClient greedy(bus), normal(bus, true);
    ASSERT_GE(greedy.fd(), 0);
    ASSERT_GE(normal.fd(), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_NE(greedy.send(CERT_OPC_APP_REQ, verify), 0u);
    std::vector<RawClient::Answer> greedy_answers;
    ASSERT_EQ(answered_before_sync(greedy, &greedy_answers), 0u);  // all of them wait in the daemon
    const uint32_t token = normal.send(CERT_OPC_APP_REQ, verify);
    std::vector<RawClient::Answer> none;
    ASSERT_TRUE(normal.sync(&none));  // and now the normal one too, behind them
    // The order in which the answers go out, whichever reader runs first.
    Peer m({kToolPath, "-v", "monitor", "--json"}, true);
    ASSERT_EQ(m.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");

    kill(workers[0], SIGCONT);
    const auto a = normal.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, 0);
    // Served in turn, the normal request went third (after the two the
    // worker held); in arrival order it would have gone after all 1000.
    EXPECT_LT(ours_before_another(m), 500u) << "the normal request waited for the greedy peer's";
    while (greedy_answers.size() < 1000) {
        const auto g = greedy.next();
        ASSERT_TRUE(g.has_value());
        greedy_answers.push_back(*g);
    }
    for (const RawClient::Answer &g : greedy_answers) EXPECT_EQ(g.error, 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// A peer with requests in a worker leaves the last idle worker (of every
// four, one) to others, and two requests share a worker only when both are
// one peer's: a newcomer starts at once, not behind a greedy peer's request.
TEST_F(WorkersTest, AGreedyPeerLeavesAnIdleWorkerToANewcomer) {
    Peer d = daemon(2);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 2u);
    for (pid_t w : workers) kill(w, SIGSTOP);
    const std::vector<uint8_t> verify = verify_payload(valid_pem());
    RawClient greedy(bus), normal(bus, true);
    ASSERT_GE(greedy.fd(), 0);
    ASSERT_GE(normal.fd(), 0);
    for (int i = 0; i < 10; ++i) ASSERT_NE(greedy.send(CERT_OPC_APP_REQ, verify), 0u);
    std::vector<RawClient::Answer> greedy_answers;
    ASSERT_EQ(answered_before_sync(greedy, &greedy_answers), 0u);
    const uint32_t token = normal.send(CERT_OPC_APP_REQ, verify);
    std::vector<RawClient::Answer> none;
    ASSERT_TRUE(normal.sync(&none));
    // The first worker started (the lower pid) took the greedy peer's first
    // two; the other, kept idle, the normal one alone.
    const pid_t kept = std::max(workers[0], workers[1]), other = std::min(workers[0], workers[1]);
    kill(kept, SIGCONT);
    const auto a = normal.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, 0);
    EXPECT_EQ(answered_before_sync(greedy, &greedy_answers), 0u) << "the normal request waited behind the greedy peer's";
    kill(other, SIGCONT);
    while (greedy_answers.size() < 10) {
        const auto g = greedy.next();
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->error, 0);
        greedy_answers.push_back(*g);
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// A worker that works on one request holds the next, of another process
// with none in hand, so that it never idles while requests wait: a
// worker's death fails both at once.
TEST_F(WorkersTest, AWorkerHoldsTheNextRequestOfAnotherProcessWhileItWorks) {
    Peer d = daemon(1);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGSTOP);
    const std::vector<uint8_t> verify = verify_payload(valid_pem());
    RawClient first(bus), second(bus, true);
    ASSERT_GE(first.fd(), 0);
    ASSERT_GE(second.fd(), 0);
    const uint32_t a = first.send(CERT_OPC_APP_REQ, verify);
    std::vector<RawClient::Answer> none;
    ASSERT_TRUE(first.sync(&none));
    const uint32_t b = second.send(CERT_OPC_APP_REQ, verify);
    ASSERT_TRUE(second.sync(&none));
    ASSERT_TRUE(none.empty());
    kill(workers[0], SIGKILL);
    for (auto [c, token] : {std::pair<RawClient *, uint32_t>{&first, a}, {&second, b}}) {
        const auto got = c->next();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->token, token);
        EXPECT_EQ(got->error, EHOSTDOWN);
    }
    const std::string line = d.line_starting("ostrel-simd: worker").value_or("");
    EXPECT_EQ(line.rfind("ostrel-simd: worker " + std::to_string(workers[0]) +
                             " ended (killed by SIGKILL); 2 request(s) it held failed",
                         0),
              0u)
        << line;
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(WorkersTest, APeerPastItsBoundOfWaitingBytesIsRefusedAndOthersAreNot) {
    Peer d = daemon(1);
    const std::vector<pid_t> workers = children_of(d.pid());
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGSTOP);
    const std::vector<uint8_t> big = verify_payload(std::string(60000, 'x'));  // no certificate at all
    RawClient greedy(bus), other(bus, true);
    ASSERT_GE(greedy.fd(), 0);
    ASSERT_GE(other.fd(), 0);
    const int sent = 200;  // 12 MB of requests
    for (int i = 0; i < sent; ++i) ASSERT_NE(greedy.send(CERT_OPC_APP_REQ, big), 0u);
    std::vector<RawClient::Answer> refused;
    answered_before_sync(greedy, &refused);
    // The worker holds two; 8 MiB wait, each request with 128 bytes of
    // bookkeeping; the rest are refused at once.
    const size_t waiting = (8u << 20) / (big.size() + 128);
    EXPECT_EQ(refused.size(), sent - 2 - waiting);
    for (const RawClient::Answer &r : refused) EXPECT_EQ(r.error, EAGAIN);
    EXPECT_EQ(d.line_starting("ostrel-simd: client").value_or(""),
              "ostrel-simd: client pid " + std::to_string(getpid()) +
                  " has as many bytes of requests waiting as one client may; its further requests fail (EAGAIN) "
                  "until some are answered");

    const uint32_t token = other.send(CERT_OPC_APP_REQ, verify_payload(valid_pem()));
    kill(workers[0], SIGCONT);
    const auto a = other.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->token, token);
    EXPECT_EQ(a->error, 0);
    for (size_t i = 0; i < waiting + 2; ++i) {
        const auto g = greedy.next();
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ(g->error, 0);  // answered (that it is no certificate)
    }
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
