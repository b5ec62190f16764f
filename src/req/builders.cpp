// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The request builders: each tests the format name, allocates one buffer
// for the whole payload and encodes the request into it.
#include <cstdint>
#include <cstdlib>

#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/requests.h>
#include <ostrel/wire/text.h>

#include "../common/heap.h"

namespace ostrel::req {
namespace {

// CERT_FORMAT_DER or CERT_FORMAT_PEM for "DER", "der", "PEM", "pem"; 0 for
// anything else.  Compares character by character and stops at the first
// mismatch, so it never reads past the name's NUL.
uint32_t format_code(const char *name) {
    if (name == nullptr) return 0;
    const char *expected;
    uint32_t code;
    switch (name[0]) {
        case 'D': expected = "DER"; code = CERT_FORMAT_DER; break;
        case 'd': expected = "der"; code = CERT_FORMAT_DER; break;
        case 'P': expected = "PEM"; code = CERT_FORMAT_PEM; break;
        case 'p': expected = "pem"; code = CERT_FORMAT_PEM; break;
        default: return 0;
    }
    if (name[1] != expected[1] || name[2] != expected[2] || name[3] != '\0') return 0;
    return code;
}

// Tests the format and the length, allocates head_size + cert_len bytes
// and lets |fill| write them.  The out-parameters are written only on
// success.
template <typename Fill>
uint32_t build(const char *format_name, uint32_t cert_len, uint32_t head_size, uint8_t **req_buf,
               uint32_t *req_buf_len, Fill fill) {
    const uint32_t format = format_code(format_name);
    if (format == 0) return CERT_ERR_BAD_FORMAT;
    // req_len is a 32-bit count: a request that would not fit is refused
    // like an allocation that cannot be had.
    if (cert_len > UINT32_MAX - head_size) return CERT_ERR_NO_MEMORY;
    const uint32_t total = head_size + cert_len;
    HeapPtr<uint8_t> buf = heap_alloc<uint8_t>(total);
    if (!buf) return CERT_ERR_NO_MEMORY;
    wire::WriteCursor w(buf.get(), total);
    fill(w, format);
    if (!w.ok() || w.offset() != total) return CERT_ERR_NO_MEMORY;  // cannot happen: sizes agree
    *req_buf = buf.release();
    *req_buf_len = total;
    return 0;
}

uint32_t build_verify(const void *cert, const char *format_name, uint32_t cert_len, uint32_t verify_flags,
                      uint8_t **req_buf, uint32_t *req_buf_len) {
    return build(format_name, cert_len, wire::kVerifyRequestHeadSize, req_buf, req_buf_len,
                 [&](wire::WriteCursor &w, uint32_t format) {
                     wire::encode(w, wire::verify_request(format, verify_flags, cert, cert_len));
                 });
}

uint32_t build_revocation(const void *cert, const char *format_name, uint32_t cert_len, uint8_t **req_buf,
                          uint32_t *req_buf_len) {
    return build(format_name, cert_len, wire::kRevocationRequestHeadSize, req_buf, req_buf_len,
                 [&](wire::WriteCursor &w, uint32_t format) {
                     wire::encode(w, wire::revocation_request(format, cert, cert_len));
                 });
}

uint32_t build_get_all(uint8_t **req_buf, uint32_t *req_buf_len) {
    constexpr uint32_t size = sizeof wire::kGetAllRequest;
    HeapPtr<uint8_t> buf = heap_alloc<uint8_t>(size);
    if (!buf) return CERT_ERR_NO_MEMORY;
    wire::WriteCursor w(buf.get(), size);
    wire::encode(w, wire::kGetAllRequest);
    *req_buf = buf.release();
    *req_buf_len = size;
    return 0;
}

// Each name field gets the caller's characters up to the first NUL, then
// zeros: bytes behind a NUL never reach the request.
uint32_t build_remote(const void *cert, const char *format_name, uint32_t cert_len, uint32_t verify_flags,
                      uint8_t **req_buf, uint32_t *req_buf_len, uint32_t remote_flags,
                      const kiv_remote_names *remote_names) {
    return build(format_name, cert_len, wire::kRemoteVerifyHeadSize, req_buf, req_buf_len,
                 [&](wire::WriteCursor &w, uint32_t format) {
                     wire::RemoteVerifyRequest req{{}, wire::verify_request(format, verify_flags | remote_flags,
                                                                            cert, cert_len)};
                     wire::copy_bounded_field(req.names.remote_name_1, remote_names->remote_name_1,
                                              sizeof req.names.remote_name_1);
                     wire::copy_bounded_field(req.names.remote_name_2, remote_names->remote_name_2,
                                              sizeof req.names.remote_name_2);
                     wire::encode(w, req);
                 });
}

}  // namespace
}  // namespace ostrel::req

extern "C" {

uint32_t create_kiv_verify_cert_req(const void *cert, const char *format_name, uint32_t cert_len,
                                    uint32_t verify_flags, uint8_t **req_buf, uint32_t *req_buf_len) {
    return ostrel::req::build_verify(cert, format_name, cert_len, verify_flags, req_buf, req_buf_len);
}

uint32_t create_kiv_revocation_check_cert_req(const void *cert, const char *format_name, uint32_t cert_len,
                                              uint8_t **req_buf, uint32_t *req_buf_len) {
    return ostrel::req::build_revocation(cert, format_name, cert_len, req_buf, req_buf_len);
}

uint32_t create_kiv_get_all_cert_info_req(uint8_t **req_buf, uint32_t *req_buf_len) {
    return ostrel::req::build_get_all(req_buf, req_buf_len);
}

uint32_t create_kiv_verify_cert_req_remote(const void *cert, const char *format_name, uint32_t cert_len,
                                           uint32_t verify_flags, uint8_t **req_buf, uint32_t *req_buf_len,
                                           uint32_t remote_flags, const kiv_remote_names *remote_names) {
    return ostrel::req::build_remote(cert, format_name, cert_len, verify_flags, req_buf, req_buf_len, remote_flags,
                                     remote_names);
}

}  // extern "C"
