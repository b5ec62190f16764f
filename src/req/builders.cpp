// The request builders: each tests the format name, allocates one buffer
// for the whole payload and fills it through a write cursor.
#include <cstdint>
#include <cstdlib>

#include <ostrel.h>

#include "../common/cursor.h"
#include "../common/heap.h"
#include "../common/text.h"
#include "requests.h"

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

// The verify request fields that follow req_type and req_len.
void put_verify(WriteCursor &w, uint32_t format, uint32_t flags, const void *cert, uint32_t cert_len) {
    w.put_u32(CERT_REQ_VERIFY);
    w.put_u32(cert_len + kVerifyHeaderSize);
    w.put_u32(format);
    w.put_u32(flags);
    w.put_u32(cert_len + kVerifyHeaderSize - kBodyStart);
    w.put_bytes(cert, cert_len);
}

// Tests the format and the length, allocates header_size + cert_len bytes
// and lets |fill| write them.  The out-parameters are written only on
// success.
template <typename Fill>
uint32_t build(const char *format_name, uint32_t cert_len, uint32_t header_size, uint8_t **req_buf,
               uint32_t *req_buf_len, Fill fill) {
    const uint32_t format = format_code(format_name);
    if (format == 0) return CERT_ERR_BAD_FORMAT;
    // req_len is a 32-bit count: a request that would not fit is refused
    // like an allocation that cannot be had.
    if (cert_len > UINT32_MAX - header_size) return CERT_ERR_NO_MEMORY;
    const uint32_t total = header_size + cert_len;
    HeapPtr<uint8_t> buf = heap_alloc<uint8_t>(total);
    if (!buf) return CERT_ERR_NO_MEMORY;
    WriteCursor w(buf.get(), total);
    fill(w, format);
    if (!w.ok() || w.offset() != total) return CERT_ERR_NO_MEMORY;  // cannot happen: sizes agree
    *req_buf = buf.release();
    *req_buf_len = total;
    return 0;
}

}  // namespace
}  // namespace ostrel::req

using namespace ostrel;
using namespace ostrel::req;

extern "C" {

uint32_t create_kiv_verify_cert_req(const void *cert, const char *format_name, uint32_t cert_len,
                                    uint32_t verify_flags, uint8_t **req_buf, uint32_t *req_buf_len) {
    return build(format_name, cert_len, kVerifyHeaderSize, req_buf, req_buf_len,
                 [&](WriteCursor &w, uint32_t format) { put_verify(w, format, verify_flags, cert, cert_len); });
}

uint32_t create_kiv_revocation_check_cert_req(const void *cert, const char *format_name, uint32_t cert_len,
                                              uint8_t **req_buf, uint32_t *req_buf_len) {
    return build(format_name, cert_len, kRevocationHeaderSize, req_buf, req_buf_len,
                 [&](WriteCursor &w, uint32_t format) {
                     w.put_u32(CERT_REQ_REVOCATION_CHECK);
                     w.put_u32(cert_len + kRevocationHeaderSize);
                     w.put_u32(format);
                     w.put_u32(cert_len + kRevocationHeaderSize - kBodyStart);
                     w.put_bytes(cert, cert_len);
                 });
}

uint32_t create_kiv_get_all_cert_info_req(uint8_t **req_buf, uint32_t *req_buf_len) {
    HeapPtr<uint8_t> buf = heap_alloc<uint8_t>(kGetAllSize);
    if (!buf) return CERT_ERR_NO_MEMORY;
    WriteCursor w(buf.get(), kGetAllSize);
    w.put_u32(CERT_REQ_GET_ALL_CERT_INFO);
    w.put_u32(kGetAllSize);
    *req_buf = buf.release();
    *req_buf_len = kGetAllSize;
    return 0;
}

uint32_t create_kiv_verify_cert_req_remote(const void *cert, const char *format_name, uint32_t cert_len,
                                           uint32_t verify_flags, uint8_t **req_buf, uint32_t *req_buf_len,
                                           uint32_t remote_flags, const kiv_remote_names *remote_names) {
    return build(format_name, cert_len, kRemoteHeaderSize, req_buf, req_buf_len,
                 [&](WriteCursor &w, uint32_t format) {
                     kiv_remote_names names;
                     copy_bounded_field(names.remote_name_1, remote_names->remote_name_1,
                                        sizeof names.remote_name_1);
                     copy_bounded_field(names.remote_name_2, remote_names->remote_name_2,
                                        sizeof names.remote_name_2);
                     w.put_bytes(&names, sizeof names);
                     put_verify(w, format, verify_flags | remote_flags, cert, cert_len);
                 });
}

}  // extern "C"
