// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The error category of the C++ interface: the message, kind and name of
// every result, and how its error codes compare.
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <ostrel.hpp>

namespace ostrel::test {
namespace {

struct MessageRow {
    uint32_t result;
    result_kind kind;
    const char *name;
    std::string message;
};

std::string system_message(int err) { return std::generic_category().message(err); }

const MessageRow kMessages[] = {
    {0, result_kind::success, "CERT_OK", "success"},
    {CERT_ERR_NO_MEMORY, result_kind::library, "CERT_ERR_NO_MEMORY", "an allocation failed"},
    {CERT_ERR_CA_FILE_READ, result_kind::library, "CERT_ERR_CA_FILE_READ",
     "a CA certificate file cannot be opened or holds no readable PEM certificate"},
    {CERT_ERR_BAD_DATA, result_kind::library, "CERT_ERR_BAD_DATA",
     "a count, length or entry of a certificate information reply or record is out of bounds or inconsistent"},
    {CERT_ERR_BAD_FORMAT, result_kind::library, "CERT_ERR_BAD_FORMAT",
     "the certificate format name is not one of DER, der, PEM, pem"},
    {CERT_ERR_BAD_INDEX, result_kind::library, "CERT_ERR_BAD_INDEX",
     "a CA position lies outside the record's CA list"},
    {CERT_RESULT_NONE, result_kind::none, "CERT_RESULT_NONE",
     "the message has no payload or is not one that the function handles, or a notification registration failed"},
    // Messaging failures carry their errno and its system message.
    {0x80DB0005, result_kind::messaging, "CERT_ERR_ERRNO", "a messaging call failed: " + system_message(EIO) + " (errno 5)"},
    {CERT_ERR_ERRNO(ETIMEDOUT), result_kind::messaging, "CERT_ERR_ERRNO",
     "a messaging call failed: " + system_message(ETIMEDOUT) + " (errno 110)"},
    // The CA name lookup reports a missing file with the ENOENT member.
    {0x80DB0002, result_kind::messaging, "CERT_ERR_ERRNO",
     "a messaging call failed, or a CA certificate file does not exist: " + system_message(ENOENT) + " (errno 2)"},
    // A failure that left errno at 0 is still a failure.
    {0x80DB0000, result_kind::messaging, "CERT_ERR_ERRNO", "a messaging call failed (errno 0)"},
    {0x80DB0FFF, result_kind::messaging, "CERT_ERR_ERRNO",
     "a messaging call failed: " + system_message(4095) + " (errno 4095)"},
    // Everything else is a status of the certificate service.
    {7, result_kind::service, "", "certificate service status 0x00000007"},
    {0x80DB1000, result_kind::service, "", "certificate service status 0x80DB1000"},
    {0x80DAFFFF, result_kind::service, "", "certificate service status 0x80DAFFFF"},
    {0x40DB001D, result_kind::service, "", "certificate service status 0x40DB001D"},
    {0x40DB0022, result_kind::service, "", "certificate service status 0x40DB0022"},
    {0xFFFFFFFE, result_kind::service, "", "certificate service status 0xFFFFFFFE"},
};

TEST(ResultMessages, EveryKindOfResultHasItsMessageKindAndName) {
    for (const MessageRow &row : kMessages) {
        SCOPED_TRACE(testing::Message() << std::hex << "result 0x" << row.result);
        EXPECT_EQ(result_message(row.result), row.message);
        EXPECT_EQ(kind_of(row.result), row.kind);
        EXPECT_EQ(result_name(row.result), row.name);
        // The category says the same through std::error_code.
        const std::error_code ec = make_error_code(row.result);
        EXPECT_EQ(ec.message(), row.message);
        EXPECT_EQ(static_cast<bool>(ec), row.result != 0);
        EXPECT_EQ(result_of(ec), row.result);
        EXPECT_EQ(kind_of(ec), row.kind);
    }
}

// The C header's text of a result: the C++ message without the number for
// the fixed codes, strerror's text for an errno code, one text for any
// service status.
TEST(ResultMessages, TheCHeaderGivesEveryResultInWords) {
    struct Row {
        uint32_t result;
        std::string text;
    };
    const Row rows[] = {
        {0, "success"},
        {CERT_ERR_NO_MEMORY, result_message(CERT_ERR_NO_MEMORY)},
        {CERT_ERR_CA_FILE_READ, result_message(CERT_ERR_CA_FILE_READ)},
        {CERT_ERR_BAD_DATA, result_message(CERT_ERR_BAD_DATA)},
        {CERT_ERR_BAD_FORMAT, result_message(CERT_ERR_BAD_FORMAT)},
        {CERT_ERR_BAD_INDEX, result_message(CERT_ERR_BAD_INDEX)},
        {CERT_RESULT_NONE, result_message(CERT_RESULT_NONE)},
        {CERT_ERR_ERRNO(ETIMEDOUT), system_message(ETIMEDOUT)},
        {0x80DB0002, system_message(ENOENT)},  // also the CA name lookup's missing file
        {0x80DB0000, "a messaging call failed"},
        {0x80DB0FFF, system_message(4095)},
        {7, "a status that the certificate service sent"},
        {0x80DB1000, "a status that the certificate service sent"},
        {0x40DB001D, "a status that the certificate service sent"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "result 0x" << row.result);
        const char *text = ostrel_result_text(row.result);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, row.text);
    }
}

TEST(ResultMessages, ErrnoIsReadOnlyFromMessagingCodes) {
    EXPECT_EQ(errno_of(0x80DB0005), 5);
    EXPECT_EQ(errno_of(0x80DB0000), 0);
    EXPECT_EQ(errno_of(0x80DB0FFF), 0xFFF);
    EXPECT_EQ(errno_of(CERT_ERR_ERRNO(0x1001)), 1);  // only the low 12 bits travel
    EXPECT_EQ(errno_of(0x80DB1005), -1);
    EXPECT_EQ(errno_of(CERT_ERR_BAD_DATA), -1);
    EXPECT_EQ(errno_of(CERT_RESULT_NONE), -1);
    EXPECT_EQ(errno_of(0), -1);
}

TEST(ResultCategory, CodesCompareWithTheLibraryNamesAndWithStdErrc) {
    EXPECT_STREQ(result_category().name(), "ostrel");
    EXPECT_EQ(&result_category(), &make_error_code(CERT_ERR_BAD_DATA).category());

    const std::error_code bad_format = make_error_code(CERT_ERR_BAD_FORMAT);
    EXPECT_EQ(bad_format, errc::bad_format);
    EXPECT_NE(bad_format, errc::bad_data);
    const std::error_code from_enum = errc::none;
    EXPECT_EQ(result_of(from_enum), CERT_RESULT_NONE);
    EXPECT_EQ(from_enum.value(), -1);

    // A messaging code stands for its errno; an allocation failure for
    // ENOMEM.  The code itself keeps its 32-bit value.
    const std::error_code timed_out = make_error_code(CERT_ERR_ERRNO(ETIMEDOUT));
    EXPECT_EQ(timed_out, std::errc::timed_out);
    EXPECT_NE(timed_out, std::errc::io_error);
    EXPECT_EQ(result_of(timed_out), 0x80DB006Eu);
    EXPECT_EQ(make_error_code(CERT_ERR_NO_MEMORY), std::errc::not_enough_memory);
    EXPECT_EQ(make_error_code(CERT_ERR_NO_MEMORY), errc::no_memory);
    EXPECT_NE(make_error_code(CERT_ERR_BAD_DATA), std::errc::not_enough_memory);
    // A service status equal to an errno value is not that errno.
    EXPECT_NE(make_error_code(ETIMEDOUT), std::errc::timed_out);
    // errno 0 inside a failure code is no "no error" condition.
    EXPECT_NE(make_error_code(0x80DB0000).default_error_condition(), std::error_condition());

    // A code of another category is no result of the library.
    EXPECT_EQ(result_of(std::make_error_code(std::errc::io_error)), CERT_RESULT_NONE);
    EXPECT_EQ(result_of(std::error_code()), 0u);
}

TEST(ResultCategory, TheMissingCaFileCodeIsNoMessagingFailure) {
    // The CA name lookup's 0x80DB0002 keeps its 32 bits and its errno, but
    // reads as what it is; the messaging failure of those bits stays one.
    const std::error_code missing = errc::ca_file_missing;
    EXPECT_EQ(result_of(missing), 0x80DB0002u);
    EXPECT_EQ(kind_of(missing), result_kind::ca_file_missing);
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_EQ(missing.message(), "a CA certificate file does not exist");
    EXPECT_STREQ(missing.category().name(), "ostrel.ca_file");

    const std::error_code messaging = make_error_code(CERT_ERR_ERRNO(ENOENT));
    EXPECT_NE(messaging, missing);
    EXPECT_EQ(messaging, std::errc::no_such_file_or_directory);
    EXPECT_EQ(kind_of(messaging), result_kind::messaging);
    EXPECT_NE(missing, errc::bad_index);
}

TEST(Outcome, UnpacksIntoValueAndErrorAndTestsAsTheError) {
    outcome<int> good{5, {}};
    outcome<int> bad{0, make_error_code(CERT_ERR_BAD_INDEX)};
    EXPECT_TRUE(good.ok());
    EXPECT_TRUE(static_cast<bool>(good));
    EXPECT_FALSE(bad.ok());
    auto [value, error] = bad;
    EXPECT_EQ(value, 0);
    EXPECT_EQ(error, errc::bad_index);
}

}  // namespace
}  // namespace ostrel::test
