// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "records.h"

#include <cstdlib>

namespace ostrel::sim::detail {

bool encode_records(const Store &store, const std::vector<size_t> &which, int64_t at, Bytes *out) {
    if (which.size() > CERT_INFO_MAX_ENTRIES) return false;
    std::vector<kiv_cert_info> records;
    records.reserve(which.size());
    for (size_t i : which) records.push_back(store.record(i, at));
    uint8_t *reply = nullptr;
    uint32_t len = 0;
    const uint32_t rc = pack_cert_info_to_reply(records.empty() ? nullptr : records.data(),
                                                static_cast<int32_t>(records.size()), &reply, &len);
    if (rc == 0 && reply != nullptr) out->assign(reply, reply + len);
    std::free(reply);  // also a reply left behind by a failed read-back check
    return rc == 0;
}

}  // namespace ostrel::sim::detail
