// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// How the tool reads the service's answers: in the simulator's terms when
// the simulator it attached answers, as plain statuses from any other
// service (--no-sim).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "answers.h"

namespace ostrel::tool {
namespace {

// Checks the functions that turn service answers into text, optional words and exit codes, without
// running any service. The two helpers build answer blocks by hand, and each test passes them, or
// bare status codes, to the readers together with a Peer. The same number is read under both
// peers, so the tables show where the peer alone changes the outcome: the simulator's statuses get
// words and refusals, another service's stay numbers.
ostrel::verify_result verify_answer(uint32_t status, const std::string &detail) {
    ostrel::verify_result v;
    v.block.verify_status = status;
    // The copy stops at the field's size and adds no terminator, so a long |detail| can fill the
    // field to its last byte.
    std::memcpy(v.block.verify_detail, detail.data(), std::min(detail.size(), sizeof v.block.verify_detail));
    return v;
}

ostrel::revocation_result revocation_answer(uint32_t status, uint32_t info) {
    ostrel::revocation_result r;
    r.block.revoke_status = status;
    r.block.revoke_info = info;
    return r;
}

TEST(ReadVerify, TheSimulatorsStatusesHaveItsMeaningsAnotherServicesAreNumbers) {
    const std::string unreadable = "certificate cannot be read: the 18-byte certificate is not DER";
    // Status 10 appears in decimal with its meaning for the simulator, but as 0x0000000A for
    // another service. A simulator refusal with 0x40DC0003 takes its reason from the detail, while
    // 0x40DC0001 has a fixed text and "another text" is dropped.
    struct Case {
        Peer peer;
        uint32_t status;
        std::string detail;
        std::string verdict, meaning;
        std::optional<std::string> refusal;
    } const cases[] = {
        {Peer::simulator, 0, "ok; subject: CN=a", "valid", "ok", std::nullopt},
        {Peer::simulator, 10, "x", "NOT valid: certificate has expired (status 10)", "certificate has expired",
         std::nullopt},
        {Peer::simulator, 0x40DC0003, unreadable, "", "",
         "the certificate service refused the request, status 0x40DC0003: certificate cannot be read: the 18-byte "
         "certificate is not DER"},
        {Peer::simulator, 0x40DC0001, "another text", "", "",
         "the certificate service refused the request, status 0x40DC0001: malformed request"},
        {Peer::other, 0, "fine", "valid", "", std::nullopt},
        {Peer::other, 10, "expired", "NOT valid (status 0x0000000A)", "", std::nullopt},
        {Peer::other, 0x40DC0003, unreadable, "NOT valid (status 0x40DC0003)", "", std::nullopt},
    };
    for (const Case &c : cases) {
        // The trace prints the status in decimal: a failure in a 0x40DC0003 row is labelled
        // 1088159747.
        SCOPED_TRACE(testing::Message() << (c.peer == Peer::simulator ? "simulator " : "other ") << c.status);
        const VerifyReading r = read_verify(c.peer, verify_answer(c.status, c.detail));
        // Checked for refusals too: a refused request must never read as a valid certificate.
        EXPECT_EQ(r.valid, c.status == 0);
        EXPECT_EQ(r.refusal, c.refusal);
        // Refusal rows leave verdict and meaning empty as fillers, and nothing is expected of
        // those fields once there is a refusal.
        if (c.refusal) continue;
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.meaning, c.meaning);
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST(ReadVerify, TheDetailIsBoundedText) {
    // Of 2000 letters 1024 come back, with no zero byte before that bound, so the reader cannot
    // rely on a terminator.
    const VerifyReading full = read_verify(Peer::other, verify_answer(7, std::string(2000, 'd')));
    EXPECT_EQ(full.detail, std::string(1024, 'd'));
    // The explicit length keeps the zero byte and "cd" in the string; without it the constructor
    // would stop at "ab" and the check would prove nothing.
    const VerifyReading cut = read_verify(Peer::other, verify_answer(7, std::string("ab\0cd", 5)));
    EXPECT_EQ(cut.detail, "ab");
}

TEST(ReadRevocation, WordsForTheSimulatorStatusesForAnotherService) {
    // For the simulator, statuses 0, 1 and 2 each have a word and an exit code of their own, and
    // any other status is a failure. The info names the method: 1 is CRL, 0 is none, and an
    // unlisted 7 is shown as its number. Another service gets no words, and every nonzero status
    // exits with kExitNo, even the 2 that means unknown from the simulator.
    struct Case {
        Peer peer;
        uint32_t status, info;
        std::string verdict;
        std::optional<std::string> word, method, failure;
        int exit;
    } const cases[] = {
        {Peer::simulator, 0, 1, "good", "good", "CRL", std::nullopt, kExitOk},
        {Peer::simulator, 1, 1, "revoked", "revoked", "CRL", std::nullopt, kExitNo},
        {Peer::simulator, 2, 0, "unknown (no CRL covers it)", "unknown", "none", std::nullopt, kExitUnknown},
        {Peer::simulator, 0, 7, "good", "good", "7", std::nullopt, kExitOk},
        {Peer::simulator, 5, 1, "", std::nullopt, std::nullopt, "the service answered with revocation status 5",
         kExitFailed},
        {Peer::simulator, 0x40DC0002, 0x40DC0002, "", std::nullopt, std::nullopt,
         "the certificate service refused the request, status 0x40DC0002: unknown certificate format", kExitFailed},
        {Peer::other, 0, 1, "revoke_status 0x00000000, revoke_info 0x00000001", std::nullopt, std::nullopt,
         std::nullopt, kExitOk},
        {Peer::other, 2, 0, "revoke_status 0x00000002, revoke_info 0x00000000", std::nullopt, std::nullopt,
         std::nullopt, kExitNo},
        {Peer::other, 0x40DC0002, 9, "revoke_status 0x40DC0002, revoke_info 0x00000009", std::nullopt, std::nullopt,
         std::nullopt, kExitNo},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.peer == Peer::simulator ? "simulator " : "other ") << c.status);
        const RevocationReading r = read_revocation(c.peer, revocation_answer(c.status, c.info));
        EXPECT_EQ(r.failure, c.failure);
        // The exit code is compared before failure rows are skipped, since a failure has one as
        // well; the remaining fields of those rows are fillers.
        EXPECT_EQ(r.exit, c.exit);
        if (c.failure) continue;
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.word, c.word);
        EXPECT_EQ(r.method, c.method);
    }
}

TEST(ResultTexts, NameTheResultAndTellRefusalsOfTheSimulatorOnly) {
    // A raw service status rather than one of the library's named results, so what it means
    // depends on who answered.
    const std::error_code refused = ostrel::make_error_code(0x40DC0001u);
    EXPECT_EQ(records_error_text(Peer::simulator, refused),
              "the certificate service refused the request, status 0x40DC0001: malformed request");
    EXPECT_EQ(records_error_text(Peer::other, refused), "status (0x40DC0001): certificate service status 0x40DC0001");
    const std::error_code bad_data = ostrel::errc::bad_data;
    // bad_data is the library's own result, so the peer must make no difference to its text.
    EXPECT_EQ(records_error_text(Peer::simulator, bad_data), records_error_text(Peer::other, bad_data));
    // The message is taken from the code itself, so this line pins only the name, the number and
    // the layout; the next check pins a full text.
    EXPECT_EQ(result_text(bad_data), "CERT_ERR_BAD_DATA (0x40DB0020): " + bad_data.message());
    EXPECT_EQ(result_text(ostrel::errc::ca_file_missing),
              "CERT_ERR_ERRNO (0x80DB0002): a CA certificate file does not exist");
    // ~0u is 0xFFFFFFFF as a 32-bit value, the number shown in the text.
    EXPECT_EQ(result_text(ostrel::errc::none), "CERT_RESULT_NONE (0xFFFFFFFF): " + ostrel::result_message(~0u));
    // The tool's own timeout is no result of the library.
    const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
    // A code of the standard library gets neither a result name nor a hex number in front, just
    // its message.
    EXPECT_EQ(result_text(timed_out), timed_out.message());

    EXPECT_STREQ(notify_type_meaning(Peer::simulator, 1), "certificates added");
    // Null stands for no known meaning, so callers have to test the pointer before printing it.
    EXPECT_EQ(notify_type_meaning(Peer::other, 1), nullptr);
    // The same status gives a refusal text for the simulator above; from another service it is
    // only a number.
    EXPECT_FALSE(refusal_text(Peer::other, 0x40DC0001).has_value());
}

}  // namespace
}  // namespace ostrel::tool
