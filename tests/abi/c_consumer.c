// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* A plain C application of the library: builds a request, sends it with the
 * asynchronous sender and checks what reached the messaging layer, then uses
 * the store's exported data. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mts_standin.h>
#include <ostrel.h>

int kiv_cert_rcb_process_notification(msg_handle *msg) { (void)msg; return 0; }
int kiv_cert_rcb_process_response(msg_handle *msg) { (void)msg; return 0; }

static int failures = 0;
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

int main(void) {
    static const uint8_t expected[8] = {0, 0, 0, 1, 0, 0, 0, 8};
    endpoint ep = mts_standin_open();
    uint8_t *req = NULL;
    uint32_t len = 0;
    uint32_t token = 0;
    mts_standin_call call;

    CHECK(create_kiv_get_all_cert_info_req(&req, &len) == 0);
    CHECK(len == 8 && memcmp(req, expected, 8) == 0);
    CHECK(kiv_send_cert_app_req(ep, req, len, &token) == 0);
    CHECK(token != 0);
    free(req);

    CHECK(mts_standin_log_get(0, &call) == 0);
    CHECK(strcmp(call.function, "mts_send") == 0);
    CHECK(call.opcode == CERT_OPC_APP_REQ && call.payload_len == 8);
    CHECK(memcmp(call.payload, expected, 8) == 0);
    CHECK(mts_standin_live_messages() == 0);

    CHECK(kiv_send_cert_app_req(ep + 100, expected, 8, &token) == CERT_ERR_ERRNO(EBADF));

    /* The store's exported data, seen from the application: the flag it
     * writes is the one the library reads, and the buffer the library fills
     * is the one it reads. */
    CHECK(remote_cert_lookup == 0 && kiv_cert_store_path_runtime[0] == '\0');
    remote_cert_lookup = 1;
    CHECK(get_remote_cert_lookup() == 1);
    CHECK(get_cert_store_path_runtime() == kiv_cert_store_path_runtime);
    if (getenv("SYSMGR_VDC") == NULL) /* VDC 1 */
        CHECK(strcmp(kiv_cert_store_path_runtime, "/kesp/etc/certstore/remote/") == 0);
    set_remote_cert_lookup(0);
    CHECK(remote_cert_lookup == 0);
    if (failures == 0) printf("c_consumer: ok\n");
    return failures == 0 ? 0 : 1;
}
