// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The watcher's asks (StoreWatcher::ask): a request after a change waits
// for a reading that began after that change, and for no later one.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "store.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A certificate followed by a block that cannot be decoded: the file is
// read for its certificate, and the skip log tells of the block while the
// reading runs.
Bytes half_broken_file() {
    Bytes out = demo_cert("unknown-root-ca.pem");
    const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    out.insert(out.end(), broken.begin(), broken.end());
    return out;
}

// A watcher whose reading of "held.pem" stays open (its skip log waits on
// the test) until the test lets it go, and the readings it served since.
class HeldReadingTest : public SimTest {
protected:
    HeldReadingTest() : SimTest(/*watch=*/true) {}
    void TearDown() override {
        let_go();  // the watcher's thread is joined next
        SimTest::TearDown();
    }

    struct Reading {
        uint64_t answered;
        bool held_file, later_file;  // whether the snapshot has held.pem, later.pem
    };

    void configure(sim::Options *options) override {
        options->on_skipped_file = [this](const std::string &line) {
            if (line.rfind("held.pem:", 0) != 0) return;
            std::unique_lock<std::mutex> lock(mu_);
            in_reading_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, seconds(30), [&] { return let_go_; });
        };
        options->on_read = [this](const std::shared_ptr<const sim::detail::Store> &now, uint64_t answered) {
            std::lock_guard<std::mutex> lock(mu_);
            readings_.push_back({answered, now->file("held.pem") != nullptr, now->file("later.pem") != nullptr});
            cv_.notify_all();
        };
    }

    // Waits (bounded) until the watcher is inside the reading of held.pem.
    bool reading_held() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, seconds(10), [&] { return in_reading_; });
    }
    void let_go() {
        std::lock_guard<std::mutex> lock(mu_);
        let_go_ = true;
        cv_.notify_all();
    }
    // The readings served so far, once there are at least |n| (bounded).
    std::vector<Reading> readings(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, seconds(10), [&] { return readings_.size() >= n; });
        return readings_;
    }
    size_t readings_now() {
        std::lock_guard<std::mutex> lock(mu_);
        return readings_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool in_reading_ = false, let_go_ = false;
    std::vector<Reading> readings_;
};

// A request made while a reading runs, with no event since it began, is
// answered by that reading; one made after an event during it waits for
// the next, which reads that event.
TEST_F(HeldReadingTest, ARequestDuringAReadingWaitsForItAndOneAfterANewEventForTheNext) {
    sim::StoreWatcher *w = simulator->watcher();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->ask(), 0u) << "nothing changed: nothing to wait for";
    const size_t before = readings_now();
    write_store_file("held.pem", half_broken_file());
    const uint64_t first = w->ask();
    EXPECT_NE(first, 0u) << "a change seen is waited for";
    ASSERT_TRUE(reading_held());
    EXPECT_EQ(readings_now(), before) << "the held reading is not served yet";

    const uint64_t during = w->ask();
    EXPECT_NE(during, 0u) << "a request during the reading of a change waits for it";
    EXPECT_GE(during, first);
    EXPECT_EQ(w->ask(), during) << "every request during it waits for the same reading";

    write_store_file("later.pem", demo_cert("unknown-ca.pem"));
    const uint64_t after = w->ask();
    EXPECT_GT(after, during) << "a request after an event during the reading waits for a later one";
    let_go();

    const std::vector<Reading> served = readings(before + 2);
    ASSERT_GE(served.size(), before + 2);
    const Reading &held = served[before];
    EXPECT_TRUE(held.held_file);
    EXPECT_FALSE(held.later_file);
    EXPECT_GE(held.answered, during) << "the held reading answers the requests made while it ran";
    EXPECT_LT(held.answered, after) << "but not one made after an event it did not read";
    const Reading &next = served[before + 1];
    EXPECT_TRUE(next.later_file);
    EXPECT_GE(next.answered, after);
}

}  // namespace
}  // namespace ostrel::test
