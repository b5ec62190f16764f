// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The request builders, byte for byte.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// An owned request as a byte vector.
struct Built {
    // The builder's return code; 0 means success.
    uint32_t rc;
    // The complete request on success, and empty whenever rc is nonzero.
    Bytes bytes;
};

// Takes over a builder's malloc-style buffer: copies len bytes into a vector, then frees the
// original. Call it once per buffer and only after rc 0; buf dangles afterwards.
Bytes take(uint8_t *buf, uint32_t len) {
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

Built verify(const Bytes &cert, const char *fmt, uint32_t flags) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = create_kiv_verify_cert_req(cert.data(), fmt, static_cast<uint32_t>(cert.size()), flags, &buf, &len);
    // The buffer is read and freed only on rc 0, because a refused build leaves buf as it was,
    // here null.
    return {rc, rc == 0 ? take(buf, len) : Bytes{}};
}

Built revocation(const Bytes &cert, const char *fmt) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = create_kiv_revocation_check_cert_req(cert.data(), fmt, static_cast<uint32_t>(cert.size()), &buf, &len);
    return {rc, rc == 0 ? take(buf, len) : Bytes{}};
}

Built remote(const Bytes &cert, const char *fmt, uint32_t flags, uint32_t remote_flags, const kiv_remote_names &names) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    // The name block goes in by address and remote_flags follows the outputs, unlike flags. An
    // empty cert may yield a null data() with length 0, which the builder accepts.
    uint32_t rc = create_kiv_verify_cert_req_remote(cert.data(), fmt, static_cast<uint32_t>(cert.size()), flags, &buf,
                                                    &len, remote_flags, &names);
    return {rc, rc == 0 ? take(buf, len) : Bytes{}};
}

TEST(Builders, VerifyRequestOfAHundredByteDerCertificate) {
    const Bytes cert = cert_of(100);
    Built b = verify(cert, "DER", 0);
    ASSERT_EQ(b.rc, 0u);
    // The words are 3, req_len, format (1 for DER), flags and body_len, all big-endian. req_len
    // counts the 20 header bytes too: 20 + 100 = 0x78. body_len counts what follows itself less
    // nothing but the first two words: 12 + 100 = 0x70.
    EXPECT_EQ(b.bytes, concat({be_words({3, 0x78, 1, 0, 0x70}), cert}));
}

TEST(Builders, RevocationRequestOfAHundredBytePemCertificate) {
    const Bytes cert = cert_of(100);
    Built b = revocation(cert, "pem");
    ASSERT_EQ(b.rc, 0u);
    // This request has no flags word, so its header is 16 bytes: req_len is 16 + 100 = 0x74 and
    // body_len is 8 + 100 = 0x6C. PEM is format 2.
    EXPECT_EQ(b.bytes, concat({be_words({2, 0x74, 2, 0x6C}), cert}));
}

TEST(Builders, FlagsTravelUnchanged) {
    Built b = verify(cert_of(3), "PEM", 0xA5000001u);
    ASSERT_EQ(b.rc, 0u);
    EXPECT_EQ(b.bytes, concat({be_words({3, 23, 2, 0xA5000001u, 15}), cert_of(3)}));
}

TEST(Builders, EmptyCertificateIsAcceptedWhateverItPointsTo) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(create_kiv_verify_cert_req(nullptr, "DER", 0, 0, &buf, &len), 0u);
    // take() frees this buffer before the next call overwrites buf, so each request is released
    // exactly once.
    EXPECT_EQ(take(buf, len), be_words({3, 20, 1, 0, 12}));
    ASSERT_EQ(create_kiv_revocation_check_cert_req(nullptr, "der", 0, &buf, &len), 0u);
    EXPECT_EQ(take(buf, len), be_words({2, 16, 1, 8}));
    kiv_remote_names names = names_of("", "");
    ASSERT_EQ(create_kiv_verify_cert_req_remote(nullptr, "pem", 0, 0, &buf, &len, 0, &names), 0u);
    // Two empty names still occupy their full 128 zero bytes, and req_len stays 20 because it does
    // not count them.
    EXPECT_EQ(take(buf, len), concat({Bytes(128, 0), be_words({3, 20, 2, 0, 12})}));
}

TEST(Builders, CapitalAndSmallFormatNamesGiveTheSameRequest) {
    const Bytes cert = cert_of(17);
    EXPECT_EQ(verify(cert, "der", 9).bytes, verify(cert, "DER", 9).bytes);
    EXPECT_EQ(verify(cert, "pem", 9).bytes, verify(cert, "PEM", 9).bytes);
    EXPECT_EQ(revocation(cert, "der").bytes, revocation(cert, "DER").bytes);
    EXPECT_EQ(revocation(cert, "pem").bytes, revocation(cert, "PEM").bytes);
}

// The parameter is a plain pointer so that nullptr can be one of the cases.
class BadFormatName : public ::testing::TestWithParam<const char *> {};

TEST_P(BadFormatName, IsRefusedWithTheOutputsUntouched) {
    const Bytes cert = cert_of(10);
    const kiv_remote_names names = names_of("a", "b");
    uint8_t sentinel_byte = 0;
    // A non-null start value makes even a reset to null on failure show up in the checks at the
    // end.
    uint8_t *buf = &sentinel_byte;
    uint32_t len = 0xCAFEF00D;
    EXPECT_EQ(create_kiv_verify_cert_req(cert.data(), GetParam(), 10, 0, &buf, &len), CERT_ERR_BAD_FORMAT);
    EXPECT_EQ(create_kiv_revocation_check_cert_req(cert.data(), GetParam(), 10, &buf, &len), CERT_ERR_BAD_FORMAT);
    EXPECT_EQ(create_kiv_verify_cert_req_remote(cert.data(), GetParam(), 10, 0, &buf, &len, 0, &names),
              CERT_ERR_BAD_FORMAT);
    // Even a length that could not be allocated reports the format first.
    EXPECT_EQ(create_kiv_verify_cert_req(cert.data(), GetParam(), UINT32_MAX, 0, &buf, &len), CERT_ERR_BAD_FORMAT);
    EXPECT_EQ(buf, &sentinel_byte);
    EXPECT_EQ(len, 0xCAFEF00Du);
}

// Mixed case rules out a case-blind compare, "DERS" and "DER " rule out a prefix match, and "DE"
// and "D" rule out accepting an abbreviation.
INSTANTIATE_TEST_SUITE_P(Table, BadFormatName,
                         ::testing::Values("Der", "dER", "DeR", "dEr", "Pem", "pEM", "DER ", "DE", "D", "DERS",
                                           "PEMx", "", "xyz", "CER", " DER", "pe", "PEM\n", nullptr));

TEST(Builders, RequestTooLongForItsLengthWordIsRefused) {
    uint8_t sentinel_byte = 0;
    uint8_t *buf = &sentinel_byte;
    uint32_t len = 7;
    const kiv_remote_names names = names_of("a", "b");
    // One byte past what a 32-bit req_len can count; the certificate is never read.
    EXPECT_EQ(create_kiv_verify_cert_req(nullptr, "DER", UINT32_MAX - 19, 0, &buf, &len), CERT_ERR_NO_MEMORY);
    // The header here is 16 bytes, so UINT32_MAX - 15 + 16 is exactly 2^32, which would wrap to 0.
    EXPECT_EQ(create_kiv_revocation_check_cert_req(nullptr, "DER", UINT32_MAX - 15, &buf, &len), CERT_ERR_NO_MEMORY);
    // The limit covers the whole buffer: 128 name bytes + 20 header bytes = 148, and UINT32_MAX -
    // 147 + 148 is 2^32. req_len alone would still have fitted.
    EXPECT_EQ(create_kiv_verify_cert_req_remote(nullptr, "DER", UINT32_MAX - 147, 0, &buf, &len, 0, &names),
              CERT_ERR_NO_MEMORY);
    EXPECT_EQ(buf, &sentinel_byte);
    EXPECT_EQ(len, 7u);
}

TEST(Builders, RemoteRequestOfAHundredByteCertificate) {
    const Bytes cert = cert_of(100);
    Built b = remote(cert, "DER", 1, 4, names_of("ab", "host-2"));
    ASSERT_EQ(b.rc, 0u);
    Bytes name1(64, 0), name2(64, 0);
    name1[0] = 'a';
    name1[1] = 'b';
    std::memcpy(name2.data(), "host-2", 6);
    // 128 name bytes + 20 header bytes + 100 certificate bytes.
    EXPECT_EQ(b.bytes.size(), 248u);
    // req_len and body_len leave the name block out; the flags are OR-ed.
    EXPECT_EQ(b.bytes, concat({name1, name2, be_words({3, 120, 1, 5, 112}), cert}));
}

TEST(Builders, RemoteFlagSetInBothWordsIsSimplySet) {
    Built b = remote({}, "PEM", 0x11, 0x10, names_of("x", "y"));
    ASSERT_EQ(b.rc, 0u);
    // The flags word is the fourth after the name block: 128 + 3 * 4 = 140. 0x11 | 0x10 stays
    // 0x11, where adding would give 0x21.
    EXPECT_EQ(Bytes(b.bytes.begin() + 140, b.bytes.begin() + 144), be_words({0x11}));
}

TEST(Builders, RemoteNamesAreCopiedUpToTheirFirstNul) {
    kiv_remote_names names;
    std::memset(&names, 'X', sizeof names);  // garbage after each NUL
    names.remote_name_1[2] = '\0';
    names.remote_name_2[0] = 'q';
    names.remote_name_2[1] = '\0';
    Built b = remote({}, "DER", 0, 0, names);
    ASSERT_EQ(b.rc, 0u);
    Bytes name1(64, 0), name2(64, 0);
    // Two characters precede the NUL at index 2; the other 62 bytes must be zero, not the 'X'
    // filler behind it.
    name1[0] = name1[1] = 'X';
    name2[0] = 'q';
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 64), name1);
    EXPECT_EQ(Bytes(b.bytes.begin() + 64, b.bytes.begin() + 128), name2);
}

TEST(Builders, FullRemoteNameFieldIsCopiedWholeWithoutTerminator) {
    kiv_remote_names names;
    std::memset(names.remote_name_1, 'N', sizeof names.remote_name_1);  // 64 characters, no NUL
    std::memset(names.remote_name_2, 0, sizeof names.remote_name_2);
    std::memcpy(names.remote_name_2, "second", 6);
    Built b = remote({}, "DER", 0, 0, names);
    ASSERT_EQ(b.rc, 0u);
    // With no NUL in the field, the copy has to stop at 64 bytes by itself or it would run on into
    // the second name.
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 64), Bytes(64, 'N'));
    // The string ends at the zero fill after the sixth character, so this also shows that the
    // second name starts at offset 64.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.bytes.data()) + 64), "second");
    // The first request word directly follows the names, so no extra terminator has shifted it.
    EXPECT_EQ(Bytes(b.bytes.begin() + 128, b.bytes.begin() + 132), be_words({3}));
}

TEST(Builders, GetAllRequestIsTheSameEightBytesInANewBufferEachTime) {
    uint8_t *a = nullptr, *b = nullptr;
    uint32_t alen = 0, blen = 0;
    ASSERT_EQ(create_kiv_get_all_cert_info_req(&a, &alen), 0u);
    ASSERT_EQ(create_kiv_get_all_cert_info_req(&b, &blen), 0u);
    // Compared while both buffers are still allocated; once one is freed, its address could be
    // handed out again.
    EXPECT_NE(a, b);
    // Word 1, then the length 8, which counts both words; there is no body_len and no body.
    EXPECT_EQ(take(a, alen), (Bytes{0, 0, 0, 1, 0, 0, 0, 8}));
    EXPECT_EQ(take(b, blen), (Bytes{0, 0, 0, 1, 0, 0, 0, 8}));
}

}  // namespace
}  // namespace ostrel::test
