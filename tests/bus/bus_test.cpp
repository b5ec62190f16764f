// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging stand-in across processes: requests, responses and
// notifications between processes on one bus, who may do what on it, and
// what happens when a peer or the bus itself goes away.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "bus_fixture.h"
#include "bus_frame.h"
#include "support/forked_child.h"
#include "support/raw_client.h"

namespace bus_test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until |done()| holds, for a few seconds at most.
template <typename F>
bool eventually(F done) {
    // 500 rounds of 10 ms give about 5 s, then one last check. done() runs once a round until it
    // first holds, so a predicate that sends or receives does so again each time.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The lines of |log| that hold |text|.
size_t lines_with(const std::vector<std::string> &log, const std::string &text) {
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != l.npos; }));
}

TEST_F(BusTest, RequestReachesTheServiceProcessAndTheResponseComesBackByToken) {
    Peer a = service(kAddrA);
    Peer b = service(kAddrB);
    const endpoint ep = mts_standin_open();
    ASSERT_EQ(mts_standin_bus_error(ep), 0);
    // Endpoints on a bus carry the top bit; those that stay in process have it clear, as the last
    // test checks.
    EXPECT_NE(ep & 0x80000000u, 0u);
    EXPECT_EQ(request(ep, kAddrABytes, "one"), "echo:one");
    EXPECT_EQ(request(ep, kAddrBBytes, "two"), "echo:two");

    // Two requests out at once: a receive by token takes its own response,
    // whichever came first.
    Peer c = client();
    ASSERT_EQ(c.line(), "open");
    const std::string first = c.ask(std::string("send ") + kAddrA + " 8438 first");
    const std::string second = c.ask(std::string("send ") + kAddrB + " 7946 second");
    // rfind with position 0 is a prefix test. substr(5) below then cuts off "sent " and leaves the
    // token, so "sent 12" gives "12".
    ASSERT_EQ(first.rfind("sent ", 0), 0u);
    ASSERT_EQ(second.rfind("sent ", 0), 0u);
    // The later request is collected first, so a receive that simply took the oldest response
    // could fail here.
    EXPECT_EQ(c.ask("response " + second.substr(5) + " 5"), "reply 7946 echo:second");
    EXPECT_EQ(c.ask("response " + first.substr(5) + " 5"), "reply 8438 echo:first");
    EXPECT_EQ(c.ask("recv 0"), "errno " + std::to_string(ETIMEDOUT));  // nothing else came
    EXPECT_EQ(mts_standin_close(ep), 0);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(BusTest, ARequestToAnAddressNobodyServesFailsAtOnce) {
    const endpoint ep = mts_standin_open();
    const auto t = Clock::now();
    // The receive would wait 30 s, so ending within 10 s shows that the hub answered with an error
    // and the wait did not just run out.
    EXPECT_EQ(request(ep, kAddrABytes, "x", 30), "errno " + std::to_string(EHOSTUNREACH));
    EXPECT_LT(seconds_since(t), 10);
    mts_standin_close(ep);
}

TEST_F(BusTest, NotificationReachesEveryRegisteredEndpointOfEveryProcess) {
    Peer svc = service(kServiceAddr);
    Peer one = client(), two = client(), deaf = client();
    for (Peer *p : {&one, &two, &deaf}) ASSERT_EQ(p->line(), "open");
    EXPECT_EQ(one.ask("register 8455"), "ok");
    EXPECT_EQ(two.ask("register 8455"), "ok");
    EXPECT_EQ(deaf.ask("register 8456"), "ok");
    const endpoint here = mts_standin_open();
    ASSERT_EQ(mts_options_set(here, 8455, 17), 0);
    EXPECT_EQ(mts_standin_option(here, 8455), 17u);

    // The count is of endpoints registered for this opcode: one, two and the endpoint in this
    // process. The third client registered 8456 and is left out.
    EXPECT_EQ(svc.ask("notify 8455 store-changed"), "notified 3");
    EXPECT_EQ(one.ask("recv 5"), "msg 8455 0 store-changed");
    EXPECT_EQ(two.ask("recv 5"), "msg 8455 0 store-changed");
    EXPECT_EQ(deaf.ask("recv 0"), "errno " + std::to_string(ETIMEDOUT));
    msg_handle m;
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 5);
    ASSERT_EQ(mts_recv(here, &m, oldest), 0);
    EXPECT_EQ(mts_opc_get(&m), 8455u);
    EXPECT_EQ(mts_is_response(&m), 0);
    EXPECT_EQ(mts_drop(here, &m), 0);
    mts_standin_close(here);
}

TEST_F(BusTest, AServiceAttachedInThisProcessAnswersOtherProcesses) {
    // The lambda captures nothing, so it converts to the plain function pointer that attach takes.
    const auto echo = [](void *, const mts_standin_request *req) {
        const std::string out = "here:" + std::string(reinterpret_cast<const char *>(req->payload), req->payload_len);
        mts_standin_reply(req, out.data(), static_cast<uint32_t>(out.size()));
    };
    ASSERT_EQ(mts_standin_attach(kAddrABytes, echo, nullptr), 0);
    Peer other = service(kAddrB);
    Peer c = client();
    ASSERT_EQ(c.line(), "open");
    EXPECT_EQ(c.ask(std::string("request ") + kAddrA + " 7950 hi 5"), "reply 7950 here:hi");

    // Another process cannot take the address while it is served here.
    Peer thief({kBusPeerPath, "serve", kAddrA});
    EXPECT_EQ(thief.line(), "errno " + std::to_string(EADDRINUSE));
    EXPECT_EQ(mts_standin_detach(kAddrABytes), 0);
    // Once detached, the address is unserved again, and the same request now fails instead of
    // reaching a stale handler.
    EXPECT_EQ(c.ask(std::string("request ") + kAddrA + " 7950 hi 5"), "errno " + std::to_string(EHOSTUNREACH));
}

// A child of fork() shares the parent's sockets but must not share its
// endpoints: its copies of them fail with EBADF, without a byte on the
// parent's connections (which a token of the child's would have crossed
// answers with), and it opens endpoints of its own.  The parent's endpoint
// and service go on as before.
TEST_F(BusTest, AfterForkTheParentsEndpointsAndServiceAreNotTheChilds) {
    Peer echo = service(kAddrA);
    const auto here = [](void *, const mts_standin_request *req) { mts_standin_reply(req, "here", 4); };
    ASSERT_EQ(mts_standin_attach(kAddrBBytes, here, nullptr), 0);
    const endpoint ep = mts_standin_open();
    ASSERT_EQ(request(ep, kAddrABytes, "before"), "echo:before");
    ostrel::test::ForkedChild child;
    const pid_t pid = child.start();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // each check that fails ends it with its own number
        msg_handle m;
        uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(opts, 0, 0);
        if (mts_send(ep, kAddrABytes, 1, "x", 1, &m, 0, 0) != -1 || errno != EBADF) child.end(1);
        if (mts_recv(ep, &m, opts) != -1 || errno != EBADF) child.end(2);
        if (mts_options_set(ep, 8455, 1) != -1 || errno != EBADF) child.end(3);
        if (mts_standin_bus_error(ep) != EBADF) child.end(4);
        if (mts_standin_detach(kAddrBBytes) != -1) child.end(5);  // the parent's service is not the child's
        if (mts_standin_close(ep) != 0) child.end(6);               // lets go of the copy only
        const endpoint own = mts_standin_open();
        if (mts_standin_bus_error(own) != 0) child.end(7);
        if (request(own, kAddrABytes, "child") != "echo:child") child.end(8);
        if (request(own, kAddrBBytes, "child") != "here") child.end(9);  // the parent's service answers it
        child.end(mts_standin_close(own) == 0 ? 0 : 10);
    }
    EXPECT_EQ(child.result(), 0) << "the check of the child that failed";
    EXPECT_EQ(request(ep, kAddrABytes, "after"), "echo:after");
    EXPECT_EQ(request(ep, kAddrBBytes, "after"), "here");
    EXPECT_EQ(mts_standin_close(ep), 0);
    EXPECT_EQ(mts_standin_detach(kAddrBBytes), 0);
}

// ---- who may do what ---------------------------------------------------------

TEST_F(BusTest, SocketAndItsDirectoryAreOpenToTheOwnerOnly) {
    // SetUp's directory comes from mkdtemp, which makes it 0700; the socket's 0600 is the hub's
    // own doing.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A hub refuses a directory that others may enter, and a served socket.
    hub.reset();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    std::string error;
    EXPECT_FALSE(mts_bus::Hub::open(path, &error));
    EXPECT_NE(error.find("open to other users"), std::string::npos) << error;
    ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    start_hub();
    // The hub just restarted still serves the path, so a second open must fail and leave it
    // running.
    EXPECT_FALSE(mts_bus::Hub::open(path, &error));
    EXPECT_NE(error.find("another bus is serving"), std::string::npos) << error;
}

// Under /tmp anyone may have made a directory or a link before us: the
// hub makes nothing through a link on the way to its socket, and a client
// connects through none, each naming the link.
TEST_F(BusTest, ALinkOnTheWayToTheSocketIsNeverFollowed) {
    const std::string theirs = dir + "/theirs", planted = dir + "/planted";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(symlink(theirs.c_str(), planted.c_str()), 0);
    for (const std::string &at : {planted + "/bus", planted + "/deeper/bus"}) {
        SCOPED_TRACE(at);
        std::string error;
        EXPECT_FALSE(mts_bus::Hub::open(at, &error));
        EXPECT_EQ(error, planted + " is a symbolic link, which the bus does not follow");
        EXPECT_TRUE(std::filesystem::is_empty(theirs));
    }
    // A hub in the directory behind the link: a client that names the
    // link's way to it is refused before it connects.
    std::string error;
    const std::unique_ptr<mts_bus::Hub> behind = mts_bus::Hub::open(theirs + "/bus", &error);
    ASSERT_TRUE(behind) << error;
    behind->start();
    setenv("MTS_STANDIN_BUS", (planted + "/bus").c_str(), 1);
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(mts_standin_bus_error(ep), ELOOP);
    EXPECT_EQ(mts_standin_attach(kAddrABytes, [](void *, const mts_standin_request *) {}, nullptr), -1);
    EXPECT_EQ(errno, ELOOP);
    mts_standin_close(ep);
    EXPECT_EQ(behind->stats().connections, 0u);  // refused before it connected
    setenv("MTS_STANDIN_BUS", (theirs + "/bus").c_str(), 1);
    const endpoint there = mts_standin_open();
    EXPECT_EQ(mts_standin_bus_error(there), 0);  // the same hub, reached without the link
    mts_standin_close(there);
    setenv("MTS_STANDIN_BUS", path.c_str(), 1);
}

TEST_F(BusTest, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer under another uid";
    // Open the directory and socket, so that only the credential check stands.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // The option goes before the word "client", where bus_peer looks for it, and the peer changes
    // its uid before it opens its endpoint.
    Peer stranger = client({"--uid", "65534"});
    EXPECT_EQ(stranger.line(), "errno " + std::to_string(EACCES));
    EXPECT_EQ(hub->stats().refused, 1u);
    // A peer under the test's own uid still gets in, so the refusal concerned the stranger and not
    // the loosened modes.
    Peer friendly = client();
    EXPECT_EQ(friendly.line(), "open");
}

// A socket that root connected and handed to a process of another user
// (by fork and setuid) serves that user no more than a connection of his
// own would: the hub closes it at his first frame.
TEST_F(BusTest, ASocketHandedToAProcessOfAnotherUserIsClosedAtItsFirstFrame) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to hand a socket to another uid";
    const int fd = raw_peer();
    ostrel::test::ForkedChild child;
    const pid_t pid = child.start();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setuid(65534) != 0) child.end(2);
        const bool sent = mts_bus::send_frame(fd, mts_bus::header(mts_bus::Kind::option, 7000, 5, 1), nullptr, 0) == 0;
        child.end(sent ? 0 : 3);
    }
    ASSERT_EQ(child.result(), 0);
    // (The child had copies of this process's hub's descriptors: once it
    // ended, the hub's close shows.)
    EXPECT_TRUE(closed_by_hub(fd));
    EXPECT_EQ(hub->stats().refused, 1u);
    EXPECT_EQ(lines_with(log, "a process of another user (uid 65534"), 1u);
    close(fd);
}

TEST_F(BusTest, AnAnswerMustNameARequestTheServiceReceived) {
    Peer silent = service(kAddrA, {"--silent"});
    const endpoint ep = mts_standin_open();
    msg_handle sent;
    ASSERT_EQ(mts_send(ep, kAddrABytes, 1, "q", 1, &sent, 0, 0), 0);
    const uint32_t token = mts_rr_token_get(&sent);
    mts_drop(ep, &sent);
    // The genuine request must be pending at the hub before the forging starts, or there would be
    // no request for a forged answer to hit.
    ASSERT_TRUE(eventually([&] { return hub->stats().pending == 1; }));

    // A peer that serves nothing forges answers to every likely request id,
    // and a notification.
    const int forger = raw_peer();
    for (uint32_t id = 1; id < 200; ++id) {
        mts_bus::Header h;
        h.kind = mts_bus::Kind::reply;
        h.token = id;
        ASSERT_EQ(mts_bus::send_frame(forger, h, nullptr, 0), 0);
    }
    mts_bus::Header n;
    n.kind = mts_bus::Kind::notify;
    n.opcode = 8455;
    // The endpoint subscribes to the opcode, so a forged notification that got through would turn
    // up in the last receive.
    ASSERT_EQ(mts_options_set(ep, 8455, 17), 0);
    ASSERT_EQ(mts_bus::send_frame(forger, n, nullptr, 0), 0);
    // Ids 1 to 199 make 199 replies, and the notification is the 200th frame. Once 200 are counted
    // as dropped, the hub has dealt with them all and the receives below cannot run too early.
    ASSERT_TRUE(eventually([&] { return hub->stats().dropped >= 200; }));
    uint8_t by_token[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(by_token, token, 1);
    msg_handle m;
    EXPECT_EQ(mts_recv(ep, &m, by_token), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 0);
    // With token 0 the receive takes the oldest message of any kind; a wait of 0 is enough because
    // the hub has already handled every forged frame.
    EXPECT_EQ(mts_recv(ep, &m, oldest), -1);
    close(forger);
    mts_standin_close(ep);
}

TEST_F(BusTest, AMalformedFrameClosesThatConnectionOnly) {
    Peer svc = service(kAddrA);
    const endpoint ep = mts_standin_open();
    ASSERT_EQ(request(ep, kAddrABytes, "before"), "echo:before");

    const int short_frame = raw_peer();
    ASSERT_EQ(send(short_frame, "\0\0\0\4", 4, 0), 4);
    EXPECT_TRUE(closed_by_hub(short_frame));
    const int oversized = raw_peer();
    std::vector<uint8_t> big(mts_bus::kMaxFrame + 1, 0);
    mts_bus::fit_send_buffer(oversized, big.size());  // a datagram must fit the sender's buffer
    ASSERT_EQ(send(oversized, big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    EXPECT_TRUE(closed_by_hub(oversized));
    const int wrong_kind = raw_peer();
    mts_bus::Header h;
    h.kind = mts_bus::Kind::deliver;  // only the hub delivers
    ASSERT_EQ(mts_bus::send_frame(wrong_kind, h, nullptr, 0), 0);
    EXPECT_TRUE(closed_by_hub(wrong_kind));
    for (int fd : {short_frame, oversized, wrong_kind}) close(fd);

    EXPECT_EQ(hub->stats().malformed, 3u);
    EXPECT_EQ(request(ep, kAddrABytes, "after"), "echo:after");
    mts_standin_close(ep);
}

TEST_F(BusTest, ASubscriberThatReadsTooSlowlyLosesTheOldestNotificationsAndKeepsItsConnection) {
    mts_bus::HubLimits limits;
    limits.queued_bytes = 64 * 1024;
    start_hub(limits);
    const auto silent = [](void *, const mts_standin_request *) {};
    // Only the peer that serves this address may send certificate notifications, so the test
    // attaches here to be allowed to notify; the handler has nothing to answer.
    ASSERT_EQ(mts_standin_attach(kServiceAddrBytes, silent, nullptr), 0);
    // The 200 ms delay puts the answer among the flood of notifications, where it has to survive
    // while they are being discarded.
    Peer slow = service(kAddrA, {"--delay-ms", "200"});
    Peer sleeper = client();  // registers, and reads nothing until asked
    ASSERT_EQ(sleeper.line(), "open");
    ASSERT_EQ(sleeper.ask("register 8455"), "ok");
    const std::string sent = sleeper.ask(std::string("send ") + kAddrA + " 1 answer-me");
    ASSERT_EQ(sent.rfind("sent ", 0), 0u);

    // Far more than the kernel's socket buffer and the hub's queue hold; the
    // response to the request comes back in the middle of them.
    constexpr int kSent = 400;
    for (int i = 0; i < kSent; ++i) {
        // The leading number is what the peer's drain reads with atol, which stops at the colon:
        // "17:nnn..." counts as 17. 400 notes of about 2000 bytes come to some 800 KB against a
        // queue of 64 KiB.
        std::string note = std::to_string(i) + ":" + std::string(2000, 'n');
        // The result stays 1 even for notes that are lost later: it counts the subscribers
        // addressed, not what they read.
        EXPECT_EQ(mts_standin_notify(8455, note.data(), static_cast<uint32_t>(note.size())), 1) << i;
    }
    EXPECT_LE(hub->stats().queued_peak, limits.queued_bytes);
    EXPECT_EQ(sleeper.ask("response " + sent.substr(5) + " 5"), "reply 1 echo:answer-me");  // never dropped
    const std::string drained = sleeper.ask("drain 1");
    int got = 0, in_order = 0, last = 0, lost = 0;
    ASSERT_EQ(std::sscanf(drained.c_str(), "got %d in-order %d last %d lost %d", &got, &in_order, &last, &lost), 4)
        << drained;
    EXPECT_GT(lost, 0);
    // Each note is either received or counted as lost to the subscriber; none disappears without a
    // trace.
    EXPECT_EQ(got + lost, kSent);
    EXPECT_EQ(in_order, 1);
    EXPECT_EQ(last, kSent - 1);  // the newest are kept
    EXPECT_EQ(hub->stats().notifications_lost, static_cast<uint64_t>(lost));
    // The hub logs the slow reader once, not once for each lost notification.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &l) { return l.find("reads its notifications too slowly") != l.npos; }),
              1);
    EXPECT_EQ(sleeper.ask(std::string("request ") + kAddrA + " 1 still-here 5"), "reply 1 echo:still-here");
    EXPECT_EQ(hub->stats().malformed, 0u);
    EXPECT_EQ(mts_standin_detach(kServiceAddrBytes), 0);
}

TEST_F(BusTest, OnlyThePeerServingTheServiceAddressSendsCertificateNotifications) {
    Peer other = service(kAddrA);
    Peer sub = client();
    ASSERT_EQ(sub.line(), "open");
    ASSERT_EQ(sub.ask("register 8455"), "ok");
    ASSERT_EQ(sub.ask("register 7000"), "ok");
    EXPECT_EQ(other.ask("notify 8455 certificates-removed"), "notified 0");
    EXPECT_EQ(other.ask("notify 8455 again"), "notified 0");
    EXPECT_EQ(other.ask("notify 7000 its-own"), "notified 1");  // not a certificate notification
    // The two refused notifications were sent earlier, so if either had been delivered, this
    // receive of the oldest message would have returned it instead.
    EXPECT_EQ(sub.ask("recv 5"), "msg 7000 0 its-own");
    EXPECT_EQ(sub.ask("recv 0"), "errno " + std::to_string(ETIMEDOUT));
    EXPECT_EQ(hub->stats().notifications_refused, 2u);
    // Two refusals are counted but only one line is logged, so a peer that keeps trying does not
    // fill the log.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &l) { return l.find("refused a notification (opcode 8455)") != l.npos; }),
              1);

    Peer genuine = service(kServiceAddr);
    EXPECT_EQ(genuine.ask("notify 8455 certificates-removed"), "notified 1");
    EXPECT_EQ(sub.ask("recv 5"), "msg 8455 0 certificates-removed");
}

// A raw peer's control frame: option |value| for |opcode|, or an attach.
void raw_register(int fd, uint32_t opcode) {
    mts_bus::Header h = mts_bus::header(mts_bus::Kind::option, opcode, 1, 17);
    // ASSERT_EQ returns from the function it stands in, so it needs a void helper, and a failure
    // here leaves only the helper and not the calling test.
    ASSERT_EQ(mts_bus::send_frame(fd, h, nullptr, 0), 0);
}

void raw_attach(int fd, const uint8_t addr[8]) {
    mts_bus::Header h = mts_bus::header(mts_bus::Kind::attach, 0, 1);
    std::memcpy(h.addr, addr, sizeof h.addr);
    ASSERT_EQ(mts_bus::send_frame(fd, h, nullptr, 0), 0);
}

TEST_F(BusTest, WhatPeersThatNeverReadMakeTheHubHoldStaysUnderEachBoundAndTheCeiling) {
    mts_bus::HubLimits limits;
    limits.queued_bytes = 128 * 1024;
    // Six subscribers and one service at 128 KiB each could make the hub hold 896 KiB, so the
    // total of 320 KiB is reached well before every queue is full.
    limits.queued_total = 320 * 1024;
    start_hub(limits);
    const auto silent = [](void *, const mts_standin_request *) {};
    ASSERT_EQ(mts_standin_attach(kServiceAddrBytes, silent, nullptr), 0);
    std::vector<int> sleepers;
    for (int i = 0; i < 6; ++i) {
        sleepers.push_back(raw_peer());
        raw_register(sleepers.back(), 8455);
    }
    const int stuck_service = raw_peer();
    raw_attach(stuck_service, kAddrABytes);
    // The raw peers get no reply to their registration, so the test sends small notes until one is
    // addressed to all six.
    ASSERT_TRUE(eventually([&] { return mts_standin_notify(8455, "x", 1) == 6; }));

    const std::vector<uint8_t> big(8000, 0x42);
    // 200 notes of 8000 bytes are about 1.6 MB for each subscriber, and 100 still make 800 KB, far
    // beyond the 128 KiB a single queue may hold.
    const int notes = RUNNING_ON_VALGRIND ? 100 : 200;  // each past what the sockets and queues hold
    for (int i = 0; i < notes; ++i) mts_standin_notify(8455, big.data(), static_cast<uint32_t>(big.size()));
    // Requests that the stuck service's queue cannot take fail at once.
    const endpoint ep = mts_standin_open();
    const std::vector<uint8_t> request(60000, 0x51);
    bool busy = false;
    // The loop ends at the first refusal; 40 requests of 60000 bytes, about 2.4 MB, are the most
    // it tries before the test fails.
    for (size_t taken = 0; taken < 40 && !busy; ++taken) {
        msg_handle sent, got;
        ASSERT_EQ(mts_send(ep, kAddrABytes, 1, request.data(), static_cast<uint32_t>(request.size()), &sent, 0, 0), 0);
        uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(opts, mts_rr_token_get(&sent), 0);
        mts_drop(ep, &sent);
        // Either the hub holds it for the service, or it answered EAGAIN.
        ASSERT_TRUE(eventually([&] {
            // A receive with no wait fails with EAGAIN once the hub has refused the request. Any
            // other failure means no answer yet, and then the pending count tells whether the hub
            // took it: after the first request it must be 1, after the second 2.
            busy = mts_recv(ep, &got, opts) == -1 && errno == EAGAIN;
            return busy || hub->stats().pending == taken + 1;
        }));
    }
    EXPECT_TRUE(busy);
    const mts_bus::Hub::Stats st = hub->stats();
    EXPECT_LE(st.queued_peak, limits.queued_total);
    EXPECT_GT(st.notifications_lost, 0u);
    EXPECT_EQ(st.malformed, 0u);  // nobody was closed for it
    // Six subscribers, the stuck service, and two connections of this process: its attached
    // service and ep.
    EXPECT_EQ(st.connections, 6u + 1u + 2u);
    for (int fd : sleepers) close(fd);
    close(stuck_service);
    mts_standin_close(ep);
    // Closing the peers must give back the memory held for them, or the hub's total would stay
    // used up.
    EXPECT_TRUE(eventually([&] { return hub->stats().queued == 0; }));
    EXPECT_EQ(mts_standin_detach(kServiceAddrBytes), 0);
}

TEST_F(BusTest, TheLastConnectionsAreKeptForNewProcessesAndARefusalSaysConnectionLimitReached) {
    mts_bus::HubLimits limits;
    limits.connections = 6;
    // With 6 connections and 2 of them reserved, a process that already has connections can bring
    // the total to 4 at most; the last two go to processes that have none.
    limits.connections_reserve = 2;
    start_hub(limits);
    std::vector<endpoint> mine;
    for (int i = 0; i < 4; ++i) {
        mine.push_back(mts_standin_open());
        ASSERT_EQ(mts_standin_bus_error(mine.back()), 0) << i;
    }
    const endpoint greedy = mts_standin_open();  // a fifth from this process: only newcomers now
    EXPECT_EQ(mts_standin_bus_error(greedy), EUSERS);
    mts_standin_close(greedy);
    // These two take the reserved places, the fifth and the sixth, although this process was just
    // refused.
    Peer first = client(), second = client();
    EXPECT_EQ(first.line(), "open");
    EXPECT_EQ(second.line(), "open");
    Peer third = client();  // the limit itself
    EXPECT_EQ(third.line(), "errno " + std::to_string(EUSERS));
    // One refusal for the fifth endpoint of this process and one for the third client, which met
    // the full limit.
    EXPECT_EQ(hub->stats().refused_limit, 2u);
    EXPECT_GE(std::count_if(log.begin(), log.end(),
                            [](const std::string &l) { return l.find("connection limit reached") != l.npos; }),
              1);
    for (endpoint ep : mine) mts_standin_close(ep);
}

TEST_F(BusTest, TheLastPendingSlotsAreKeptForClientsWithFewRequestsInFlight) {
    mts_bus::HubLimits limits;
    limits.pending = 16;
    // 16 slots less 4 in reserve leave 12 for a client with many requests open, so of the 20 sent
    // below 12 are held and 8 refused. The limit of 2 lets only clients with few requests in
    // flight use the reserve.
    limits.pending_reserve = 4;
    limits.pending_in_reserve = 2;
    start_hub(limits);
    Peer silent = service(kAddrA, {"--silent"});
    Peer echo = service(kAddrB);
    const endpoint greedy = mts_standin_open();
    std::vector<uint32_t> tokens;
    for (int i = 0; i < 20; ++i) {
        msg_handle sent;
        // The send itself succeeds even for requests that the hub will refuse; the refusal comes
        // back as the response to the token.
        ASSERT_EQ(mts_send(greedy, kAddrABytes, 1, "q", 1, &sent, 0, 0), 0);
        tokens.push_back(mts_rr_token_get(&sent));
        mts_drop(greedy, &sent);
    }
    ASSERT_TRUE(eventually([&] { return hub->stats().pending == 12; }));
    // The hub took the requests in order, so tokens 12 to 19 are the refused ones. The first 12
    // stay pending because the service never answers.
    for (size_t i = 12; i < tokens.size(); ++i) {
        uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(opts, tokens[i], 5);
        msg_handle got;
        EXPECT_EQ(mts_recv(greedy, &got, opts), -1);
        EXPECT_EQ(errno, EAGAIN) << i;
    }
    Peer newcomer = client();
    ASSERT_EQ(newcomer.line(), "open");
    // The 12 pending requests are still there, so this one can only be using a reserved slot.
    EXPECT_EQ(newcomer.ask(std::string("request ") + kAddrB + " 1 room 5"), "reply 1 echo:room");
    mts_standin_close(greedy);
}

// Sends |text| from |ep| to |addr|; the token to receive its answer by.
uint32_t sent_token(endpoint ep, const uint8_t addr[8], const std::string &text) {
    msg_handle sent;
    if (mts_send(ep, addr, 1, text.data(), static_cast<uint32_t>(text.size()), &sent, 0, 0) != 0) return 0;
    const uint32_t token = mts_rr_token_get(&sent);
    mts_drop(ep, &sent);
    return token;
}

// How the request of |token| on |ep| ended within |wait| seconds: "answered",
// or "errno E".
std::string outcome_of(endpoint ep, uint32_t token, uint32_t wait) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, wait);
    msg_handle got;
    if (mts_recv(ep, &got, opts) != 0) return "errno " + std::to_string(errno);
    mts_drop(ep, &got);
    return "answered";
}

// Requests in flight are shared by process, not by connection: more
// connections earn a process no more.  A request that its service leaves
// unanswered past the bound fails to its client with ETIMEDOUT and frees
// its slot; a refused process and a silent service are logged once each.
TEST_F(BusTest, RequestsInFlightAreSharedPerProcessAndExpire) {
    mts_bus::HubLimits limits;
    limits.pending_per_process = 4;
    limits.pending_expiry_ms = 1000;
    start_hub(limits);
    Peer silent = service(kAddrA, {"--silent"});
    Peer echo = service(kAddrB);
    std::vector<endpoint> eps;
    std::vector<std::pair<endpoint, uint32_t>> held;
    for (int i = 0; i < 3; ++i) {
        eps.push_back(mts_standin_open());
        for (int k = 0; k < 2; ++k) held.emplace_back(eps.back(), sent_token(eps.back(), kAddrABytes, "hold"));
    }
    // Three connections' worth of room, one process's share: two of the
    // six fail at once.
    ASSERT_TRUE(eventually([&] { return hub->stats().pending == 4 && hub->stats().pending_refused == 2; }));
    EXPECT_EQ(lines_with(log, "requests in flight: refused one of pid " + std::to_string(getpid())), 1u);
    Peer other = client();  // another process has a share of its own
    ASSERT_EQ(other.line(), "open");
    EXPECT_EQ(other.ask(std::string("request ") + kAddrB + " 1 room 5"), "reply 1 echo:room");
    // The silent service's requests expire, and their slots are free again.
    std::map<std::string, int> outcomes;
    for (const auto &[ep, token] : held) ++outcomes[outcome_of(ep, token, 10)];
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"errno " + std::to_string(EAGAIN), 2},
                                                    {"errno " + std::to_string(ETIMEDOUT), 4}}));
    EXPECT_EQ(hub->stats().expired, 4u);
    EXPECT_EQ(hub->stats().pending, 0u);
    EXPECT_EQ(lines_with(log, "left a request unanswered for 1000 ms"), 1u);
    EXPECT_EQ(request(eps[0], kAddrBBytes, "again"), "echo:again");
    for (endpoint ep : eps) mts_standin_close(ep);
}

// A peer is the process that holds the socket: sockets that children
// connected for this process count as its own once it speaks on them, idle
// ones of ended children give way to a newcomer, and either way the
// reserve stays for processes that hold none.
TEST_F(BusTest, SocketsThatChildrenConnectedCountForTheProcessThatUsesThem) {
    mts_bus::HubLimits limits;
    limits.connections = 8;
    limits.connections_reserve = 2;
    limits.pending_per_process = 4;
    start_hub(limits);
    Peer silent = service(kAddrA, {"--silent"});  // one connection of its own
    std::vector<int> forked;
    for (int i = 0; i < 7; ++i) forked.push_back(connected_by_child(path));  // the reserve too
    for (int fd : forked) ASSERT_GE(fd, 0);
    // Idle: their connectors ended, so a newcomer finds room.
    Peer newcomer = client();
    EXPECT_EQ(newcomer.line(), "open");
    EXPECT_EQ(lines_with(log, "of ended processes or past their process's share"), 1u);
    for (int fd : forked) close(fd);
    EXPECT_EQ(newcomer.finish(), 0);
    ASSERT_TRUE(eventually([&] { return hub->stats().connections == 1; }));

    // Used: each request counts for this process, and so does each socket.
    forked.clear();
    for (int i = 0; i < 7; ++i) forked.push_back(connected_by_child(path));  // the reserve again
    for (int fd : forked) ASSERT_GE(fd, 0);
    for (size_t i = 0; i < forked.size(); ++i) {
        mts_bus::Header h = mts_bus::header(mts_bus::Kind::send, 1, static_cast<uint32_t>(i + 1));
        std::memcpy(h.addr, kAddrABytes, sizeof h.addr);
        ASSERT_EQ(mts_bus::send_frame(forked[i], h, nullptr, 0), 0);
    }
    // Seven of this process's: past its share of six the hub closed the
    // last, and of the six requests that reached it four are in flight.
    ASSERT_TRUE(eventually([&] { return hub->stats().pending == 4 && hub->stats().pending_refused == 2; }))
        << hub->stats().pending << " in flight, " << hub->stats().pending_refused << " refused";
    EXPECT_TRUE(eventually([&] { return hub->stats().connections == 1 + 6; }));
    EXPECT_EQ(lines_with(log, "uses more connections than its share (6)"), 1u);
    Peer second = client();
    EXPECT_EQ(second.line(), "open");
    for (int fd : forked) close(fd);
}

// Whether the hub has read every frame sent on |fd|.
bool read_by_hub(int fd) {
    int unread = -1;
    return ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// At the ceiling of what waits for all peers together, the peer that holds
// the most pays: it is closed, and a client that holds less keeps its
// connection and every answer.
TEST_F(BusTest, AtTheCeilingTheGreediestPeerIsClosedNotOneThatHoldsLess) {
    mts_bus::HubLimits limits;
    limits.queued_bytes = 160 * 1024;
    limits.queued_total = 200 * 1024;
    start_hub(limits);
    Peer echo = service(kAddrB);
    // The greedy peer asks for acknowledgements and never reads them.
    const int greedy = raw_peer();
    const mts_bus::Header option = mts_bus::header(mts_bus::Kind::option, 7000, 1, 1);
    for (int batch = 0; hub->stats().queued < 140 * 1024 && batch < 1000; ++batch) {
        for (int i = 0; i < 64; ++i) ASSERT_EQ(mts_bus::send_frame(greedy, option, nullptr, 0), 0);
        ASSERT_TRUE(eventually([&] { return read_by_hub(greedy); }));
    }
    ASSERT_GE(hub->stats().queued, 140u * 1024);
    ASSERT_LT(hub->stats().queued, limits.queued_bytes);
    // A client that waits to read its large answers.
    const int waiting = raw_peer();
    const std::string text(50000, 'w');
    int asked = 0;
    for (; asked < 20 && hub->stats().evicted == 0; ++asked) {
        mts_bus::Header h = mts_bus::header(mts_bus::Kind::send, 1, static_cast<uint32_t>(asked + 1));
        std::memcpy(h.addr, kAddrBBytes, sizeof h.addr);
        h.flags = mts_bus::kFlagPayload;
        h.payload_len = static_cast<uint32_t>(text.size());
        ASSERT_EQ(mts_bus::send_frame(waiting, h, text.data(), 0), 0);
        ASSERT_TRUE(eventually([&] { return read_by_hub(waiting) && hub->stats().pending == 0; }));  // answered
    }
    EXPECT_EQ(hub->stats().evicted, 1u);
    EXPECT_EQ(lines_with(log, "held the most of what waits for peers"), 1u);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (int i = 0; i < asked; ++i) {  // every answer reaches the client that held less
        pollfd p{waiting, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << i;
        mts_bus::Frame f;
        const ssize_t n = recv(waiting, buf.data(), buf.size(), 0);
        ASSERT_TRUE(n > 0 && mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f)) << i;
        EXPECT_EQ(f.h.kind, mts_bus::Kind::deliver);
        EXPECT_EQ(f.h.token, static_cast<uint32_t>(i + 1));
    }
    close(greedy);
    close(waiting);
}

// A descriptor limit that leaves exactly |free| descriptors to open.
rlim_t limit_leaving(int free) {
    int fd = 0;
    // fcntl fails on a number that is not open, which makes it a free one. With 0 to 4 and 6 open
    // and two wanted, 5 and 7 are counted and 8 is returned: the limit is one past the highest
    // number allowed.
    for (; free > 0; ++fd) free -= fcntl(fd, F_GETFD) == -1 ? 1 : 0;
    return static_cast<rlim_t>(fd);
}

TEST_F(BusTest, OutOfDescriptorsTheHubPausesAcceptingInsteadOfSpinning) {
    if (RUNNING_ON_VALGRIND) GTEST_SKIP() << "valgrind keeps descriptors of its own under the limit";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    hub->stop();  // peers wait in the backlog while the limit is set
    std::vector<int> raw;
    for (int i = 0; i < 6; ++i) {
        raw.push_back(mts_bus::connect_bus(path.c_str(), 0));
        ASSERT_GE(raw.back(), 0);
    }
    rlimit tight = before;
    // Computed after the six client sockets are open, since they use descriptors of the same
    // process as the hub.
    tight.rlim_cur = limit_leaving(2);  // room for two of them in the hub
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    hub->start();
    ASSERT_TRUE(eventually([&] { return hub->stats().connections == 2 && hub->stats().accept_backoffs >= 1; }))
        << hub->stats().connections << " " << hub->stats().accept_backoffs;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The first pause is 50 ms, as the log line below says. Pauses that stayed that short would
    // fit about twelve into 600 ms, so at most 8 also shows that they grow.
    EXPECT_LE(hub->stats().accept_backoffs, 8u);  // a step each pause, not a loop
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    // With the old limit back, the hub must take the four peers still in the backlog by itself,
    // without a restart.
    EXPECT_TRUE(eventually([&] { return hub->stats().connections == 6; }));
    const auto has = [&](const char *text) {
        return std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
    };
    EXPECT_TRUE(has("cannot take new peers: Too many open files; trying again in 50 ms"));
    EXPECT_TRUE(has("taking new peers again"));
    for (int fd : raw) close(fd);
}

TEST_F(BusTest, AnOverLongSocketPathIsRefusedBeforeAnythingIsMade) {
    const std::string deep = dir + "/not-made";
    // The 120 letters alone exceed the 107 bytes a socket path may have, whatever the length of
    // the temporary directory.
    const std::string too_long = deep + "/" + std::string(120, 's') + "/bus";
    std::string error;
    EXPECT_FALSE(mts_bus::Hub::open(too_long, &error));
    EXPECT_NE(error.find("bad socket path (" + std::to_string(too_long.size()) + " bytes; a socket path holds 1 to 107)"),
              std::string::npos)
        << error;
    struct stat st;
    // The missing parent directory shows that the length was checked before the hub created
    // anything.
    EXPECT_NE(stat(deep.c_str(), &st), 0);  // no directory made
    setenv("MTS_STANDIN_BUS", too_long.c_str(), 1);
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(mts_standin_bus_error(ep), ENAMETOOLONG);
    mts_standin_close(ep);
}

// ---- faults ------------------------------------------------------------------

TEST_F(BusTest, AClientKilledInTheMiddleOfARequestIsForgotten) {
    Peer slow = service(kAddrA, {"--delay-ms", "300"});
    // Counts the service's connection, so the check after the kill does not depend on a fixed
    // number.
    const size_t before = hub->stats().connections;
    {
        Peer doomed = client();
        ASSERT_EQ(doomed.line(), "open");
        ASSERT_EQ(doomed.ask(std::string("send ") + kAddrA + " 1 never-read").rfind("sent", 0), 0u);
        ASSERT_TRUE(eventually([&] { return hub->stats().pending == 1; }));
        // The kill falls within the service's 300 ms delay, while the request is still pending and
        // its answer not yet written.
        doomed.kill9();
    }
    EXPECT_TRUE(eventually([&] { return hub->stats().connections == before && hub->stats().pending == 0; }));
    // The service still answers after its delay, but the request was forgotten along with its
    // client, so the hub drops that answer.
    EXPECT_TRUE(eventually([&] { return hub->stats().dropped == 1; }));  // the late answer
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(request(ep, kAddrABytes, "still"), "echo:still");
    mts_standin_close(ep);
}

TEST_F(BusTest, WhenTheServiceDiesItsWaitingClientTimesOutAndNewRequestsFail) {
    Peer silent = service(kAddrA, {"--silent"});
    const endpoint ep = mts_standin_open();
    // The service dies 200 ms into a wait of 1 s, when the request has already been sent and the
    // client is blocked in its receive.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        silent.kill9();
    });
    const auto t = Clock::now();
    EXPECT_EQ(request(ep, kAddrABytes, "q", 1), "errno " + std::to_string(ETIMEDOUT));
    const double waited = seconds_since(t);
    killer.join();
    // The client waits out its full second: the death of the service does not end a wait already
    // under way. Only the next request learns that the address is unserved.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 10);  // the receive block's wait, not longer
    EXPECT_EQ(request(ep, kAddrABytes, "q", 5), "errno " + std::to_string(EHOSTUNREACH));
    mts_standin_close(ep);
}

TEST_F(BusTest, WhenTheBusGoesCallsFailAtOnceAndNewEndpointsWorkWhenItIsBack) {
    const endpoint ep = mts_standin_open();
    ASSERT_EQ(mts_options_set(ep, 8455, 17), 0);
    hub.reset();
    const auto t = Clock::now();
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, 0, 30);
    msg_handle m;
    // The receive asks for 30 s, but a lost connection ends it at once with ECONNRESET, and later
    // calls on the endpoint fail the same way.
    EXPECT_EQ(mts_recv(ep, &m, opts), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(mts_send(ep, kAddrABytes, 1, "x", 1, &m, 0, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(mts_options_set(ep, 8456, 17), -1);
    EXPECT_LT(seconds_since(t), 10);
    mts_standin_close(ep);

    const endpoint nobody = mts_standin_open();  // no bus at all now
    // The socket file went with the hub, so connecting finds no such path. The endpoint keeps that
    // error, and the send below returns it too.
    EXPECT_EQ(mts_standin_bus_error(nobody), ENOENT);
    EXPECT_EQ(mts_send(nobody, kAddrABytes, 1, "x", 1, &m, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    mts_standin_close(nobody);

    start_hub();
    Peer svc = service(kAddrA);
    const endpoint again = mts_standin_open();
    EXPECT_EQ(request(again, kAddrABytes, "back"), "echo:back");
    mts_standin_close(again);
}

TEST_F(BusTest, TheNameDefaultMeansTheDefaultBusSocket) {
    hub.reset();
    const std::string runtime = dir + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // start_hub() opens whatever path holds, so the fixture's hub moves to the default socket. The
    // test makes only the runtime directory; the "ostrel" directory below it is left to the hub.
    path = mts_bus::default_bus_path();
    EXPECT_EQ(path, runtime + "/ostrel/bus");
    start_hub();
    setenv("MTS_STANDIN_BUS", "default", 1);
    EXPECT_EQ(mts_bus::named_bus_path(), path);
    Peer svc = service(kAddrA);
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(request(ep, kAddrABytes, "hi"), "echo:hi");
    mts_standin_close(ep);
    // TearDown clears only MTS_STANDIN_BUS, so this variable has to be removed here or later tests
    // would see it.
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(BusTest, AResponseWhoseWaiterGaveUpIsDroppedWhenItComes) {
    Peer slow = service(kAddrA, {"--delay-ms", "300"});
    const endpoint ep = mts_standin_open();
    // The cap cuts request()'s wait of 5 s down to 100 ms, so the client gives up 200 ms before
    // the service answers. It must be lifted again before the longer waits below.
    mts_standin_set_wait_cap_ms(100);
    EXPECT_EQ(request(ep, kAddrABytes, "late"), "errno " + std::to_string(ETIMEDOUT));
    mts_standin_set_wait_cap_ms(UINT32_MAX);
    // Waits past the service's delay: the late answer never reaches a
    // receive of the oldest message, and the next request gets its own.
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 1);
    msg_handle m;
    EXPECT_EQ(mts_recv(ep, &m, oldest), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(request(ep, kAddrABytes, "next"), "echo:next");
    EXPECT_EQ(mts_standin_live_messages(), 0u);
    mts_standin_close(ep);
}

// A listening socket that takes connections into its backlog and never
// greets them: a bus that is stopped (SIGSTOP) or too busy.
class MuteBus {
public:
    explicit MuteBus(const std::string &path) {
        // The same socket type as the bus, so that connect_bus() gets as far as connecting and
        // fails only for want of room or a greeting.
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // sa is zeroed and the copy leaves out the last byte, so the path always ends in a null.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 && listen(fd_, 0) == 0;
        path_ = path;
    }
    // Removes the socket file as well, which leaves the path free for the real hub that the test
    // starts next.
    ~MuteBus() {
        for (int fd : queued_) close(fd);
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Fills the backlog: a connect() now has to wait for room.
    bool fill() {
        // Succeeds only if a connect times out after at least one was queued. Any other error, or
        // eight connects without a timeout, means that the backlog was not filled.
        for (int i = 0; i < 8; ++i) {
            const int fd = mts_bus::connect_bus(path_.c_str(), 0);
            if (fd < 0) return errno == ETIMEDOUT && !queued_.empty();
            queued_.push_back(fd);
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string path_;
    // Owned here and kept open until the destructor, as the connections that occupy the backlog.
    std::vector<int> queued_;
};

TEST_F(BusTest, AnOpenThatTheBusDoesNotAnswerInTimeFailsAndALaterOneWorks) {
    // The mute bus has to bind this same path, so no hub may hold it; each round ends with a reset
    // for the same reason.
    hub.reset();
    for (const bool full_backlog : {false, true}) {
        SCOPED_TRACE(full_backlog ? "connect() waits for room" : "no greeting");
        {
            // The inner scope matters: the mute bus must close and unlink its socket before
            // start_hub() opens the path.
            MuteBus mute(path);
            ASSERT_TRUE(mute.ok());
            if (full_backlog) {
                ASSERT_TRUE(mute.fill());
            }
            // Cleared so that an error left over from fill(), which itself ends in ETIMEDOUT,
            // cannot satisfy the check below.
            errno = 0;
            EXPECT_EQ(mts_standin_open(), 0u);  // never an endpoint that fails for good
            EXPECT_EQ(errno, ETIMEDOUT);
            // A failed open leaves no endpoint to ask, so the error is looked up under 0.
            EXPECT_EQ(mts_standin_bus_error(0), ETIMEDOUT);
        }
        // The bus answers again: a new open works.
        start_hub();
        Peer svc = service(kAddrA);
        const endpoint ep = mts_standin_open();
        ASSERT_NE(ep, 0u);
        EXPECT_EQ(request(ep, kAddrABytes, "back"), "echo:back");
        mts_standin_close(ep);
        svc.finish();
        hub.reset();
    }
}

TEST_F(BusTest, TheCallLogAndInjectedFaultsCoverBusEndpoints) {
    Peer svc = service(kAddrA);
    const endpoint ep = mts_standin_open();
    // Emptied so that entry 0 below is the failed send and the counts cover this test alone.
    mts_standin_reset_log();
    ASSERT_EQ(mts_standin_inject("mts_send", 1, -1, EIO), 0);
    msg_handle sent;
    EXPECT_EQ(mts_send(ep, kAddrABytes, 1, "x", 1, &sent, 0, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(request(ep, kAddrABytes, "after"), "echo:after");  // the fault struck once, without effect
    // The faulted send is logged like the real one inside request(), which makes two; request()
    // also made the only receive.
    EXPECT_EQ(mts_standin_log_count("mts_send"), 2u);
    EXPECT_EQ(mts_standin_log_count("mts_recv"), 1u);
    mts_standin_call first{};
    ASSERT_EQ(mts_standin_log_get(0, &first), 0);
    EXPECT_EQ(first.ep, ep);
    EXPECT_EQ(first.result, -1);
    mts_standin_close(ep);
}

TEST_F(BusTest, WithoutABusNamedEverythingStaysInProcess) {
    unsetenv("MTS_STANDIN_BUS");
    const endpoint ep = mts_standin_open();
    EXPECT_EQ(ep & 0x80000000u, 0u);
    // The fixture's hub is still running, so a registration that reached it by mistake would show
    // up as a changed connection count.
    const size_t conns = hub->stats().connections;
    EXPECT_EQ(mts_options_set(ep, 8455, 17), 0);
    EXPECT_EQ(hub->stats().connections, conns);
    mts_standin_close(ep);
}

}  // namespace
}  // namespace bus_test
