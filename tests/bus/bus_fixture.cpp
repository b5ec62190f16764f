// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "bus_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mts_standin.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "bus_frame.h"
#include "bus_rules.h"

namespace bus_test {

// mkdtemp gives the directory mode 0700, which Hub::open demands. The variable is set before any
// test opens an endpoint, since endpoints and bus_peer find the bus through it.
void BusTest::SetUp() {
    char tmpl[] = "/tmp/bus-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/bus";
    setenv("MTS_STANDIN_BUS", path.c_str(), 1);
    start_hub();
}

void BusTest::TearDown() {
    // The hub goes first: its log callback writes to log, which is declared after hub and so would
    // be destroyed before it.
    hub.reset();
    unsetenv("MTS_STANDIN_BUS");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void BusTest::start_hub(const mts_bus::HubLimits &limits) {
    std::string error;
    // The old hub must let go of the path before the new one opens, because open refuses a socket
    // that is still being served.
    hub.reset();
    hub = mts_bus::Hub::open(path, &error, [this](const std::string &l) { log.push_back(l); }, limits);
    ASSERT_TRUE(hub) << error;
    hub->restrict_notifications(ostrel_simd::certificate_notifications());  // as ostrel-simd hosts it
    hub->start();
}

Peer BusTest::client(const std::vector<std::string> &pre) {
    std::vector<std::string> argv = {kBusPeerPath};
    argv.insert(argv.end(), pre.begin(), pre.end());
    // Options in pre come before the mode word, where bus_peer looks for --uid. The "open" or
    // "errno E" line is left for the test to read.
    argv.push_back("client");
    Peer p(argv);
    EXPECT_TRUE(p.ok());
    return p;
}

Peer BusTest::service(const std::string &addr, const std::vector<std::string> &options) {
    std::vector<std::string> argv = {kBusPeerPath, "serve", addr};
    argv.insert(argv.end(), options.begin(), options.end());
    Peer p(argv);
    // bus_peer prints "ready" only after attaching, so a request sent next finds the address
    // served.
    EXPECT_EQ(p.line().value_or("nothing"), "ready");
    return p;
}

std::string BusTest::request(endpoint ep, const uint8_t addr[8], const std::string &text, uint32_t wait) {
    msg_handle sent, reply;
    if (mts_send(ep, addr, 1, text.data(), static_cast<uint32_t>(text.size()), &sent, 0, 0) == -1)
        return "errno " + std::to_string(errno);
    // The token is read before the drop releases the handle; the receive below matches the
    // response by it.
    const uint32_t token = mts_rr_token_get(&sent);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(mts_drop(ep, &sent), 0);
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, wait);
    if (mts_recv(ep, &reply, opts) == -1) return "errno " + std::to_string(errno);
    EXPECT_TRUE(mts_is_response(&reply));
    const char *p = static_cast<const char *>(mts_payload_get(&reply));
    std::string out = p ? std::string(p, mts_payload_size(&reply)) : "(none)";
    EXPECT_EQ(mts_drop(ep, &reply), 0);
    return out;
}

int BusTest::raw_peer() const {
    const int fd = mts_bus::connect_bus(path.c_str());
    EXPECT_GE(fd, 0);
    uint8_t greeting[64];
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    // Takes the greeting off the socket, so later reads see only what follows it.
    EXPECT_EQ(recv(fd, greeting, sizeof greeting, 0), static_cast<ssize_t>(mts_bus::kHeaderSize));
    return fd;
}

bool BusTest::closed_by_hub(int fd) {
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            uint8_t b[64];
            const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            // A frame still queued is discarded and the loop goes on. With 100 rounds of 100 ms, a
            // silent open socket yields false after about 10 seconds.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
        }
    }
    return false;
}

}  // namespace bus_test
