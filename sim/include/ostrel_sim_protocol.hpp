// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_protocol.hpp - what this simulator puts in its replies and
// notifications beyond the wire format: its refusal statuses, the meaning
// it gives the verification flag bits and the revocation words, its notify
// types and its detail texts.  They are the simulator's own choices; a real
// certificate service may differ in every one, and the library knows none
// of them.
#pragma once

#include <cstdint>

namespace ostrel::sim {

// Statuses of malformed requests.  They lie apart from the library's own
// result codes and from OpenSSL's verification codes.
inline constexpr uint32_t kStatusMalformed = 0x40DC0001;   // lengths or type inconsistent
inline constexpr uint32_t kStatusBadFormat = 0x40DC0002;   // format code not 1 or 2
inline constexpr uint32_t kStatusBadCert = 0x40DC0003;     // certificate does not parse
inline constexpr uint32_t kStatusStoreError = 0x40DC0004;  // the store cannot be read

// Verification flag bits, each one of OpenSSL's verification options (the
// `openssl verify` option beside it); other bits are ignored.
inline constexpr uint32_t kVerifyCrlCheck = 1;          // -crl_check
inline constexpr uint32_t kVerifyCrlCheckAll = 2;       // -crl_check_all
inline constexpr uint32_t kVerifyNoTime = 4;            // -no_check_time
inline constexpr uint32_t kVerifyPolicyCheck = 8;       // -policy_check
inline constexpr uint32_t kVerifyExplicitPolicy = 16;   // -explicit_policy
inline constexpr uint32_t kVerifyInhibitAny = 32;       // -inhibit_any
inline constexpr uint32_t kVerifyInhibitMap = 64;       // -inhibit_map
inline constexpr uint32_t kVerifyExtendedCrl = 128;     // -extended_crl
inline constexpr uint32_t kVerifyDeltas = 256;          // -use_deltas
inline constexpr uint32_t kVerifyX509Strict = 512;      // -x509_strict
inline constexpr uint32_t kVerifySslServer = 1024;      // -purpose sslserver
inline constexpr uint32_t kVerifySslClient = 2048;      // -purpose sslclient
// The flags whose CRL check the revocation check reads: a CRL check with
// indirect CRLs and deltas.
inline constexpr uint32_t kRevocationFlags = kVerifyCrlCheck | kVerifyExtendedCrl | kVerifyDeltas;

// Revocation answers and method codes.
inline constexpr uint32_t kRevokeGood = 0;
inline constexpr uint32_t kRevokeRevoked = 1;
inline constexpr uint32_t kRevokeUnknown = 2;
inline constexpr uint32_t kMethodNone = 0;
inline constexpr uint32_t kMethodCrl = 1;

// The notify types and what they announce.
inline constexpr int kNotifyAdded = 1;
inline constexpr int kNotifyRemoved = 2;
inline constexpr int kNotifyChanged = 3;
inline constexpr int kNotifyRevocation = 4;

// The verification detail: "<error text>; subject: <subject>", followed for
// a remote verify by "; remote: <name 1> / <name 2>".  The detail of a
// refused request is "<status text>: <why>".
inline constexpr char kDetailSubject[] = "; subject: ";
inline constexpr char kDetailRemote[] = "; remote: ";
inline constexpr char kDetailRemoteBetween[] = " / ";
inline constexpr char kDetailReason[] = ": ";

// A text for one of the kStatus* values, or null for any other value.
const char *status_text(uint32_t status);
// A text for a notify type ("certificates added", ...), or null.
const char *notify_type_text(int type);

}  // namespace ostrel::sim
