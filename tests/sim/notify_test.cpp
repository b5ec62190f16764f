// Notifications: a change of the store reaches every registered endpoint as
// the notification of its kind, carrying the affected records.
#include <cstdio>
#include <cstring>

#include "sim_fixture.h"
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

    static std::vector<std::string> files_of(const Notification &n) {
        std::vector<std::string> out;
        for (const kiv_cert_info &r : n.records) out.emplace_back(r.mid_text_2);
        return out;
    }
};

using Files = std::vector<std::string>;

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

}  // namespace
}  // namespace ostrel::test
