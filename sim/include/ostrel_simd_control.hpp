// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's control service on the bus, which `ostrel fault` talks to.
//
// A request to kControlAddr carries one of the opcodes below; the answer's
// payload is a big-endian status word (0, or an errno: EACCES for a peer
// that is not the bus's own user, EINVAL for a fault that does not parse,
// ENOSPC for a full table, ENOSYS for another opcode), then text: the
// fault as read (add), one line per fault (list), the number removed
// (clear), or why it was refused.
#pragma once

#include <cstdint>

namespace ostrel::simd {

inline constexpr uint8_t kControlAddr[8] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0};
inline constexpr uint32_t kControlAddFault = 1;    // payload: the fault, in the --fault grammar
inline constexpr uint32_t kControlListFaults = 2;  // no payload
inline constexpr uint32_t kControlClearFaults = 3; // no payload

}  // namespace ostrel::simd
