// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Notifications: a change of the store reaches every registered endpoint as
// the notification of its kind, carrying the affected records.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "sim_fixture.h"
#include "starved.h"
#include "support/callbacks.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

class NotifyTest : public SimTest {
protected:
    NotifyTest() : SimTest(/*watch=*/true) {}

    void SetUp() override {
        SimTest::SetUp();
        callbacks() = {};
        ASSERT_EQ(kiv_cert_app_register(ep), 0);
    }

    // The next notification: its type and its records.
    struct Notification {
        int32_t type = -1;
        uint32_t opcode = 0;
        std::vector<kiv_cert_info> records;
    };
    Notification next() {
        Notification out;
        msg_handle msg;
        if (!receive(&msg)) {
            ADD_FAILURE() << "no notification came";
            return out;
        }
        out.opcode = mts_opc_get(&msg);
        out.type = kiv_get_cert_notify_type(&msg);
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kiv_get_cert_info_from_notification(&msg, &records, &n), 0u);
        out.records.assign(records, records + n);
        std::free(records);
        EXPECT_EQ(mts_drop(ep, &msg), 0);
        return out;
    }

    static std::vector<std::string> files_of(const std::vector<kiv_cert_info> &records) {
        std::vector<std::string> out;
        for (const kiv_cert_info &r : records) out.emplace_back(r.mid_text_2);
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> files_of(const Notification &n) { return files_of(n.records); }

    // Receives notifications until those of |type| carried |count| records,
    // and returns the records.  Revocation data notifications are passed
    // over; any other kind fails the test.
    std::vector<kiv_cert_info> collect(int32_t type, size_t count) {
        std::vector<kiv_cert_info> out;
        while (out.size() < count) {
            const Notification n = next();
            if (n.type == sim::kNotifyRevocation) continue;
            if (n.type != type) {
                ADD_FAILURE() << "a notification of type " << n.type << " where type " << type << " belongs";
                break;
            }
            out.insert(out.end(), n.records.begin(), n.records.end());
        }
        return out;
    }

    void configure(sim::Options *options) override {
        options->on_store_event = [this](sim::StoreEvent e) {
            const std::lock_guard<std::mutex> lock(events_mu_);
            events_.push_back(e);
            events_cv_.notify_all();
        };
        options->on_store_error = [this](const std::string &line) {
            const std::lock_guard<std::mutex> lock(events_mu_);
            errors_.push_back(line);
            events_cv_.notify_all();
        };
    }
    // Waits until the simulator has told |n| store errors, and returns those it told.
    std::vector<std::string> store_errors(size_t n) {
        std::unique_lock<std::mutex> lock(events_mu_);
        events_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return errors_.size() >= n; });
        return errors_;
    }
    // Waits until the simulator has told |expected| about the store
    // directory; false when it told something else, or not by then.
    bool store_events_are(const std::vector<sim::StoreEvent> &expected) {
        std::unique_lock<std::mutex> lock(events_mu_);
        events_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= expected.size(); });
        return events_ == expected;
    }

private:
    std::mutex events_mu_;
    std::condition_variable events_cv_;
    std::vector<sim::StoreEvent> events_;
    std::vector<std::string> errors_;
};

using Files = std::vector<std::string>;

// A store file that a thread rewrites every 10 ms (written beside the store
// and moved in) until the object goes: a directory that never rests.
class BusyFile {
public:
    BusyFile(fs::path staged, fs::path target)
        : staged_(std::move(staged)), target_(std::move(target)), thread_([this] { run(); }) {}
    ~BusyFile() {
        stop_ = true;
        thread_.join();
    }
    // Waits until it has been rewritten a few times; false if it never was.
    bool busy() const {
        for (int i = 0; i < 3000 && writes_ < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return writes_ >= 5;
    }

private:
    void run() {
        for (unsigned n = 0; !stop_; ++n) {
            std::ofstream(staged_, std::ios::binary | std::ios::trunc) << "tick " << n << "\n";
            std::error_code ec;
            fs::rename(staged_, target_, ec);
            if (!ec) ++writes_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    fs::path staged_, target_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> writes_{0};
    std::thread thread_;
};

TEST_F(NotifyTest, AddedFileIsTypeOne) {
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("unknown-root-ca.pem"));
    const Notification n = next();
    EXPECT_EQ(n.opcode, CERT_OPC_NOTIFY_1);
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    ASSERT_EQ(files_of(n), Files{"unknown-root-ca.pem"});
    EXPECT_STREQ(n.records[0].long_text, "CN=Ostrel Demo Unknown CA,O=Ostrel Demo PKI,C=DE");
    EXPECT_STREQ(n.records[0].ca_files[0], "unknown-root-ca.pem") << "a root is its own issuer";
    EXPECT_EQ(mts_standin_pending(ep), 0u) << "one change, one notification";
}

TEST_F(NotifyTest, FileMovedInIsTypeOne) {
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), scratch() / "ca.pem");
    fs::rename(scratch() / "ca.pem", store_file("moved-in.pem"));
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    EXPECT_EQ(files_of(n), Files{"moved-in.pem"});
}

TEST_F(NotifyTest, RemovedFileIsTypeTwoWithTheRecordsAsTheyWere) {
    fs::remove(store_file("issuing-ca.pem"));
    const Notification n = next();
    EXPECT_EQ(n.opcode, CERT_OPC_NOTIFY_2);
    EXPECT_EQ(n.type, sim::kNotifyRemoved);
    ASSERT_EQ(files_of(n), Files{"issuing-ca.pem"});
    EXPECT_EQ(n.records[0].ca_count, 2u);
    EXPECT_STREQ(n.records[0].ca_files[1], "root-ca.pem");
}

TEST_F(NotifyTest, RewrittenFileIsTypeThree) {
    write_store_file("intermediate-ca.pem", demo_cert("unknown-root-ca.pem"));
    const Notification n = next();
    EXPECT_EQ(n.opcode, CERT_OPC_NOTIFY_3);
    EXPECT_EQ(n.type, sim::kNotifyChanged);
    ASSERT_EQ(files_of(n), Files{"intermediate-ca.pem"});
    EXPECT_STREQ(n.records[0].long_text, "CN=Ostrel Demo Unknown CA,O=Ostrel Demo PKI,C=DE") << "as it is now";
}

TEST_F(NotifyTest, CrlChangeIsTypeFourWithItsIssuer) {
    fs::remove(store_file("issuing-ca.crl.pem"));
    const Notification n = next();
    EXPECT_EQ(n.opcode, CERT_OPC_NOTIFY_4);
    EXPECT_EQ(n.type, sim::kNotifyRevocation);
    ASSERT_EQ(files_of(n), Files{"issuing-ca.pem"});
    // Its own revocation method comes from its issuer's CRL, which is still there.
    EXPECT_EQ(n.records[0].revoke_check_methods.count, 1u);
}

TEST_F(NotifyTest, GroupListChangeIsTypeFourWithoutRecords) {
    const std::string list = "corp-directory\nnew-group\n";
    write_store_file(sim::kLdapGroupsFile, Bytes(list.begin(), list.end()));
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyRevocation);
    EXPECT_TRUE(n.records.empty());
}

TEST_F(NotifyTest, FilesWithoutCertificatesSendNothing) {
    const std::string junk = "nothing to see\n";
    write_store_file("readme.txt", Bytes(junk.begin(), junk.end()));
    // A later change proves that the first one was read and sent nothing.
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("unknown-root-ca.pem"));
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    EXPECT_EQ(files_of(n), Files{"unknown-root-ca.pem"});
    EXPECT_EQ(mts_standin_pending(ep), 0u);
}

TEST_F(NotifyTest, ReachesRegisteredEndpointsOnly) {
    const endpoint other = mts_standin_open();
    const endpoint unregistered = mts_standin_open();
    ASSERT_EQ(kiv_cert_app_register(other), 0);
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("unknown-root-ca.pem"));
    msg_handle msg;
    ASSERT_TRUE(receive(&msg, 10, other));
    EXPECT_EQ(kiv_get_cert_notify_type(&msg), sim::kNotifyAdded);
    ASSERT_EQ(mts_drop(other, &msg), 0);
    EXPECT_EQ(next().type, sim::kNotifyAdded);
    EXPECT_EQ(mts_standin_pending(unregistered), 0u);
}

TEST_F(NotifyTest, DispatchHandsTheNotificationToTheCallback) {
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("unknown-root-ca.pem"));
    msg_handle msg;
    ASSERT_TRUE(receive(&msg));
    EXPECT_EQ(kiv_send_cert_dispatch(&msg), 0);
    EXPECT_EQ(callbacks().notifications, 1);
    EXPECT_EQ(callbacks().last_notification, &msg);
    EXPECT_EQ(callbacks().responses, 0);
    ASSERT_EQ(mts_drop(ep, &msg), 0);
    EXPECT_EQ(simulator->notifications_sent(), 1u);
}

// A settle window that a file rewritten every 10 ms never leaves quiet,
// however loaded the machine.
class BusyStoreTest : public NotifyTest {
protected:
    void configure(sim::Options *options) override {
        NotifyTest::configure(options);
        options->settle_ms = 300;
    }
};

TEST_F(BusyStoreTest, AddedFileIsAnnouncedWhileAnotherKeepsChanging) {
    const BusyFile busy(scratch() / "busy.txt", store_file("busy.txt"));
    ASSERT_TRUE(busy.busy());
    write_store_file("unknown-root-ca.pem", demo_cert("unknown-root-ca.pem"));
    // The wait tells a change held back for as long as the directory is
    // busy from one announced; it measures nothing.
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    EXPECT_EQ(files_of(n), Files{"unknown-root-ca.pem"});
}

using sim::StoreEvent;

TEST_F(NotifyTest, StoreThatGoesIsAnnouncedRemovedAndWatchedAgainWhenBack) {
    const Files demo_files{"intermediate-ca.pem", "issuing-ca.pem", "root-ca.pem"};
    const Bytes unknown_leaf = demo_cert("unknown-ca.pem");
    kiv_verify_result result;

    // Moved away whole: its records in one burst, as they were.
    fs::rename(store(), scratch() / "moved-away");
    const std::vector<kiv_cert_info> removed = collect(sim::kNotifyRemoved, 3);
    ASSERT_EQ(files_of(removed), demo_files);
    for (const kiv_cert_info &r : removed) {
        if (std::string(r.mid_text_2) != "issuing-ca.pem") continue;
        EXPECT_EQ(r.ca_count, 2u);
        EXPECT_STREQ(r.ca_files[1], "root-ca.pem");
    }
    ASSERT_TRUE(store_events_are({StoreEvent::gone}));
    kiv_cert_info *records = nullptr;
    uint32_t n = 9;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::free(records);
    EXPECT_EQ(n, 0u) << "served empty while gone";

    // Another moved in whole.
    fs::copy(sim::demo_store_dir(), scratch() / "new-store", fs::copy_options::recursive);
    fs::rename(scratch() / "new-store", store());
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 3)), demo_files);
    ASSERT_TRUE(store_events_are({StoreEvent::gone, StoreEvent::back}));

    // Removed file by file, as rm -rf does, then made again and filled.
    fs::remove_all(store());
    EXPECT_EQ(files_of(collect(sim::kNotifyRemoved, 3)), demo_files);
    ASSERT_TRUE(store_events_are({StoreEvent::gone, StoreEvent::back, StoreEvent::gone}));
    fs::create_directory(store());
    write_store_file("unknown-root-ca.pem", demo_cert("unknown-root-ca.pem"));
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 1)), Files{"unknown-root-ca.pem"});
    EXPECT_TRUE(store_events_are({StoreEvent::gone, StoreEvent::back, StoreEvent::gone, StoreEvent::back}));
    EXPECT_EQ(kiv_verify_cert(ep, unknown_leaf.data(), "PEM", static_cast<uint32_t>(unknown_leaf.size()), 0, &result),
              0u)
        << "served again";

    // The store back is watched as the first one was.
    write_store_file("second.pem", demo_cert("unknown-root-ca.pem"));
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 1)), Files{"second.pem"});
}

// A store directory that cannot be read is told once; what was read before
// is served meanwhile, and the store is read again once it can be.
TEST_F(NotifyTest, AnUnreadableStoreIsToldOnceAndReadAgainWhenMended) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any directory";
    fs::permissions(store(), fs::perms::none);
    const std::vector<std::string> told = store_errors(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].ends_with("; serving what was read before until the store can be read")) << told[0];
    EXPECT_NE(told[0].find(store().string()), std::string::npos) << told[0];
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::free(records);
    EXPECT_EQ(n, 3u) << "what was read before";
    fs::permissions(store(), fs::perms::owner_all);
    EXPECT_EQ(store_errors(2).back(), store().string() + ": read again");
    write_store_file("unknown-root-ca.pem", demo_cert("unknown-root-ca.pem"));
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 1)), Files{"unknown-root-ca.pem"}) << "watched as before";
}

// Another directory put in the store's place in one step (rename over the
// emptied store) is told as a replacement, then read.
TEST_F(NotifyTest, StoreReplacedInOneStepIsToldAsReplacedAndRead) {
    for (const fs::directory_entry &e : fs::directory_iterator(store())) fs::remove(e.path());
    EXPECT_EQ(collect(sim::kNotifyRemoved, 3).size(), 3u);
    fs::create_directory(scratch() / "new-store");
    fs::copy_file(fs::path(sim::demo_store_dir()) / "root-ca.pem", scratch() / "new-store" / "root-ca.pem");
    fs::rename(scratch() / "new-store", store());  // the empty store's name now names the new one
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 1)), Files{"root-ca.pem"});
    EXPECT_TRUE(store_events_are({StoreEvent::replaced, StoreEvent::back}));
}

TEST_F(NotifyTest, StoreThatGoesWithItsParentIsWatchedAgainWhenBothAreBack) {
    // The parent holds the scratch directory too.
    fs::remove_all(store().parent_path());
    EXPECT_EQ(collect(sim::kNotifyRemoved, 3).size(), 3u);
    ASSERT_TRUE(store_events_are({StoreEvent::gone}));
    fs::create_directories(store());
    fs::create_directories(scratch());
    write_store_file("unknown-root-ca.pem", demo_cert("unknown-root-ca.pem"));
    EXPECT_EQ(files_of(collect(sim::kNotifyAdded, 1)), Files{"unknown-root-ca.pem"});
    EXPECT_TRUE(store_events_are({StoreEvent::gone, StoreEvent::back}));
}

TEST_F(NotifyTest, ManyRecordsTakeSeveralNotifications) {
    // Twenty files moved in together, as one burst.
    const Bytes ca = demo_cert("unknown-root-ca.pem");
    fs::create_directory(scratch() / "batch");
    for (int i = 0; i < 20; ++i) {
        std::FILE *f = std::fopen((scratch() / "batch" / ("ca-" + std::to_string(100 + i) + ".pem")).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(ca.data(), 1, ca.size(), f);
        std::fclose(f);
    }
    for (int i = 0; i < 20; ++i) {
        const std::string name = "ca-" + std::to_string(100 + i) + ".pem";
        fs::rename(scratch() / "batch" / name, store_file(name));
    }
    size_t total = 0;
    while (total < 20) {
        const Notification n = next();
        if (n.type != sim::kNotifyAdded) break;
        EXPECT_LE(n.records.size(), 16u);
        total += n.records.size();
    }
    EXPECT_EQ(total, 20u);
}

// A file is read once it is whole: written and closed.  A reader that took
// it half written would announce a change, then another (or its records
// removed again).
TEST_F(NotifyTest, AFileIsAnnouncedOnceWhenClosedNotWhileWritten) {
    const Bytes ca = demo_cert("unknown-root-ca.pem");
    std::FILE *f = std::fopen(store_file("slow.pem").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const size_t half = ca.size() / 2;
    ASSERT_EQ(std::fwrite(ca.data(), 1, half, f), half);
    std::fflush(f);
    // Long past the time a burst of events takes to settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mts_standin_pending(ep), 0u) << "nothing is announced while the file is open for writing";
    ASSERT_EQ(std::fwrite(ca.data() + half, 1, ca.size() - half, f), ca.size() - half);
    std::fclose(f);
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    EXPECT_EQ(files_of(n), Files{"slow.pem"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mts_standin_pending(ep), 0u) << "one file written, one notification";
}

// A change of mode or owner changes what the service may read: the file is
// read again (and, for a user that may no longer read it, announced gone).
TEST_F(NotifyTest, AModeChangeIsReadAsAChange) {
    sim::StoreWatcher *w = simulator->watcher();
    ASSERT_NE(w, nullptr);
    const uint64_t loads = w->loads(), read = w->files_read();
    fs::permissions(store_file("issuing-ca.pem"), fs::perms::none);
    if (geteuid() != 0) {
        const Notification n = next();
        EXPECT_EQ(n.type, sim::kNotifyRemoved);
        EXPECT_EQ(files_of(n), Files{"issuing-ca.pem"});
    } else {
        // Root still reads it: read again, nothing to announce.
        for (int i = 0; i < 500 && w->loads() == loads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(w->loads(), loads + 1);
        EXPECT_EQ(w->files_read(), read + 1);
        EXPECT_EQ(mts_standin_pending(ep), 0u);
    }
}

// A change reads the files that changed, not the whole store; a request
// after it waits for the change to be read.
TEST_F(NotifyTest, AChangeReadsOnlyTheFilesThatChanged) {
    sim::StoreWatcher *w = simulator->watcher();
    ASSERT_NE(w, nullptr);
    const uint64_t read = w->files_read();
    EXPECT_EQ(read, 7u) << "the first load reads every file of the demo store once";
    write_store_file("intermediate-ca.pem", demo_cert("unknown-root-ca.pem"));
    EXPECT_EQ(next().type, sim::kNotifyChanged);
    EXPECT_EQ(w->files_read(), read + 1);
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("one-more.pem"));
    EXPECT_EQ(next().type, sim::kNotifyAdded);
    EXPECT_EQ(w->files_read(), read + 2);
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

// What the watcher tells of a store it cannot read for now.
using StarvedStoreTest = NotifyTest;

// A change made while the process has no descriptor left (a rename needs
// none) cannot be read: it is kept, told once, tried again each time later,
// and announced once descriptors are back, with no other change to wake it.
TEST_F(StarvedStoreTest, AChangeSeenWithoutDescriptorsIsAnnouncedOnceTheyAreBack) {
    const Bytes cert = demo_cert("unknown-root-ca.pem");
    std::ofstream(scratch() / "late.pem", std::ios::binary)
        .write(reinterpret_cast<const char *>(cert.data()), static_cast<std::streamsize>(cert.size()));
    {
        const Starved starved;
        if (!starved.ok()) GTEST_SKIP() << "the descriptor limit cannot be lowered here (as under valgrind and the sanitizers)";
        fs::rename(scratch() / "late.pem", store_file("late.pem"));
        const std::vector<std::string> lines = store_errors(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("late.pem: Too many open files"), std::string::npos) << lines[0];
        EXPECT_EQ(mts_standin_pending(ep), 0u);
    }
    const Notification n = next();
    EXPECT_EQ(n.type, sim::kNotifyAdded);
    EXPECT_EQ(files_of(n), Files{"late.pem"});
    const std::vector<std::string> lines = store_errors(2);
    ASSERT_EQ(lines.size(), 2u) << "told once while it lasted, once when it ended";
    EXPECT_EQ(lines[1], store().string() + ": read again");
}

}  // namespace
}  // namespace ostrel::test
