// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Result codes made inside the library.
#pragma once

#include <cerrno>
#include <cstdint>

#include <ostrel.h>

namespace ostrel {

// The CERT_ERR_ERRNO code for the errno that a failed call left behind.
// Call it right after the failing call, before anything can touch errno.
[[nodiscard]] inline uint32_t errno_result() { return CERT_ERR_ERRNO(errno); }

}  // namespace ostrel
