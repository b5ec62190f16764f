// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus hub on arbitrary datagrams from one peer.  The input is a list of
// datagrams (each a 2-byte big-endian length and its bytes) that a fresh
// connection sends before it closes.  Whatever they hold, the hub must
// neither crash nor stall: a second peer that has been connected all along
// must still get the answer to its request, and the hub must come back to
// that one connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_frame.h"
#include "bus_rules.h"
#include "fuzz_support.h"
#include "hub.h"

namespace {

const uint8_t kAddr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};

mts_bus::Hub *g_hub;
int g_canary = -1;
uint32_t g_token = 0;

// Waits for |fd| to be readable; libFuzzer's timer signals may cut a wait
// short, so they are waited through.
bool readable(int fd, int timeout_ms) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, timeout_ms);
        if (rc >= 0 || errno != EINTR) return rc == 1;
    }
}

int greeted_peer(const std::string &path) {
    const int fd = mts_bus::connect_bus(path.c_str());
    if (fd < 0) std::abort();
    uint8_t buf[64];
    if (!readable(fd, 5000) || mts_bus::recv_datagram(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(mts_bus::kHeaderSize))
        std::abort();
    return fd;
}

// The canary's request and its answer, within a few seconds.
bool canary_answered() {
    mts_bus::Header h;
    h.kind = mts_bus::Kind::send;
    h.flags = mts_bus::kFlagPayload;
    h.token = ++g_token == 0 ? ++g_token : g_token;
    std::memcpy(h.addr, kAddr, sizeof kAddr);
    h.payload_len = 4;
    if (mts_bus::send_frame(g_canary, h, "ping", 0) != 0) return false;
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (;;) {
        if (!readable(g_canary, 5000)) return false;
        const ssize_t n = mts_bus::recv_datagram(g_canary, buf.data(), buf.size(), 0);
        mts_bus::Frame f;
        if (n <= 0 || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f)) return false;
        if (f.h.kind == mts_bus::Kind::deliver && f.h.token == h.token) return f.h.payload_len == 4;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/bus-hub-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const std::string path = std::string(tmpl) + "/bus";
    // Made before the hub, so gone after it: the directory goes at exit.
    static struct RemoveAtExit {
        std::string dir;
        ~RemoveAtExit() {
            unlink((dir + "/bus").c_str());
            rmdir(dir.c_str());
        }
    } remove_at_exit{tmpl};
    static std::unique_ptr<mts_bus::Hub> hub = mts_bus::Hub::open(path, nullptr);
    if (!hub) std::abort();
    hub->restrict_notifications(ostrel_simd::certificate_notifications());
    g_hub = hub.get();
    g_hub->attach_local(kAddr, [](const mts_bus::LocalRequest &r) { g_hub->reply(r.ref, r.payload, r.len, true); });
    g_hub->start();
    g_canary = greeted_peer(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = greeted_peer(g_hub->path());
    size_t at = 0;
    for (int i = 0; i < 16 && at + 2 <= size; ++i) {
        const size_t len = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        (void)send(fd, data + at + 2, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        at += 2 + len;
    }
    close(fd);
    FUZZ_CHECK(canary_answered());
    for (int i = 0; i < 2000 && g_hub->stats().connections != 1; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    FUZZ_CHECK(g_hub->stats().connections == 1);
    FUZZ_CHECK(g_hub->stats().pending == 0);
    return 0;
}
