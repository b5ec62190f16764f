// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The reply readers on arbitrary payloads, delivered as real messages over
// the messaging stand-in (which holds each payload in a block of exactly its
// size, so any read past it is caught).  The first input byte picks whether
// the message has a payload at all.
#include <cstdlib>
#include <cstring>

#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/service.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ostrel::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > UINT32_MAX) return 0;
    const bool has_payload = (data[0] & 1) == 0;
    const uint8_t *payload = data + 1;
    const uint32_t len = static_cast<uint32_t>(size - 1);

    static endpoint ep = mts_standin_open();
    FUZZ_CHECK(mts_standin_deliver(ep, CERT_OPC_APP_REQ, 1, 1, payload, len, has_payload) == 0);
    const ostrel::wire::RecvOpts any_message{};  // match 0: the oldest waiting message
    msg_handle msg;
    FUZZ_CHECK(mts_recv(ep, &msg, &any_message) == 0);

    // Each reader takes its result block as it stands from the reply's offset
    // 12 on, and only from a payload that holds the whole reply.
    using ostrel::wire::load_be32;
    constexpr size_t verify_at = offsetof(ostrel::wire::VerifyReply, result);
    constexpr size_t revocation_at = offsetof(ostrel::wire::RevocationReply, result);

    kiv_verify_result verify;
    std::memset(&verify, 0xA5, sizeof verify);
    const uint32_t vrc = kiv_get_verify_cert_from_reply(&msg, &verify);
    if (!has_payload || len < ostrel::wire::kVerifyReplySize) {
        FUZZ_CHECK(vrc == CERT_RESULT_NONE);
    } else {
        FUZZ_CHECK(vrc == load_be32(payload + verify_at) && verify.verify_status == vrc);
        FUZZ_CHECK(std::memcmp(verify.verify_detail, payload + verify_at + offsetof(kiv_verify_result, verify_detail),
                               sizeof verify.verify_detail) == 0);
    }

    kiv_revocation_result revocation;
    std::memset(&revocation, 0xA5, sizeof revocation);
    const uint32_t rrc = kiv_get_revocation_check_cert_from_reply(&msg, &revocation);
    if (!has_payload || len < ostrel::wire::kRevocationReplySize) {
        FUZZ_CHECK(rrc == CERT_RESULT_NONE);
    } else {
        const uint8_t *block = payload + revocation_at;
        FUZZ_CHECK(rrc == load_be32(block + offsetof(kiv_revocation_result, revoke_status)));
        FUZZ_CHECK(revocation.revoke_status == rrc);
        FUZZ_CHECK(revocation.revoke_info == load_be32(block + offsetof(kiv_revocation_result, revoke_info)));
    }

    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    const uint32_t crc = kiv_get_cert_info_from_reply(&msg, &records, &n);
    if (!has_payload) FUZZ_CHECK(crc == CERT_RESULT_NONE);
    if (crc != 0) FUZZ_CHECK(records == nullptr && n == 0);
    std::free(records);

    const uint32_t nrc = kiv_get_cert_info_from_notification(&msg, &records, &n);
    FUZZ_CHECK(nrc == crc);
    if (nrc != 0) FUZZ_CHECK(records == nullptr && n == 0);
    std::free(records);

    FUZZ_CHECK(mts_drop(ep, &msg) == 0);
    FUZZ_CHECK(mts_standin_live_messages() == 0);
    mts_standin_reset_log();  // each input starts with an empty log
    return 0;
}
