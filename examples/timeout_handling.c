// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* timeout_handling: an application that keeps working when the certificate
 * service does not answer in time.
 *
 *   timeout_handling CERT.pem [WAIT_MS]
 *
 * Verifies CERT.pem, trying up to three times while the service times out
 * (CERT_ERR_ERRNO(ETIMEDOUT)) or the endpoint must be reopened (the bus did
 * not answer the open in time, or went away and came back: the stand-in's
 * mts_standin_bus_error is nonzero); if it never answers, says so, treats
 * the certificate as not verified and goes on to list the records, which
 * the service still answers.  Off the platform, WAIT_MS shortens every wait of
 * the messaging stand-in (the library waits 10 s), so that a run against
 * ostrel-simd with an injected drop takes moments:
 *
 *   ostrel-simd --fault opcode=8438,type=3,action=drop &
 *   MTS_STANDIN_BUS=... timeout_handling valid.pem 500
 *
 * Exit 0 when every failure was one it handles, 1 otherwise. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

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

enum { kAttempts = 3, kMaxCert = 65536 };

static char *read_file(const char *path, uint32_t *len) {
    FILE *f = fopen(path, "rb");
    char *buf = malloc(kMaxCert);
    size_t n = 0;
    if (f != NULL && buf != NULL) n = fread(buf, 1, kMaxCert, f);
    if (f != NULL) fclose(f);
    *len = (uint32_t)n;
    return buf;
}

/* A failed result in words: for a messaging call's errno, where the
 * endpoint looks for the service and what to do ("no service at ...: is
 * ostrel-simd running?"), which ostrel_result_text cannot know. */
static const char *said(endpoint ep, uint32_t rc) {
    return CERT_IS_ERRNO(rc) ? mts_standin_strerror(ep, (int)(rc & 0xFFFu)) : ostrel_result_text(rc);
}

/* Whether |ep| is dead for good (an endpoint of 0 included): its bus
 * connection failed or ended, and only a new endpoint will work. */
static int must_reopen(endpoint ep) { return ep == 0 || mts_standin_bus_error(ep) != 0; }

/* Opens a new endpoint in place of |*ep|. */
static void reopen(endpoint *ep) {
    if (*ep != 0) mts_standin_close(*ep);
    *ep = mts_standin_open();
}

/* 0 valid, 1 not valid, 2 the service never answered, 3 another failure. */
static int verify_with_retries(endpoint *ep, const char *cert, uint32_t len) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (must_reopen(*ep)) {
            printf("attempt %d: the endpoint is gone (errno %d); opening a new one\n", attempt,
                   mts_standin_bus_error(*ep));
            reopen(ep);
            if (must_reopen(*ep)) continue;
        }
        kiv_verify_result result;
        const uint32_t rc = kiv_verify_cert(*ep, cert, "PEM", len, 0, &result);
        if (CERT_IS_ERRNO(rc) && must_reopen(*ep)) {
            printf("attempt %d: the bus connection ended (result 0x%08X): %s\n", attempt, (unsigned)rc,
                   mts_standin_strerror(*ep, (int)(rc & 0xFFFu)));
            continue;
        }
        if (rc == CERT_ERR_ERRNO(ETIMEDOUT)) {
            printf("attempt %d: the service did not answer in time (CERT_ERR_ERRNO(ETIMEDOUT))\n", attempt);
            continue;
        }
        if (CERT_IS_ERRNO(rc) || rc == CERT_RESULT_NONE) {
            printf("attempt %d: failed, result 0x%08X: %s\n", attempt, (unsigned)rc, said(*ep, rc));
            return 3;
        }
        printf("attempt %d: %s (status %u)\n", attempt, rc == 0 ? "valid" : "not valid", (unsigned)rc);
        return rc == 0 ? 0 : 1;
    }
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: timeout_handling CERT.pem [WAIT_MS]\n");
        return 2;
    }
    if (argc > 2) mts_standin_set_wait_cap_ms((uint32_t)strtoul(argv[2], NULL, 10));
    uint32_t len = 0;
    char *cert = read_file(argv[1], &len);
    endpoint ep = mts_standin_open();
    const int verdict = cert != NULL ? verify_with_retries(&ep, cert, len) : 3;
    if (must_reopen(ep)) reopen(&ep);
    if (verdict == 2) printf("the service is unavailable: %s stays unverified; going on\n", argv[1]);
    kiv_cert_info *records = NULL;
    uint32_t n = 0;
    const uint32_t rc = kiv_get_all_cert_info(ep, &records, &n);
    if (rc == 0) printf("records: %u\n", (unsigned)n);
    else printf("records: failed, result 0x%08X: %s\n", (unsigned)rc, said(ep, rc));
    free(records);
    free(cert);
    if (ep != 0) mts_standin_close(ep);
    return verdict != 3 && rc == 0 ? 0 : 1;
}
