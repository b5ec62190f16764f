// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What `ostrel monitor` prints for one copy from the bus (bus_frame.h):
// a line of text and a JSON object of the shape ostrel(1) documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app.h"
#include "bus_frame.h"

namespace ostrel::tool {

struct Seen {
    json j;
    std::string line;  // may continue on further lines (the records' table, --hex)
    std::optional<uint32_t> opcode;  // none for a note
};

// The copy |c|, read; |dropped| is the number of copies the bus has lost
// for this monitor so far; |control|: a request to ostrel-simd's control
// address, or the answer to one (ostrel_sim_control.hpp).
Seen decode_copy(const mts_bus::Copy &c, uint32_t dropped, bool hex, size_t table_width, bool control = false);
// "CERT_OPC_APP_REQ" and the like; null for another opcode.
const char *opcode_name(uint32_t opcode);

}  // namespace ostrel::tool
