// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* fault_client: one call of the library from a process of its own over the
 * bus that its environment names, and the result code it returned, for the
 * tests of ostrel-simd's injected faults.
 *
 *   fault_client verify|revocation|certs|ldap CERT.pem|GROUP WAIT_MS [FLAGS]
 *
 * Prints "result 0x%08X" and, for a verification that returned, its
 * status and detail.  WAIT_MS caps the stand-in's waits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mts_standin.h>
#include <ostrel.h>

int kiv_cert_rcb_process_notification(msg_handle *msg) {
    (void)msg;
    return 0;
}

int kiv_cert_rcb_process_response(msg_handle *msg) {
    (void)msg;
    return 0;
}

static char *read_file(const char *path, uint32_t *len) {
    FILE *f = fopen(path, "rb");
    char *buf = calloc(1, 65536);
    size_t n = 0;
    if (f != NULL && buf != NULL) n = fread(buf, 1, 65535, f);
    if (f != NULL) fclose(f);
    *len = (uint32_t)n;
    return buf;
}

static uint32_t call(endpoint ep, const char *op, const char *arg, uint32_t flags) {
    uint32_t len = 0, rc = CERT_RESULT_NONE;
    if (strcmp(op, "ldap") == 0) return is_ldap_server_group_in_use(ep, arg);
    if (strcmp(op, "certs") == 0) {
        kiv_cert_info *records = NULL;
        uint32_t n = 0;
        rc = kiv_get_all_cert_info(ep, &records, &n);
        free(records);
        return rc;
    }
    char *cert = read_file(arg, &len);
    if (strcmp(op, "verify") == 0) {
        kiv_verify_result r;
        memset(&r, 0, sizeof r);
        rc = kiv_verify_cert(ep, cert, "PEM", len, flags, &r);
        if (rc != CERT_RESULT_NONE && !CERT_IS_ERRNO(rc))
            printf("detail %.*s\n", (int)sizeof r.verify_detail, (const char *)r.verify_detail);
    } else {
        kiv_revocation_result r;
        rc = kiv_revocation_check_cert(ep, cert, "PEM", len, &r);
    }
    free(cert);
    return rc;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) return 2;
    mts_standin_set_wait_cap_ms((uint32_t)strtoul(argv[3], NULL, 10));
    const endpoint ep = mts_standin_open();
    const uint32_t rc = call(ep, argv[1], argv[2], argc == 5 ? (uint32_t)strtoul(argv[4], NULL, 0) : 0);
    printf("result 0x%08X\n", (unsigned)rc);
    mts_standin_close(ep);
    return 0;
}
