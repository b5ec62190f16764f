// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Notification registration, classification and dispatch.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

const uint32_t kNotifyOpcodes[4] = {8455, 8456, 8459, 8460};

// The parameter is the number of the registration that fails. It exists only in the TEST_P
// instances; the TEST_F tests share this fixture and must not call GetParam().
class RegisterTest : public StandinTest, public ::testing::WithParamInterface<unsigned> {};

TEST_F(RegisterTest, RegistersTheFourNotificationsInOrder) {
    EXPECT_EQ(kiv_cert_app_register(ep), 0);
    auto sets = calls("mts_options_set");
    ASSERT_EQ(sets.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sets[i].ep, ep);
        EXPECT_EQ(sets[i].opcode, kNotifyOpcodes[i]);
        EXPECT_EQ(sets[i].value, 17u);
        // The value is checked twice, as passed in the logged call and as stored for the endpoint.
        EXPECT_EQ(mts_standin_option(ep, kNotifyOpcodes[i]), 17u);
    }
    // Registered endpoints receive the notifications.
    EXPECT_EQ(mts_standin_notify(8459, "x", 1), 1);
}

TEST_P(RegisterTest, StopsAtTheFirstFailedRegistration) {
    const unsigned failing = GetParam();
    ASSERT_EQ(mts_standin_inject("mts_options_set", failing, -1, EPERM), 0);
    // Cleared first, so that EPERM afterwards can only have been set during the registration.
    errno = 0;
    EXPECT_EQ(kiv_cert_app_register(ep), -1);
    EXPECT_EQ(errno, EPERM);  // left as the failing call set it
    // Calls are counted from 1. With failing at 3, three calls are logged, the first two opcodes
    // keep the value 17, and the third and fourth read 0.
    EXPECT_EQ(calls("mts_options_set").size(), failing);
    // Earlier registrations stay in force; later ones are not attempted.
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(mts_standin_option(ep, kNotifyOpcodes[i]), i + 1 < failing ? 17u : 0u) << kNotifyOpcodes[i];
}

INSTANTIATE_TEST_SUITE_P(EachOption, RegisterTest, ::testing::Values(1u, 2u, 3u, 4u));

TEST_F(RegisterTest, OnlyMinusOneIsAFailure) {
    // Neither -2 from the second call nor 1 from the third stops the sequence, so four calls are
    // still made.
    ASSERT_EQ(mts_standin_inject("mts_options_set", 2, -2, EIO), 0);
    ASSERT_EQ(mts_standin_inject("mts_options_set", 3, 1, EIO), 0);
    EXPECT_EQ(kiv_cert_app_register(ep), 0);
    EXPECT_EQ(calls("mts_options_set").size(), 4u);
}

// ---- Classification and dispatch ----------------------------------------

enum class Routed { kNone, kNotification, kResponse };

// One message and its expected handling; notify_type is -1 for any opcode that is not one of the
// four notifications.
struct MessageCase {
    uint32_t opcode;
    bool is_response;
    int32_t notify_type;
    Routed routed;
};

// Opcodes 8455, 8456, 8459 and 8460 give types 1 to 4; their neighbours, 8457 and 8458 among them,
// give -1. The last three rows carry a known opcode in their low 16 bits: 0x2107 is 8455, 0x20F6
// is 8438 and 0x1F0A is 7946. A comparison cut to 16 bits would wrongly route them.
const MessageCase kMessages[] = {
    // Notifications, whatever the response mark says.
    {8455, false, 1, Routed::kNotification},
    {8455, true, 1, Routed::kNotification},
    {8456, false, 2, Routed::kNotification},
    {8456, true, 2, Routed::kNotification},
    {8459, false, 3, Routed::kNotification},
    {8459, true, 3, Routed::kNotification},
    {8460, false, 4, Routed::kNotification},
    {8460, true, 4, Routed::kNotification},
    // Application requests: only their responses.
    {8438, true, -1, Routed::kResponse},
    {8438, false, -1, Routed::kNone},
    {7946, true, -1, Routed::kResponse},
    {7946, false, -1, Routed::kNone},
    // Never routed.
    {7950, true, -1, Routed::kNone},
    {7950, false, -1, Routed::kNone},
    {8457, true, -1, Routed::kNone},
    {8457, false, -1, Routed::kNone},
    {8458, true, -1, Routed::kNone},
    {8458, false, -1, Routed::kNone},
    {8454, false, -1, Routed::kNone},
    {8461, false, -1, Routed::kNone},
    {0, true, -1, Routed::kNone},
    // The whole 32-bit opcode is compared.
    {0x00012107, false, -1, Routed::kNone},
    {0x000120F6, true, -1, Routed::kNone},
    {0x80001F0A, true, -1, Routed::kNone},
};

class DispatchTest : public StandinTest, public ::testing::WithParamInterface<MessageCase> {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        const MessageCase &c = GetParam();
        ASSERT_EQ(mts_standin_deliver(ep, c.opcode, c.is_response, 77, "p", 1, 1), 0);
        uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(oldest, 0, 0);
        ASSERT_EQ(mts_recv(ep, &msg, oldest), 0);
        // Delivery and receipt are setup, so the log is cleared after them; otherwise the tests
        // that expect an empty log would see the receive.
        mts_standin_reset_log();
    }
    msg_handle msg;
};

TEST_P(DispatchTest, ClassifiesByOpcode) {
    EXPECT_EQ(kiv_get_cert_notify_type(&msg), GetParam().notify_type);
    // The type follows from the opcode alone: the response mark is not asked for and no callback
    // runs.
    EXPECT_EQ(calls("mts_is_response").size(), 0u);
    EXPECT_EQ(callbacks().notifications + callbacks().responses, 0);
}

TEST_P(DispatchTest, RoutesToTheMatchingCallbackAndKeepsTheMessage) {
    const MessageCase &c = GetParam();
    // The result tells whether a callback ran: 0 if one did, -1 if the message matched none. For
    // 8438 that depends on the response mark, true giving 0 and false -1.
    EXPECT_EQ(kiv_send_cert_dispatch(&msg), c.routed == Routed::kNone ? -1 : 0);
    const CallbackLog &log = callbacks();
    EXPECT_EQ(log.notifications, c.routed == Routed::kNotification ? 1 : 0);
    EXPECT_EQ(log.responses, c.routed == Routed::kResponse ? 1 : 0);
    if (c.routed == Routed::kNotification) {
        EXPECT_EQ(log.last_notification, &msg);
        EXPECT_EQ(calls("mts_is_response").size(), 0u);  // not consulted for notifications
    }
    if (c.routed == Routed::kResponse) {
        EXPECT_EQ(log.last_response, &msg);
    }
    // The message stays the caller's.
    EXPECT_EQ(calls("mts_drop").size(), 0u);
    EXPECT_EQ(mts_standin_live_messages(), 1u);
    EXPECT_EQ(mts_drop(ep, &msg), 0);
}

TEST_P(DispatchTest, RequestTypeOfAReplyIsAlwaysMinusOne) {
    EXPECT_EQ(kiv_get_req_type_from_cert_reply(&msg), -1);
    // An empty log means that not even the opcode was read through the messaging layer; the answer
    // is -1 for replies and other messages alike.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(mts_standin_live_messages(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, DispatchTest, ::testing::ValuesIn(kMessages), [](const auto &row) {
    return "opcode_" + std::to_string(row.param.opcode) + (row.param.is_response ? "_response" : "_message");
});

TEST_F(RegisterTest, RegisteredNotificationReachesTheNotificationCallback) {
    ASSERT_EQ(kiv_cert_app_register(ep), 0);
    ASSERT_EQ(mts_standin_notify(8460, "abc", 3), 1);
    msg_handle msg;
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, 0);
    ASSERT_EQ(mts_recv(ep, &msg, oldest), 0);
    EXPECT_EQ(kiv_get_cert_notify_type(&msg), 4);
    EXPECT_EQ(kiv_send_cert_dispatch(&msg), 0);
    EXPECT_EQ(callbacks().last_notification, &msg);
    EXPECT_EQ(callbacks().responses, 0);
    mts_drop(ep, &msg);
}

}  // namespace
}  // namespace ostrel::test
