// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The LDAP server group query over the messaging stand-in.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

class LdapTest : public StandinTest {};

TEST_F(LdapTest, NullNameIsNotInUseAndSendsNothing) {
    EXPECT_EQ(is_ldap_server_group_in_use(ep, nullptr), 0u);
    EXPECT_TRUE(calls().empty());
}

TEST_F(LdapTest, TheNameAndItsNulAreTheWholeRequest) {
    on_request = [](const mts_standin_request &req) { reply(req, be_words({1})); };
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "ldap-grp"), 1u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].opcode, CERT_OPC_LDAP_GROUP_IN_USE);
    EXPECT_EQ(served[0].payload, (Bytes{'l', 'd', 'a', 'p', '-', 'g', 'r', 'p', 0}));
    expect_reply_released();
}

TEST_F(LdapTest, EmptyNameSendsTheOneByteNul) {
    on_request = [](const mts_standin_request &req) { reply(req, be_words({0})); };
    EXPECT_EQ(is_ldap_server_group_in_use(ep, ""), 0u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].payload, Bytes{0});
    expect_reply_released();
}

// The answer word comes back unchanged; bytes after it are not read.
class LdapAnswerTest : public LdapTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LdapAnswerTest, AnswerWordIsReturnedUnchanged) {
    const uint32_t answer = GetParam();
    on_request = [&](const mts_standin_request &req) { reply(req, concat({be_words({answer}), Bytes{9, 9, 9}})); };
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "g"), answer);
    expect_reply_released();
}

INSTANTIATE_TEST_SUITE_P(Table, LdapAnswerTest, ::testing::Values(0u, 1u, 2u, 0x01000000u, 0xFFFFFFFFu));

// A failure never reads as "not in use": the exchange's errno code, or -1
// for a reply that carries no answer word.
struct LdapFailure {
    const char *name;
    const char *fault;
    int err;
    int answer;  // -1: no answer; -2: no payload; otherwise that many payload bytes
    uint32_t expected;
    size_t left;  // live messages afterwards: a sent message the exchange could not release
};

class LdapFailureTest : public LdapTest, public ::testing::WithParamInterface<LdapFailure> {};

TEST_P(LdapFailureTest, FailureIsNeverZero) {
    const LdapFailure &f = GetParam();
    on_request = [&](const mts_standin_request &req) {
        if (f.answer == -2) reply_without_payload(req);
        if (f.answer >= 0) reply(req, Bytes(static_cast<size_t>(f.answer), 0));
    };
    if (f.fault != nullptr) {
        ASSERT_EQ(mts_standin_inject(f.fault, 1, -1, f.err), 0);
    }
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "grp"), f.expected);
    EXPECT_NE(f.expected, 0u);
    if (f.answer == -2 || f.answer >= 0) {
        expect_reply_released();
    } else {
        // No reply exists: none is read or released.
        EXPECT_EQ(calls("mts_payload_get").size(), 0u);
        const auto tokens = calls("mts_rr_token_get");
        const bool token_read = !tokens.empty() && tokens[0].result != 0;
        EXPECT_EQ(calls("mts_drop").size(), token_read ? 1u : 0u);  // only the sent message
        EXPECT_EQ(mts_standin_live_messages(), f.left);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LdapFailureTest,
    ::testing::Values(LdapFailure{"send_fails", "mts_send", 5, -1, 0x80DB0005u, 0},
                      LdapFailure{"send_fails_errno_zero", "mts_send", 0, -1, 0x80DB0000u, 0},
                      LdapFailure{"token_is_zero", "mts_rr_token_get", 4097, -1, 0x80DB0001u, 1},
                      LdapFailure{"sent_release_fails", "mts_drop", EBUSY, -1, CERT_ERR_ERRNO(EBUSY), 1},
                      LdapFailure{"receive_fails", "mts_recv", ENOMSG, -1, CERT_ERR_ERRNO(ENOMSG), 0},
                      LdapFailure{"no_response", nullptr, 0, -1, CERT_ERR_ERRNO(ETIMEDOUT), 0},
                      LdapFailure{"no_payload", nullptr, 0, -2, CERT_RESULT_NONE, 0},
                      LdapFailure{"empty_payload", nullptr, 0, 0, CERT_RESULT_NONE, 0},
                      LdapFailure{"three_bytes", nullptr, 0, 3, CERT_RESULT_NONE, 0}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(LdapTest, FailedReleaseOfTheReplyDoesNotChangeTheAnswer) {
    on_request = [](const mts_standin_request &req) { reply(req, be_words({1})); };
    ASSERT_EQ(mts_standin_inject("mts_drop", 2, -1, EIO), 0);
    EXPECT_EQ(is_ldap_server_group_in_use(ep, "grp"), 1u);
    EXPECT_EQ(calls("mts_drop").size(), 2u);
}

}  // namespace
}  // namespace ostrel::test
