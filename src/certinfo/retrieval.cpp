// Certificate information retrieval: records read out of a received
// response or notification, and the blocking get-all operation.
#include <cstdint>
#include <cstdlib>

#include <ostrel.h>

#include "../common/heap.h"
#include "../msg/exchange.h"

extern "C" {

uint32_t kiv_get_cert_info_from_reply(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    *records = nullptr;
    *n = 0;
    const uint32_t size = mts_payload_size(msg);
    const void *payload = mts_payload_get(msg);
    if (payload == nullptr) return CERT_RESULT_NONE;
    return unpack_cert_info_from_reply(payload, size, records, n);
}

uint32_t kiv_get_cert_info_from_notification(const msg_handle *msg, kiv_cert_info **records, uint32_t *n) {
    const uint32_t rc = kiv_get_cert_info_from_reply(msg, records, n);
    if (rc == 0) return 0;
    // The decoder leaves nothing attached on failure; this keeps the promise
    // whatever it did.
    std::free(*records);
    *records = nullptr;
    *n = 0;
    return rc;
}

uint32_t kiv_get_all_cert_info(endpoint ep, kiv_cert_info **records, uint32_t *n) {
    uint8_t *raw_request = nullptr;
    uint32_t request_len = 0;
    const uint32_t built = create_kiv_get_all_cert_info_req(&raw_request, &request_len);
    ostrel::HeapPtr<uint8_t> request(raw_request);
    if (built != 0) return built;

    msg_handle response;
    const uint32_t sent = kiv_send_cert_req_and_recv(ep, request.get(), request_len, &response, CERT_OPC_APP_REQ);
    request.reset();  // released before anything is decoded, whatever the outcome
    if (sent != 0) return sent;

    const uint32_t rc = kiv_get_cert_info_from_reply(&response, records, n);
    (void)mts_drop(ep, &response);
    return rc;
}

}  // extern "C"
