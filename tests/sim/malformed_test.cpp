// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator's answers to malformed requests: an error status in a reply
// of the request's own shape, never a crash, never a read past the bytes
// that came.
#include <cstring>

#include <ostrel/wire/be32.h>

#include "sim_fixture.h"

namespace ostrel::test {
namespace {

using MalformedTest = SimTest;

// Lays the words out one after another in big-endian order, four bytes each, so words({1, 8}) is
// the eight bytes 00 00 00 01 00 00 00 08.
Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes out;
    for (uint32_t w : ws) {
        const size_t at = out.size();
        out.resize(at + 4);
        wire::store_be32(out.data() + at, w);
    }
    return out;
}

// The left side is taken by value, so appending changes only that copy and the same certificate or
// names can go into many requests.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The bytes of the string alone, with no NUL at the end. Cases that need a NUL add it as Bytes{0}.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Reads the big-endian word at byte offset |at|. Where fewer than four bytes are left it returns a
// fixed marker instead of reading past the end.
uint32_t word_at(const Bytes &b, size_t at) {
    return b.size() >= at + 4 ? wire::load_be32(b.data() + at) : 0xDEADBEEF;
}

// A verify request around |cert| with the given header words.
Bytes verify_req(const Bytes &cert, uint32_t format = CERT_FORMAT_PEM, int req_len_delta = 0,
                 int body_len_delta = 0) {
    // Five header words make 20 bytes, and the request length counts them together with the
    // certificate. The body length leaves out the first two words: a certificate of 100 bytes
    // gives 120 and 112.
    const uint32_t len = static_cast<uint32_t>(cert.size() + 20);
    // The deltas spoil one length while the bytes sent stay the same. A negative delta works
    // through unsigned wraparound: 120 plus -1 cast to uint32_t is 119.
    return words({CERT_REQ_VERIFY, len + static_cast<uint32_t>(req_len_delta), format, 0,
                  len - 8 + static_cast<uint32_t>(body_len_delta)}) + cert;
}

// Like verify_req, but this header has no zero word after the format, so it is 16 bytes long. A
// certificate of 100 bytes gives a request length of 116 and a body length of 108.
Bytes revocation_req(const Bytes &cert, uint32_t format = CERT_FORMAT_PEM, int req_len_delta = 0,
                     int body_len_delta = 0) {
    const uint32_t len = static_cast<uint32_t>(cert.size() + 16);
    return words({CERT_REQ_REVOCATION_CHECK, len + static_cast<uint32_t>(req_len_delta), format,
                  len - 8 + static_cast<uint32_t>(body_len_delta)}) + cert;
}

// The layout expect_refusal holds a reply to. It follows the request type where the type is known;
// Universal is for app requests whose type is cut off or unknown, and NoPayload means that no
// reply may come at all.
enum class Shape { Verify, Revocation, CertInfo, Universal, NoPayload };

struct Case {
    const char *name;
    uint32_t opcode;
    Bytes payload;
    Shape shape;
    // Not looked at for Shape::NoPayload, so those rows hold 0.
    uint32_t status;
};

std::vector<Case> cases() {
    const Bytes pem = demo_cert("valid.pem");
    const Bytes der = demo_cert("valid.der");
    // The remote opcode takes 128 bytes of names ahead of the verify request. The rows below send
    // 100 bytes, which is too few, and exactly 128, which leaves no request behind them.
    const Bytes names(128, 'n');
    // The BEGIN and END lines are right and only the body between them is bad, so the refusal has
    // to come from reading the certificate.
    const Bytes garbage = text("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    Bytes truncated_pem(pem.begin(), pem.begin() + static_cast<long>(pem.size() / 2));
    using sim::kStatusBadCert, sim::kStatusBadFormat, sim::kStatusMalformed;
    // Most rows break one thing and keep the rest consistent, so the status shows which check
    // refused. The cut verify header is 16 + 3 = 19 bytes and says 19, leaving the missing header
    // byte as its only fault. For a body length of 0 the delta takes away the whole pem.size() +
    // 12. Wrong lengths or types expect kStatusMalformed, an unknown format kStatusBadFormat, and
    // an unreadable certificate kStatusBadCert. A new row needs the same care with its lengths.
    return {
        {"empty app request", CERT_OPC_APP_REQ, {}, Shape::Universal, kStatusMalformed},
        {"three bytes", CERT_OPC_APP_REQ, {0, 0, 0}, Shape::Universal, kStatusMalformed},
        {"unknown request type", CERT_OPC_APP_REQ, words({9, 8}), Shape::Universal, kStatusMalformed},
        {"request type 0", CERT_OPC_APP_REQ, words({0, 20, 1, 0, 12}), Shape::Universal, kStatusMalformed},
        {"verify header cut short", CERT_OPC_APP_REQ, words({3, 19, 2, 0}) + Bytes{0, 0, 0}, Shape::Verify,
         kStatusMalformed},
        {"verify req_len too long", CERT_OPC_APP_REQ, verify_req(pem, 2, 1), Shape::Verify, kStatusMalformed},
        {"verify req_len too short", CERT_OPC_APP_REQ, verify_req(pem, 2, -1), Shape::Verify, kStatusMalformed},
        {"verify req_len huge", CERT_OPC_APP_REQ, verify_req(pem, 2, 0x7FFFFFFF), Shape::Verify, kStatusMalformed},
        {"verify body_len wrong", CERT_OPC_APP_REQ, verify_req(pem, 2, 0, 1), Shape::Verify, kStatusMalformed},
        {"verify body_len 0", CERT_OPC_APP_REQ, verify_req(pem, 2, 0, -static_cast<int>(pem.size() + 12)),
         Shape::Verify, kStatusMalformed},
        {"verify format 0", CERT_OPC_APP_REQ, verify_req(pem, 0), Shape::Verify, kStatusBadFormat},
        {"verify format 3", CERT_OPC_APP_REQ, verify_req(pem, 3), Shape::Verify, kStatusBadFormat},
        {"verify PEM named DER", CERT_OPC_APP_REQ, verify_req(pem, CERT_FORMAT_DER), Shape::Verify, kStatusBadCert},
        {"verify DER named PEM", CERT_OPC_APP_REQ, verify_req(der, CERT_FORMAT_PEM), Shape::Verify, kStatusBadCert},
        {"verify garbage PEM", CERT_OPC_APP_REQ, verify_req(garbage), Shape::Verify, kStatusBadCert},
        {"verify truncated PEM", CERT_OPC_APP_REQ, verify_req(truncated_pem), Shape::Verify, kStatusBadCert},
        {"verify DER with a trailing byte", CERT_OPC_APP_REQ, verify_req(der + Bytes{0}, CERT_FORMAT_DER),
         Shape::Verify, kStatusBadCert},
        {"verify DER cut by one byte", CERT_OPC_APP_REQ,
         verify_req(Bytes(der.begin(), der.end() - 1), CERT_FORMAT_DER), Shape::Verify, kStatusBadCert},
        {"verify without certificate", CERT_OPC_APP_REQ, verify_req({}), Shape::Verify, kStatusBadCert},
        {"revocation header cut short", CERT_OPC_APP_REQ, words({2, 15, 2}) + Bytes{0, 0, 0}, Shape::Revocation,
         kStatusMalformed},
        {"revocation req_len wrong", CERT_OPC_APP_REQ, revocation_req(pem, 2, 4), Shape::Revocation,
         kStatusMalformed},
        {"revocation body_len wrong", CERT_OPC_APP_REQ, revocation_req(pem, 2, 0, -1), Shape::Revocation,
         kStatusMalformed},
        {"revocation format 7", CERT_OPC_APP_REQ, revocation_req(pem, 7), Shape::Revocation, kStatusBadFormat},
        {"revocation garbage", CERT_OPC_APP_REQ, revocation_req(garbage), Shape::Revocation, kStatusBadCert},
        {"get-all with req_len 9", CERT_OPC_APP_REQ, words({1, 9}), Shape::CertInfo, kStatusMalformed},
        {"get-all with a trailing word", CERT_OPC_APP_REQ, words({1, 8, 0}), Shape::CertInfo, kStatusMalformed},
        {"get-all cut short", CERT_OPC_APP_REQ, words({1}) + Bytes{0, 0}, Shape::CertInfo, kStatusMalformed},
        {"remote without names", CERT_OPC_APP_REQ_REMOTE, Bytes(100, 'n'), Shape::Verify, kStatusMalformed},
        {"remote names only", CERT_OPC_APP_REQ_REMOTE, names, Shape::Verify, kStatusMalformed},
        {"remote with a revocation request", CERT_OPC_APP_REQ_REMOTE, names + revocation_req(pem), Shape::Verify,
         kStatusMalformed},
        {"remote req_len counting the names", CERT_OPC_APP_REQ_REMOTE, names + verify_req(pem, 2, 128),
         Shape::Verify, kStatusMalformed},
        {"remote garbage certificate", CERT_OPC_APP_REQ_REMOTE, names + verify_req(garbage), Shape::Verify,
         kStatusBadCert},
        {"ldap empty", CERT_OPC_LDAP_GROUP_IN_USE, {}, Shape::NoPayload, 0},
        {"ldap without NUL", CERT_OPC_LDAP_GROUP_IN_USE, text("corp-directory"), Shape::NoPayload, 0},
        {"ldap with a NUL inside", CERT_OPC_LDAP_GROUP_IN_USE, text("corp") + Bytes{0} + text("x") + Bytes{0},
         Shape::NoPayload, 0},
        {"unknown opcode", 1234, verify_req(pem), Shape::NoPayload, 0},
        {"notification opcode", CERT_OPC_NOTIFY_1, words({1, 0, 16, 0}), Shape::NoPayload, 0},
    };
}

// Checks that |reply| has the shape and carries |status| wherever its shape
// has a status word.
void expect_refusal(const sim::Reply &reply, Shape shape, uint32_t status) {
    // Has to come before the status text is looked up: these rows carry status 0, which has no
    // text, and the null check below would fail.
    if (shape == Shape::NoPayload) {
        EXPECT_FALSE(reply.has_value());
        return;
    }
    // A failed ASSERT leaves only this helper, before the empty reply is dereferenced; the
    // caller's loop goes on with its next case.
    ASSERT_TRUE(reply.has_value());
    const Bytes &b = *reply;
    const char *why = sim::status_text(status);
    ASSERT_NE(why, nullptr);
    switch (shape) {
    case Shape::Verify:
        // 16 bytes of header words and 1024 of detail text. The size is asserted first because the
        // checks below read at fixed offsets.
        ASSERT_EQ(b.size(), 1040u);
        EXPECT_EQ(word_at(b, 0), CERT_REQ_VERIFY);
        EXPECT_EQ(word_at(b, 4), status);
        EXPECT_EQ(word_at(b, 8), 1040u);
        EXPECT_EQ(word_at(b, 12), status);
        // rfind with position 0 matches only at the start, so the detail must begin with the
        // status text but may say more after it.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + 16)).rfind(why, 0), 0u)
            << reinterpret_cast<const char *>(b.data() + 16);
        EXPECT_EQ(b.back(), 0) << "the detail ends in a NUL";
        break;
    case Shape::Revocation:
        // Five words and no text. The status stands at offsets 4 and 16, with the method between
        // them at 12.
        ASSERT_EQ(b.size(), 20u);
        EXPECT_EQ(word_at(b, 0), CERT_REQ_REVOCATION_CHECK);
        EXPECT_EQ(word_at(b, 4), status);
        EXPECT_EQ(word_at(b, 12), sim::kMethodNone);
        EXPECT_EQ(word_at(b, 16), status);
        break;
    case Shape::CertInfo:
        // Compared whole, so a record or a stray byte after the four words fails too. The 16 is
        // the size of the reply itself.
        EXPECT_EQ(b, words({CERT_REQ_GET_ALL_CERT_INFO, status, 16, 0}));
        break;
    // One reply that serves readers of different shapes: the status is at 4 and 12, where a verify
    // reply has it, and at 16, where a revocation reply has it. The text therefore starts at 20,
    // not 16.
    case Shape::Universal:
        ASSERT_EQ(b.size(), 1040u);
        EXPECT_EQ(word_at(b, 4), status);
        EXPECT_EQ(word_at(b, 12), status);
        EXPECT_EQ(word_at(b, 16), status);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + 20)).rfind("malformed", 0), 0u);
        break;
    case Shape::NoPayload: break;
    }
}

// Hands each row straight to the service, without the messaging layer, and names the row in any
// failure.
TEST_F(MalformedTest, EveryMalformedRequestGetsAnErrorStatus) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // Each payload in a block of exactly its size, so a read past it
        // shows under the sanitizers and valgrind.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.payload.size()]);
        // An empty vector may return a null data(), which memcpy must not be given even for a
        // length of 0.
        if (!c.payload.empty()) std::memcpy(exact.get(), c.payload.data(), c.payload.size());
        expect_refusal(simulator->service().answer(c.opcode, exact.get(), c.payload.size()), c.shape, c.status);
    }
}

// Cuts three well-formed requests to every shorter length, from 0 up to one byte less than the
// whole. The get-all request of 8 bytes, for example, is sent with 0 to 7 bytes. Once the length
// word is there it still states the full size, so it disagrees with what came.
TEST_F(MalformedTest, EveryCutOfAValidRequestIsAnswered) {
    const Bytes der = demo_cert("valid.der");
    const Bytes requests[] = {verify_req(der, CERT_FORMAT_DER), revocation_req(der, CERT_FORMAT_DER), words({1, 8})};
    for (const Bytes &full : requests) {
        // The uncut request has to be answered as well, so the cuts start from one the service
        // replies to.
        ASSERT_TRUE(simulator->service().answer(CERT_OPC_APP_REQ, full.data(), full.size()).has_value());
        for (size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE("request cut to " + std::to_string(len) + " of " + std::to_string(full.size()));
            // At length 0 one byte is allocated, but the service is still told 0.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
            std::memcpy(exact.get(), full.data(), len);
            const sim::Reply reply = simulator->service().answer(CERT_OPC_APP_REQ, exact.get(), len);
            ASSERT_TRUE(reply.has_value());
            // Whatever the shape, the status word at offset 4 says it was refused.
            ASSERT_NE(word_at(*reply, 4), 0u);
        }
    }
}

// The refusals as the library's readers and decoder see them, over the
// messaging stand-in.
TEST_F(MalformedTest, TheLibraryReportsTheRefusalStatus) {
    // Neither PEM nor DER, so it serves for both calls below.
    const Bytes garbage = text("garbage");
    kiv_verify_result verify;
    EXPECT_EQ(kiv_verify_cert(ep, garbage.data(), "DER", static_cast<uint32_t>(garbage.size()), 0, &verify),
              sim::kStatusBadCert);
    EXPECT_EQ(verify.verify_status, sim::kStatusBadCert);
    kiv_revocation_result revocation;
    // The format name is in lower case here. Getting kStatusBadCert and not kStatusBadFormat shows
    // that it was understood and the certificate itself was refused.
    EXPECT_EQ(kiv_revocation_check_cert(ep, garbage.data(), "pem", static_cast<uint32_t>(garbage.size()),
                                        &revocation),
              sim::kStatusBadCert);

    // A request of unknown type, sent as it is: every reader sees the status.
    const Bytes unknown = words({77, 8});
    uint32_t token = 0;
    ASSERT_EQ(kiv_send_cert_app_req(ep, unknown.data(), static_cast<uint32_t>(unknown.size()), &token), 0u);
    msg_handle reply;
    ASSERT_TRUE(receive(&reply));
    // Three readers take the same reply in turn, so reading must not use the message up. It is
    // dropped once, after the last of them.
    EXPECT_EQ(kiv_get_verify_cert_from_reply(&reply, &verify), sim::kStatusMalformed);
    EXPECT_EQ(kiv_get_revocation_check_cert_from_reply(&reply, &revocation), sim::kStatusMalformed);
    kiv_cert_info *records = nullptr;
    // Starts at 7 so that the 0 expected below can only come from the reader having set it.
    uint32_t n = 7;
    EXPECT_EQ(kiv_get_cert_info_from_reply(&reply, &records, &n), sim::kStatusMalformed);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(mts_drop(ep, &reply), 0);

    // A get-all request with a word too many: the decoder returns the status.
    const Bytes long_get_all = words({1, 12, 0});
    // The stated length of 12 matches the bytes sent, unlike the {1, 8, 0} row in cases(), so it
    // is the extra word itself that gets refused.
    ASSERT_EQ(kiv_send_cert_app_req(ep, long_get_all.data(), static_cast<uint32_t>(long_get_all.size()), &token), 0u);
    ASSERT_TRUE(receive(&reply));
    EXPECT_EQ(kiv_get_cert_info_from_reply(&reply, &records, &n), sim::kStatusMalformed);
    ASSERT_EQ(mts_drop(ep, &reply), 0);
    // Counts the messages of the two direct calls at the top as well: those calls must have
    // released their own replies.
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// expect_refusal matches reply details against these texts, and its Universal branch relies on the
// first one beginning with "malformed". Numbers that are no refusal, such as 0, give a null
// pointer, so callers must check before using the text.
TEST_F(MalformedTest, StatusTextsNameEachRefusal) {
    EXPECT_STREQ(sim::status_text(sim::kStatusMalformed), "malformed request");
    EXPECT_STREQ(sim::status_text(sim::kStatusBadFormat), "unknown certificate format");
    EXPECT_STREQ(sim::status_text(sim::kStatusBadCert), "certificate cannot be read");
    EXPECT_STREQ(sim::status_text(sim::kStatusStoreError), "certificate store cannot be read");
    EXPECT_EQ(sim::status_text(0), nullptr);
    EXPECT_EQ(sim::status_text(20), nullptr);
}

}  // namespace
}  // namespace ostrel::test
