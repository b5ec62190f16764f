// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate information encoder on arbitrary records.  The first
// input byte picks the number of records (also out of range), the rest fills
// them.  A successful encode must decode to the records as the format
// carries them: texts up to their NUL, counted methods, first_ca_name up to
// its length, counted ca_files, and zeros everywhere else.
#include <cstdlib>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/text.h>

#include "fuzz_support.h"

namespace {

void copy_text(char *dst, const char *src, size_t size) {
    const size_t len = ostrel::wire::field_text_len(src, size);
    if (len < size) std::memcpy(dst, src, len);
}

// The record as a decoder sees it after the round trip.
kiv_cert_info carried(const kiv_cert_info &in) {
    kiv_cert_info out;
    std::memset(&out, 0, sizeof out);
    out.info_word_1 = in.info_word_1;
    out.info_word_2 = in.info_word_2;
    out.ca_count = in.ca_count;
    out.revoke_check_methods.count = in.revoke_check_methods.count;
    for (uint32_t j = 0; j < in.revoke_check_methods.count && j < REVOKE_CHECK_METHODS_MAX; ++j)
        out.revoke_check_methods.methods[j] = in.revoke_check_methods.methods[j];
    out.first_ca_name_len = in.first_ca_name_len;
    if (in.first_ca_name_len <= sizeof in.first_ca_name)
        std::memcpy(out.first_ca_name, in.first_ca_name, in.first_ca_name_len);
    copy_text(out.long_text, in.long_text, sizeof in.long_text);
    copy_text(out.short_text_1, in.short_text_1, sizeof in.short_text_1);
    copy_text(out.short_text_2, in.short_text_2, sizeof in.short_text_2);
    copy_text(out.mid_text_1, in.mid_text_1, sizeof in.mid_text_1);
    copy_text(out.mid_text_2, in.mid_text_2, sizeof in.mid_text_2);
    for (uint32_t k = 0; k < in.ca_count && k < CA_FILES_MAX; ++k)
        copy_text(out.ca_files[k], in.ca_files[k], sizeof in.ca_files[k]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ostrel::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int32_t n = static_cast<int32_t>(data[0] % 20) - 2;  // -2 to 17
    const size_t records = n > 0 ? static_cast<size_t>(n) : 0;
    // Exactly the records' bytes on the heap, so any read past them is caught.
    auto *in = static_cast<kiv_cert_info *>(std::calloc(records ? records : 1, sizeof(kiv_cert_info)));
    FUZZ_CHECK(in != nullptr);
    const size_t avail = size - 1 < records * sizeof(kiv_cert_info) ? size - 1 : records * sizeof(kiv_cert_info);
    if (avail) std::memcpy(in, data + 1, avail);

    uint8_t *reply = nullptr;
    uint32_t reply_len = 77;
    const uint32_t rc = pack_cert_info_to_reply(n > 0 ? in : nullptr, n, &reply, &reply_len);
    if (rc != 0) {
        FUZZ_CHECK(rc == CERT_ERR_BAD_DATA && reply == nullptr && reply_len == 0);
        FUZZ_CHECK(n < 0 || n > CERT_INFO_MAX_ENTRIES || records > 0);
        std::free(in);
        return 0;
    }
    FUZZ_CHECK(n >= 0 && n <= CERT_INFO_MAX_ENTRIES && reply != nullptr);

    kiv_cert_info *out = nullptr;
    uint32_t out_n = 0;
    FUZZ_CHECK(unpack_cert_info_from_reply(reply, reply_len, &out, &out_n) == 0);
    FUZZ_CHECK(out_n == records);
    for (size_t i = 0; i < records; ++i) {
        const kiv_cert_info expected = carried(in[i]);
        FUZZ_CHECK(std::memcmp(&expected, &out[i], sizeof expected) == 0);
    }
    std::free(out);
    std::free(reply);
    std::free(in);
    return 0;
}
