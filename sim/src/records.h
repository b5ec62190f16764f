// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Certificate information replies made from store records.
#pragma once

#include <vector>

#include "store.h"

namespace ostrel::sim::detail {

// Encodes the records of store certificates |which| (at most 16) as they
// are at time |at| with the library's encoder, pack_cert_info_to_reply.
// False when it fails.
bool encode_records(const Store &store, const std::vector<size_t> &which, int64_t at, Bytes *out);

}  // namespace ostrel::sim::detail
