// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the library's results and the certificate service's answers say, as
// the tool prints them.  The library passes the service's statuses on
// without reading them; the tool reads them in the simulator's terms only
// when the simulator is the peer (attached in process, or ostrel-simd on a
// bus, which says so when asked), and shows another service's
// statuses as the numbers they are.
#pragma once

#include <ostrel.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "exit_codes.h"

namespace ostrel::tool {

// Who answers the tool's requests: the simulator (in process or as
// ostrel-simd), or another service (--no-sim, or a bus whose service does
// not say it is ostrel-simd).
enum class Peer { simulator, other };

std::string hex32(uint32_t v);

// A result with its name and meaning:
// "CERT_ERR_BAD_INDEX (0x40DB0026): a CA position lies outside ...", or
// "status (0x00001234): certificate service status 0x00001234".
std::string result_text(uint32_t code);
// The same for an error code, with the code's own message (a CA name
// lookup's missing file reads as one); a code of another category (a
// timeout of the tool's own receive) is its message alone.
std::string result_text(const std::error_code &ec);

// The text of a status with which the simulator refused a request ("the
// certificate service refused the request, status 0x40DC0003: certificate
// cannot be read"); nullopt for any other status or peer.
std::optional<std::string> refusal_text(Peer peer, uint32_t status);
// A result of the library, or a status of the service, as the tool tells
// it in |peer|'s terms.
struct ResultTelling {
    std::optional<uint32_t> code;  // none for an error of another category
    std::string name;              // "CERT_ERR_BAD_INDEX"; empty for a service status
    std::string meaning;           // the code's message, or the simulator's text of its refusal
    std::string line;              // the simulator's refusal when it is one, else result_text
};
ResultTelling tell_result(Peer peer, const std::error_code &ec);
// The error of an operation that returns records: tell_result's line.
std::string records_error_text(Peer peer, const std::error_code &ec);

// A verification answer.
struct VerifyReading {
    bool valid = false;                  // status 0
    std::string meaning;                 // the simulator's verification text; empty for another peer
    std::string verdict;                 // "valid", or "NOT valid: ..." with the status
    std::string detail;                  // the detail as text, up to its NUL
    std::optional<std::string> refusal;  // the simulator refused the request, and why
};
VerifyReading read_verify(Peer peer, const ostrel::verify_result &answer);

// A revocation check answer.
struct RevocationReading {
    std::string verdict;                 // "good", "revoked", ...; another peer's: its status
    std::optional<std::string> word;     // "good", "revoked" or "unknown" (the simulator's only)
    std::optional<std::string> method;   // "CRL", "none", or the number (the simulator's only)
    int exit = 0;                        // 0 good, 1 revoked (or nonzero), 3 unknown
    std::optional<std::string> failure;  // a refusal or a status the simulator does not send
};
RevocationReading read_revocation(Peer peer, const ostrel::revocation_result &answer);

// What a notify type announces, for the simulator; null for another peer
// or type.
const char *notify_type_meaning(Peer peer, int type);

}  // namespace ostrel::tool
