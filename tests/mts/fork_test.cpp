// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A child forked while other threads are inside the stand-in finds none of
// its locks held: its own in-process endpoint and services work at once.
// (A bus endpoint of the parent fails in the child: tests/bus.)
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_standin.h"
#include "support/forked_child.h"
#include <mts.h>
#include <mts_standin.h>

namespace {

const uint8_t kEcho[8] = {0x6C, 1, 2, 3, 4, 5, 6, 7};

void echo(void *, const mts_standin_request *req) { mts_standin_reply(req, req->payload, req->payload_len); }

// One exchange with the echo service: whether its answer came back.
bool echoed(endpoint ep) {
    msg_handle sent, got;
    if (mts_send(ep, kEcho, 1, "ping", 4, &sent, 0, 0) != 0) return false;
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, mts_rr_token_get(&sent), 5);
    mts_drop(ep, &sent);
    if (mts_recv(ep, &got, opts) != 0) return false;
    const bool ok = mts_payload_size(&got) == 4;
    mts_drop(ep, &got);
    return ok;
}

using Fork = FreshStandin;

TEST_F(Fork, AChildForkedWhileThreadsAreInsideTheStandInUsesItAtOnce) {
    ASSERT_EQ(mts_standin_attach(kEcho, echo, nullptr), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            const endpoint own = mts_standin_open();
            while (!stop) (void)echoed(own);
            mts_standin_close(own);
        });
    int status = 0;
    for (int i = 0; i < 100 && status == 0; ++i) {
        ostrel::test::ForkedChild child;
        const pid_t pid = child.start();
        if (pid == 0) child.end(echoed(mts_standin_open()) ? 0 : 1);
        ASSERT_GT(pid, 0);
        status = child.result();
        EXPECT_EQ(status, 0) << "child " << i << (status == -1 ? " hung on a lock" : " failed");
    }
    stop = true;
    for (std::thread &t : busy) t.join();
}

}  // namespace
