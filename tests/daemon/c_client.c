// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* c_client: a C application of libostrel in a process of its own, which
 * reaches the certificate service only through the bus that its
 * environment names (MTS_STANDIN_BUS).
 *
 *   c_client CERT.pem GROUP
 *
 * Verifies the certificate, asks whether GROUP is in use, lists the
 * records, registers for notifications and waits up to 20 seconds for one,
 * printing a line for each step.  Exits 0 when every step worked. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mts_standin.h>
#include <ostrel.h>

static int notified_type = -1;
static uint32_t notified_records;

int kiv_cert_rcb_process_notification(msg_handle *msg) {
    kiv_cert_info *records = NULL;
    uint32_t n = 0;
    notified_type = kiv_get_cert_notify_type(msg);
    if (kiv_get_cert_info_from_notification(msg, &records, &n) == 0) notified_records = n;
    free(records);
    return 0;
}

int kiv_cert_rcb_process_response(msg_handle *msg) {
    (void)msg;
    return 0;
}

static char *read_file(const char *path, uint32_t *len) {
    FILE *f = fopen(path, "rb");
    char *buf = malloc(65536);
    size_t n = 0;
    if (f != NULL && buf != NULL) n = fread(buf, 1, 65536, f);
    if (f != NULL) fclose(f);
    *len = (uint32_t)n;
    return buf;
}

static int wait_for_notification(endpoint ep) {
    unsigned char oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    msg_handle msg;
    mts_standin_recv_opts(oldest, 0, 20);
    if (mts_recv(ep, &msg, oldest) != 0) {
        printf("no notification: errno %d\n", errno);
        return 1;
    }
    kiv_send_cert_dispatch(&msg);
    mts_drop(ep, &msg);
    printf("notified %d %u\n", notified_type, notified_records);
    return notified_type > 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    kiv_verify_result result;
    kiv_cert_info *records = NULL;
    uint32_t n = 0, len = 0, rc;
    endpoint ep;
    char *cert;
    int failures = 0;
    if (argc != 3) return 2;
    setvbuf(stdout, NULL, _IOLBF, 0);
    ep = mts_standin_open();
    if (mts_standin_bus_error(ep) != 0) {
        printf("no bus: %s\n", strerror(mts_standin_bus_error(ep)));
        return 1;
    }
    cert = read_file(argv[1], &len);
    rc = kiv_verify_cert(ep, cert, "PEM", len, 0, &result);
    printf("verify %u\n", rc);
    failures += rc != 0;
    free(cert);
    rc = is_ldap_server_group_in_use(ep, argv[2]);
    printf("ldap %u\n", rc);
    failures += rc != 1;
    rc = kiv_get_all_cert_info(ep, &records, &n);
    printf("records %u (result %u)\n", n, rc);
    failures += rc != 0 || n == 0;
    free(records);
    rc = (uint32_t)kiv_cert_app_register(ep);
    printf("%s\n", rc == 0 ? "registered" : "register failed");
    failures += rc != 0;
    failures += wait_for_notification(ep);
    mts_standin_close(ep);
    return failures == 0 ? 0 : 1;
}
