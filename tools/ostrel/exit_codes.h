// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The ostrel tool's exit codes.
#pragma once

namespace ostrel::tool {

// Exit codes, for scripts.
enum Exit : int {
    kExitOk = 0,        // done; valid, not revoked, group in use
    kExitNo = 1,        // the answer is no: not valid, revoked, group not in use, too few notifications
    kExitUsage = 2,     // the command line is wrong
    kExitUnknown = 3,   // revocation status unknown: no CRL covers the certificate
    kExitFailed = 4,    // the library or the service reported an error
    kExitInput = 5,     // a file cannot be read or written, or is not valid input
};

}  // namespace ostrel::tool
