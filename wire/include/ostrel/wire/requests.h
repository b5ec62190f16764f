// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The requests that applications send to the certificate service.  Every
// word is big-endian on the wire; the structs hold them in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <ostrel.h>

#include "cursor.h"

namespace ostrel::wire {

// ---- Requests under CERT_OPC_APP_REQ, told apart by req_type ---------------

// Every request opens with req_type and req_len, the length of the request
// from req_type to its end.  body_len counts from cert_format on.
inline constexpr uint32_t kBodyStart = 8;
constexpr uint32_t body_len_of(uint32_t req_len) { return req_len - kBodyStart; }

struct VerifyRequestHead {
    uint32_t req_type;  // CERT_REQ_VERIFY
    uint32_t req_len;
    uint32_t cert_format;  // CERT_FORMAT_DER or CERT_FORMAT_PEM
    uint32_t verify_flags;
    uint32_t body_len;
};
inline constexpr uint32_t kVerifyRequestHeadSize = sizeof(VerifyRequestHead);
static_assert(kVerifyRequestHeadSize == 20, "a verify request's head is 20 bytes");
static_assert(offsetof(VerifyRequestHead, req_len) == 4 && offsetof(VerifyRequestHead, cert_format) == kBodyStart &&
                  offsetof(VerifyRequestHead, verify_flags) == 12 && offsetof(VerifyRequestHead, body_len) == 16,
              "the verify request's words");

// A revocation check request has no flag word.
struct RevocationRequestHead {
    uint32_t req_type;  // CERT_REQ_REVOCATION_CHECK
    uint32_t req_len;
    uint32_t cert_format;
    uint32_t body_len;
};
inline constexpr uint32_t kRevocationRequestHeadSize = sizeof(RevocationRequestHead);
static_assert(kRevocationRequestHeadSize == 16, "a revocation check request's head is 16 bytes");
static_assert(offsetof(RevocationRequestHead, cert_format) == kBodyStart &&
                  offsetof(RevocationRequestHead, body_len) == 12,
              "the revocation check request's words");

// The get-all request is its two opening words and always the same.
struct GetAllRequest {
    uint32_t req_type;
    uint32_t req_len;
};
inline constexpr GetAllRequest kGetAllRequest = {CERT_REQ_GET_ALL_CERT_INFO, sizeof(GetAllRequest)};
static_assert(sizeof(GetAllRequest) == 8, "the get-all request is 8 bytes");

// A request that carries a certificate: its head, then the certificate.
template <typename Head>
struct CertRequest {
    Head head;
    const uint8_t *cert;
    size_t cert_len;
};
using VerifyRequest = CertRequest<VerifyRequestHead>;
using RevocationRequest = CertRequest<RevocationRequestHead>;

// The requests around |cert_len| certificate bytes, their lengths counted.
// The caller has made sure that the head and the certificate together fit
// a 32-bit length.
inline VerifyRequest verify_request(uint32_t format, uint32_t flags, const void *cert, uint32_t cert_len) {
    const uint32_t req_len = kVerifyRequestHeadSize + cert_len;
    return {{CERT_REQ_VERIFY, req_len, format, flags, body_len_of(req_len)}, static_cast<const uint8_t *>(cert),
            cert_len};
}

inline RevocationRequest revocation_request(uint32_t format, const void *cert, uint32_t cert_len) {
    const uint32_t req_len = kRevocationRequestHeadSize + cert_len;
    return {{CERT_REQ_REVOCATION_CHECK, req_len, format, body_len_of(req_len)}, static_cast<const uint8_t *>(cert),
            cert_len};
}

template <typename Head>
void encode(WriteCursor &w, const CertRequest<Head> &req) {
    w.put_words(req.head);
    w.put_bytes(req.cert, req.cert_len);
}

// Reads the head and takes every byte after it as the certificate; false,
// with |r| untouched, when the head is cut short.  The lengths in the head
// are as they came: whoever reads compares them with what came.
template <typename Head>
[[nodiscard]] bool decode(ReadCursor &r, CertRequest<Head> *req) {
    if (!r.get_words(&req->head)) return false;
    req->cert = r.position();
    req->cert_len = r.remaining();
    return r.skip(req->cert_len);
}

// ---- The remote verify request, under CERT_OPC_APP_REQ_REMOTE --------------

// The caller's name block, then a whole verify request whose req_len and
// body_len leave the names out.
struct RemoteVerifyRequest {
    kiv_remote_names names;
    VerifyRequest verify;
};
inline constexpr uint32_t kRemoteVerifyHeadSize = sizeof(kiv_remote_names) + kVerifyRequestHeadSize;
static_assert(sizeof(kiv_remote_names) == 2 * CERT_REMOTE_NAME_SIZE, "the name block is two name fields");
static_assert(kRemoteVerifyHeadSize == 148, "a remote verify request's head is 148 bytes");

// The name block that opens a remote verify request, as the caller's
// block holds it; the verify request follows it.
inline void encode(WriteCursor &w, const kiv_remote_names &names) { w.put_bytes(&names, sizeof names); }
[[nodiscard]] inline bool decode(ReadCursor &r, kiv_remote_names *names) { return r.get_bytes(names, sizeof *names); }

inline void encode(WriteCursor &w, const RemoteVerifyRequest &req) {
    encode(w, req.names);
    encode(w, req.verify);
}

// ---- The LDAP server group query, under CERT_OPC_LDAP_GROUP_IN_USE ---------

// The group name and its NUL, nothing else.
constexpr size_t ldap_query_size(size_t name_len) { return name_len + 1; }

struct LdapQuery {
    const char *name;
    size_t name_len;
};

// Takes the whole of |r| as a query; false, with |r| untouched, unless its
// last byte is its only NUL.
[[nodiscard]] inline bool decode(ReadCursor &r, LdapQuery *query) {
    const size_t n = r.remaining();
    if (n == 0 || std::memchr(r.position(), '\0', n) != r.position() + n - 1) return false;
    query->name = reinterpret_cast<const char *>(r.position());
    query->name_len = n - 1;
    return r.skip(n);
}

}  // namespace ostrel::wire
