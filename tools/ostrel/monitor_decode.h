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

// What a response or notification says, in the words that the monitor
// (its "summary"), the chart and the Wireshark dissector all use: "status
// 0", "16 records", "status 0x40DC0004" (the service's status where records
// would be), "cut short (100 bytes)", "no payload", "in use".
std::string gist(const json &decoded);
std::string delivered_gist(const mts_bus::Frame &f);
// A status word as those words write it: decimal below 65536, else 0x%08X.
std::string status_word(uint32_t s);

}  // namespace ostrel::tool
