// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Detaching a service while its handler runs on other threads: detach waits
// for those calls, starts no new one, and never deadlocks a handler that
// detaches its own service or replies from another thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <string>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fresh_standin.h"
#include <mts_standin.h>

namespace {

const uint8_t kAddr[8] = {0x51, 1, 2, 3, 4, 5, 6, 7};
const uint32_t kOpcode = 77;

// Sends one request to |addr| and drops the sent message.
void send_to(endpoint ep, const uint8_t addr[8]) {
    msg_handle sent;
    if (mts_send(ep, addr, kOpcode, "hi", 2, &sent, 0, 0) == 0) mts_drop(ep, &sent);
}

void ignore(void *, const mts_standin_request *) {}

// A service whose first call is held until release(), then runs |on_release|
// with its request; later calls only count.
class HeldService {
public:
    std::function<void(const mts_standin_request &)> on_release;
    std::atomic<unsigned> calls{0};

    static void handle(void *ctx, const mts_standin_request *req) {
        auto *self = static_cast<HeldService *>(ctx);
        if (self->calls++ == 0) self->hold(*req);
    }

    void wait_entered() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return entered_; });
    }

    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

    // Sends requests until one is not served: the service is gone from its
    // address (its first call still held).
    void wait_gone(endpoint ep) {
        for (;;) {
            const unsigned before = calls;
            send_to(ep, kAddr);
            if (calls == before) return;
            std::this_thread::yield();
        }
    }

private:
    void hold(const mts_standin_request &req) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        if (on_release) on_release(req);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
};

class DetachTest : public FreshStandin {};

struct Removal {
    const char *name;
    void (*run)();
};

const Removal kRemovals[] = {
    {"detach", [] { mts_standin_detach(kAddr); }},
    {"reset", [] { mts_standin_reset(); }},
    {"attach over it", [] { mts_standin_attach(kAddr, ignore, nullptr); }},
};

TEST_F(DetachTest, RemovingAServiceWaitsForItsHandlerCallInProgress) {
    for (const Removal &removal : kRemovals) {
        SCOPED_TRACE(removal.name);
        mts_standin_reset();
        ep = mts_standin_open();
        HeldService svc;
        mts_standin_attach(kAddr, &HeldService::handle, &svc);
        std::thread sender([&] { send_to(ep, kAddr); });
        svc.wait_entered();
        std::atomic<bool> returned{false};
        std::thread remover([&] {
            removal.run();
            returned = true;
        });
        svc.wait_gone(ep);  // no new call reaches the held service
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned);
        svc.release();
        remover.join();
        sender.join();
        EXPECT_TRUE(returned);
    }
}

TEST_F(DetachTest, DetachWaitsOnlyForItsOwnAttachment) {
    HeldService old_svc;
    mts_standin_attach(kAddr, &HeldService::handle, &old_svc);
    std::thread sender([&] { send_to(ep, kAddr); });
    old_svc.wait_entered();
    std::atomic<bool> returned{false};
    std::thread remover([&] {
        mts_standin_detach(kAddr);
        returned = true;
    });
    old_svc.wait_gone(ep);

    // A new attachment at the same address is served and detached at once,
    // while the old one's call is still held.
    HeldService new_svc;
    new_svc.calls = 1;  // its calls only count
    mts_standin_attach(kAddr, &HeldService::handle, &new_svc);
    send_to(ep, kAddr);
    EXPECT_EQ(new_svc.calls, 2u);
    EXPECT_EQ(mts_standin_detach(kAddr), 0);
    EXPECT_FALSE(returned);

    old_svc.release();
    remover.join();
    sender.join();
    EXPECT_TRUE(returned);
}

// A handler that sends to its own service until |depth|, then detaches it.
struct SelfDetaching {
    endpoint ep;
    unsigned depth;
    unsigned calls = 0;
    int detached = 1;

    static void handle(void *ctx, const mts_standin_request *) {
        auto *self = static_cast<SelfDetaching *>(ctx);
        if (++self->calls < self->depth)
            send_to(self->ep, kAddr);
        else
            self->detached = mts_standin_detach(kAddr);
    }
};

TEST_F(DetachTest, HandlerDetachingItsOwnServiceReturns) {
    for (unsigned depth : {1u, 2u, 3u}) {
        SCOPED_TRACE(depth);
        SelfDetaching svc{ep, depth};
        mts_standin_attach(kAddr, &SelfDetaching::handle, &svc);
        send_to(ep, kAddr);
        EXPECT_EQ(svc.detached, 0);
        EXPECT_EQ(svc.calls, depth);
        send_to(ep, kAddr);  // no longer served
        EXPECT_EQ(svc.calls, depth);
    }
}

TEST_F(DetachTest, HandlerRepliesFromAnotherThreadWhileDetachWaits) {
    HeldService svc;
    int replied = 1;
    svc.on_release = [&](const mts_standin_request &req) {
        std::thread replier([&] { replied = mts_standin_reply(&req, "ok", 2); });
        replier.join();
    };
    mts_standin_attach(kAddr, &HeldService::handle, &svc);
    int received = 1;
    std::string answer;
    std::thread sender([&] {
        msg_handle sent, reply;
        if (mts_send(ep, kAddr, kOpcode, "hi", 2, &sent, 0, 0) != 0) return;
        const uint32_t wanted[10] = {1, 0, 10, mts_rr_token_get(&sent)};
        mts_drop(ep, &sent);
        received = mts_recv(ep, &reply, wanted);
        if (received != 0) return;
        answer.assign(static_cast<const char *>(mts_payload_get(&reply)), mts_payload_size(&reply));
        mts_drop(ep, &reply);
    });
    svc.wait_entered();
    std::thread remover([&] { mts_standin_detach(kAddr); });
    svc.wait_gone(ep);
    svc.release();
    remover.join();
    sender.join();
    EXPECT_EQ(replied, 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
