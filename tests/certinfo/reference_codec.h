// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A reference encoder and decoder of the certificate information reply,
// kept in the tests as the plainest reading of the reply format: byte by
// byte, every length checked where it is used, nothing made fast.  The
// library's codec must agree with it on every input (differential_test.cpp),
// also on the inputs it refuses: the same result, records, reply bytes and
// trace lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <ostrel.h>

#include "support/standin_fixture.h"

namespace ostrel::test {

struct ReferenceDecoded {
    uint32_t rc = 0;
    std::vector<kiv_cert_info> records;  // all of them zero but what the reply carries
    std::string out;                     // the trace lines
};
ReferenceDecoded reference_decode(const Bytes &payload);

struct ReferenceEncoded {
    uint32_t rc = 0;
    Bytes reply;  // empty when no reply is handed out
    std::string out;
};
ReferenceEncoded reference_encode(const std::vector<kiv_cert_info> &records);

}  // namespace ostrel::test
