// Layouts of the request payloads sent under CERT_OPC_APP_REQ and
// CERT_OPC_APP_REQ_REMOTE.  Every word is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ostrel.h>

namespace ostrel::req {

// Verify request: req_type, req_len, cert_format, verify_flags, body_len, cert.
constexpr uint32_t kVerifyHeaderSize = 20;
// Revocation check request: req_type, req_len, cert_format, body_len, cert.
constexpr uint32_t kRevocationHeaderSize = 16;
// Get-all request: req_type, req_len.
constexpr uint32_t kGetAllSize = 8;
// Remote verify request: the 128-byte name block, then a verify request.
constexpr uint32_t kRemoteNamesSize = sizeof(kiv_remote_names);
constexpr uint32_t kRemoteHeaderSize = kRemoteNamesSize + kVerifyHeaderSize;

// body_len counts from cert_format (offset 8) to the end of the request.
constexpr uint32_t kBodyStart = 8;

static_assert(kRemoteNamesSize == 128, "the remote name block is 128 bytes");
static_assert(kRemoteHeaderSize == 148, "the remote verify header is 148 bytes");

}  // namespace ostrel::req
