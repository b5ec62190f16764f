// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information decoder on arbitrary payloads.  A successful
// decode must re-encode to a reply of the same length that decodes to the
// same records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/certinfo.h>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ostrel::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    kiv_cert_info *records = nullptr;
    uint32_t n = 12345;
    const uint32_t rc = unpack_cert_info_from_reply(data, static_cast<uint32_t>(size), &records, &n);
    if (rc != 0 || n == 0) {
        FUZZ_CHECK(records == nullptr && n == 0);
        return 0;
    }
    FUZZ_CHECK(records != nullptr && n <= CERT_INFO_MAX_ENTRIES && size >= ostrel::wire::kCertInfoHeadSize);

    uint8_t *reply = nullptr;
    uint32_t reply_len = 0;
    FUZZ_CHECK(pack_cert_info_to_reply(records, static_cast<int32_t>(n), &reply, &reply_len) == 0);
    using Head = ostrel::wire::CertInfoReplyHead;
    const uint32_t reply_data_len = ostrel::wire::load_be32(data + offsetof(Head, reply_data_len));
    FUZZ_CHECK(reply_len == reply_data_len);
    // The head comes back but for reply_type, which the decoder never reads;
    // after it, everything that the format carries comes back but the
    // method slots beyond count, which the decoder ignores.
    constexpr size_t status_at = offsetof(Head, reply_status);
    FUZZ_CHECK(std::memcmp(reply + status_at, data + status_at, sizeof(Head) - status_at) == 0);

    kiv_cert_info *again = nullptr;
    uint32_t again_n = 0;
    FUZZ_CHECK(unpack_cert_info_from_reply(reply, reply_len, &again, &again_n) == 0);
    FUZZ_CHECK(again_n == n && std::memcmp(again, records, sizeof(kiv_cert_info) * n) == 0);
    std::free(again);
    std::free(reply);
    std::free(records);
    return 0;
}
