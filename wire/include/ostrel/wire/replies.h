// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The certificate service's replies to verification, revocation check and
// LDAP group requests, and its reply to a request it cannot tell apart.
// Words are big-endian on the wire; the structs hold them in host order.
// (The certificate information reply is in certinfo.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include <ostrel.h>

#include "certinfo.h"
#include "cursor.h"

namespace ostrel::wire {

// Verification and revocation check replies open with these words, then
// carry the result block that the library hands to its caller.
struct ReplyHead {
    uint32_t reply_type;      // the request's req_type
    uint32_t request_status;  // 0, or why the request was refused
    uint32_t reply_len;       // the whole reply
};
static_assert(sizeof(ReplyHead) == 12, "a reply's head is 12 bytes");

struct VerifyReply {
    ReplyHead head;
    kiv_verify_result result;  // verify_status, then verify_detail
};
inline constexpr uint32_t kVerifyReplySize = sizeof(VerifyReply);
static_assert(kVerifyReplySize == 1040, "a verification reply is 1040 bytes");
static_assert(offsetof(VerifyReply, result) == 12 &&
                  offsetof(VerifyReply, result) + offsetof(kiv_verify_result, verify_detail) == 16,
              "verify_status at 12, verify_detail at 16");

inline void encode(WriteCursor &w, const VerifyReply &reply) {
    w.put_words(reply.head);
    w.put_u32(reply.result.verify_status);
    w.put_bytes(reply.result.verify_detail, sizeof reply.result.verify_detail);
}

// Reads all 1040 bytes or, leaving |r| untouched, none.
[[nodiscard]] inline bool decode(ReadCursor &r, VerifyReply *reply) {
    if (r.remaining() < kVerifyReplySize) return false;
    return r.get_words(&reply->head) && r.get_u32(&reply->result.verify_status) &&
           r.get_bytes(reply->result.verify_detail, sizeof reply->result.verify_detail);
}

// Reads the result block of a verification reply straight into |result|,
// the detail in one copy: all 1040 bytes or, leaving |r| and |*result|
// untouched, none.  The head is not looked at.
[[nodiscard]] inline bool decode_result(ReadCursor &r, kiv_verify_result *result) {
    uint32_t status = 0;
    if (r.remaining() < kVerifyReplySize || !r.skip(sizeof(ReplyHead)) || !r.get_u32(&status) ||
        !r.get_bytes(result->verify_detail, sizeof result->verify_detail))
        return false;
    result->verify_status = status;
    return true;
}

// Words only: the word layouts' encode and decode carry it (cursor.h).
struct RevocationReply {
    ReplyHead head;
    kiv_revocation_result result;  // revoke_info, then revoke_status
};
inline constexpr uint32_t kRevocationReplySize = sizeof(RevocationReply);
static_assert(WordLayout<RevocationReply>, "a revocation check reply is words only");
static_assert(kRevocationReplySize == 20, "a revocation check reply is 20 bytes");
static_assert(offsetof(RevocationReply, result) == 12 &&
                  offsetof(RevocationReply, result) + offsetof(kiv_revocation_result, revoke_status) == 16,
              "revoke_info at 12, revoke_status at 16");

// The LDAP group reply opens with the answer word: 0 when the group is not
// in use.
struct LdapReply {
    uint32_t answer;
};
static_assert(WordLayout<LdapReply> && sizeof(LdapReply) == 4, "the LDAP group reply's answer is one word");

// The reply to a request too short for its type or of no known type: as
// long as a verification reply, with its status wherever a reader of the
// library looks for one.  A text follows, NUL-terminated inside the reply.
struct ErrorReply {
    ReplyHead head;          // request_status: also the certificate information reply_status
    uint32_t verify_status;  // also the revocation check reply's revoke_info
    uint32_t revoke_status;
    char text[kVerifyReplySize - sizeof(ReplyHead) - 2 * sizeof(uint32_t)];
};
static_assert(sizeof(ErrorReply) == kVerifyReplySize, "an error reply is as long as a verification reply");
static_assert(offsetof(ErrorReply, head) + offsetof(ReplyHead, request_status) ==
                  offsetof(CertInfoReplyHead, reply_status),
              "the status where the certificate information decoder reads reply_status");
static_assert(offsetof(ErrorReply, verify_status) == offsetof(VerifyReply, result),
              "the status where the verification reader reads verify_status");
static_assert(offsetof(ErrorReply, revoke_status) ==
                  offsetof(RevocationReply, result) + offsetof(kiv_revocation_result, revoke_status),
              "the status where the revocation check reader reads revoke_status");
static_assert(offsetof(ErrorReply, text) == 20, "the error text at 20");

inline void encode(WriteCursor &w, const ErrorReply &reply) {
    w.put_words(reply.head);
    w.put_u32(reply.verify_status);
    w.put_u32(reply.revoke_status);
    w.put_bytes(reply.text, sizeof reply.text);
}

}  // namespace ostrel::wire
