// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * mts.h - the platform's messaging layer, as the certificate library uses it.
 *
 * Off the platform this header and libmts.so are a stand-in of our own
 * (see mts_standin.h).  A call that fails returns exactly -1 and sets errno;
 * mts_rr_token_get fails with a token of 0.
 */
#ifndef MTS_H
#define MTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t endpoint;
typedef struct msg_handle {
    uint64_t opaque[4];
} msg_handle;

/* The 40-byte receive block that mts_recv reads at |opts|, in host order.
 * With match MTS_RECV_MATCH_TOKEN it takes only the response that carries
 * |token|, waiting up to wait_seconds; with match 0 the oldest message.
 * Every other byte is 0. */
typedef struct mts_recv_opts {
    uint32_t match;
    uint32_t reserved;
    uint32_t wait_seconds;
    uint32_t token;
    uint8_t zero[24];
} mts_recv_opts;
#define MTS_RECV_MATCH_TOKEN 1u

int mts_send(endpoint ep, const void *dest, uint32_t opcode, const void *payload, uint32_t payload_len,
             msg_handle *msg, uint32_t flags, uint32_t reserved);
uint32_t mts_rr_token_get(const msg_handle *msg);
int mts_drop(endpoint ep, msg_handle *msg);
int mts_recv(endpoint ep, msg_handle *msg, const void *opts);
void *mts_payload_get(const msg_handle *msg);
uint32_t mts_payload_size(const msg_handle *msg);
uint32_t mts_opc_get(const msg_handle *msg);
int mts_is_response(const msg_handle *msg);
int mts_options_set(endpoint ep, uint32_t opcode, uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* MTS_H */
