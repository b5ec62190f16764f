// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * mts_standin.h - control interface of the off-platform messaging stand-in.
 *
 * libmts.so implements the nine mts_* calls of mts.h in process, plus what
 * an application, a test or a service simulator needs around them:
 *
 * - endpoints, opened and closed here (the mts.h calls never open one);
 * - services attached at an 8-byte destination address: mts_send hands each
 *   request to the service's handler on the sender's thread, and the handler
 *   answers with mts_standin_reply / mts_standin_reply_without_payload (or
 *   not at all), and may send notifications with mts_standin_notify;
 * - mts_recv: receive block word 0 = 1 takes the response whose token is
 *   word 3, word 0 = 0 takes the oldest waiting message; word 2 is the
 *   longest wait in seconds (0: do not wait).  A receive that cannot be
 *   satisfied fails with ETIMEDOUT; an unknown endpoint gives EBADF;
 * - a request to an address that nothing in the process serves fails in
 *   the receive of its response (or of the oldest message) at once, with
 *   EHOSTUNREACH, as on the bus;
 * - late responses are dropped: when a receive by token that waits (word
 *   2 nonzero) runs out of time, its waiter has given up, and the response
 *   that carries that token, should it come later, is dropped by the
 *   stand-in; it never reaches a receive of the oldest message or the
 *   application's dispatch.  A receive with a wait of 0 only looks;
 * - a count of live messages (sent or received, not yet dropped), a bounded
 *   log of the latest calls made, and fault injection.
 *
 * Every function is safe to call from several threads.
 *
 * Errors: a call that fails returns -1 (a token or endpoint of 0) and sets
 * errno; functions that return a count or a value document their own
 * failure value.  Inside the stand-in every call returns 0 or an errno,
 * and only these entry points turn it into -1 and errno.
 *
 * Across processes: the bus
 * -------------------------
 * When the environment variable MTS_STANDIN_BUS names a bus socket (a
 * SOCK_SEQPACKET socket served by a bus hub, such as ostrel-simd; the name
 * "default" stands for the default bus socket below), each
 * mts_standin_open opens an endpoint on that bus and each mts_standin_attach
 * serves its address there, so the mts.h calls work between processes as
 * they do in process: a request goes to the process whose service is
 * attached at its address, the response comes back to the sending endpoint
 * with its token, registrations count bus-wide and a notification reaches
 * every registered endpoint of every process.  The variable is read at each
 * open and attach; endpoints opened without it stay in process.  A program
 * that chooses the bus itself says so with mts_standin_use_bus, which the
 * variable no longer overrides.  Over the bus:
 * - bus endpoints have bit 31 set; mts_send assigns the token itself;
 * - a request to an address nobody serves, or that the bus cannot take,
 *   fails in mts_recv of its response at once, with errno EHOSTUNREACH
 *   (EAGAIN when too many requests are waiting); a request whose service
 *   went away gets no answer, so its receive runs out of time (ETIMEDOUT);
 * - when the bus cannot be reached, or goes away, the endpoint's calls fail
 *   at once with the connection's errno; open a new endpoint once the bus
 *   is back.  mts_standin_bus_error tells the errno;
 * - a bus that does not take the connection and greet it within 2 seconds
 *   (a stopped or overloaded hub; connect() waits no longer either) makes
 *   mts_standin_open return 0 with errno ETIMEDOUT: there is no endpoint,
 *   and a later open may succeed;
 * - the errors that mean "reopen the endpoint": whenever
 *   mts_standin_bus_error(ep) is nonzero the endpoint is dead for good
 *   (ep 0, from a failed open, included): close it and open a new one.
 *   The errnos it reports: ENOENT, ECONNREFUSED (nothing serves the
 *   socket), ECONNRESET, EPIPE (the bus went away), EACCES (the hub refuses
 *   our user), EPERM (the socket is served by another user, whom we do not
 *   trust), EUSERS (the hub's connection limit is reached), ENAMETOOLONG
 *   (the socket path does not fit a socket address), EPROTO (the hub broke
 *   the protocol), ETIMEDOUT (from a failed open only).  Every other error
 *   leaves the endpoint working: ETIMEDOUT from mts_recv (no answer in
 *   time), EHOSTUNREACH (nothing serves the address), EAGAIN (the bus is
 *   busy) mean "try again later on the same endpoint";
 * - mts_options_set and mts_standin_attach wait at most 2 seconds for the
 *   bus to confirm them; mts_send at most 1 second for room in the socket;
 * - another process's service at the same address makes attach fail with
 *   EADDRINUSE; handlers run on one thread of the stand-in, one at a time,
 *   and may answer later from any thread with a copy of the request's
 *   from, opcode and token;
 * - mts_standin_notify returns the endpoints reached here and on the bus
 *   (from inside a handler the bus part goes uncounted: 0); a notification
 *   that the hub's host reserved to one address (ostrel-simd reserves the
 *   certificate service's) is taken only from the process that serves it;
 * - an endpoint that reads its notifications too slowly keeps its
 *   connection and loses the oldest of them, counted
 *   (mts_standin_notifications_lost); one that lets its responses wait
 *   past the hub's bound (4 MiB) is closed (ECONNRESET);
 * - the call log, fault injection and the wait cap cover bus calls as they
 *   cover in-process ones: every mts.h call is logged and meets the faults
 *   first, then does its work in its endpoint's backend.
 *
 * The default bus socket (ostrel-simd's, and the ostrel tool's) is
 * $XDG_RUNTIME_DIR/ostrel/bus, or /tmp/ostrel-<uid>/bus when
 * XDG_RUNTIME_DIR is unset; its directory has mode 0700, the socket 0600,
 * and the hub serves only its own user and root.
 */
#ifndef MTS_STANDIN_H
#define MTS_STANDIN_H

#include <stddef.h>
#include <stdint.h>

#include <mts.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Endpoints --------------------------------------------------------- */

/* Opens a new endpoint (nonzero).  In process it always succeeds; on a bus
 * that does not answer in time it returns 0 with errno ETIMEDOUT (see the
 * bus above). */
endpoint mts_standin_open(void);
/* Chooses the bus of this process's later mts_standin_open and
 * mts_standin_attach calls, in place of MTS_STANDIN_BUS: a socket path,
 * "default" for the default bus socket, or NULL (or "") for none, in
 * process.  Endpoints and services already open stay where they are.
 * Returns 0, or -1 with errno ENAMETOOLONG for a path that a socket
 * address cannot hold. */
int mts_standin_use_bus(const char *path);
/* Closes an endpoint; messages still waiting for it are released.
 * Returns 0, or -1 with errno EBADF. */
int mts_standin_close(endpoint ep);
/* The option value set for |opcode| on |ep| with mts_options_set, 0 if none. */
uint32_t mts_standin_option(endpoint ep, uint32_t opcode);
/* Messages delivered to |ep| and not yet received. */
size_t mts_standin_pending(endpoint ep);
/* Notifications that were dropped for |ep| since it was opened, because it
 * read them too slowly: when an endpoint's queue in the hub, or its inbox in
 * process, holds 4 MiB, the oldest waiting notifications give way to new
 * ones (responses are never dropped), and the hub tells the count with
 * every later message.  Reads what already arrived first.  An in-process
 * inbox also takes a response only to a request of the endpoint that no
 * response answered yet; others are dropped. */
uint32_t mts_standin_notifications_lost(endpoint ep);

/* ---- Services ---------------------------------------------------------- */

typedef struct mts_standin_request {
    endpoint from;        /* the sending endpoint; responses go back to it */
    uint32_t opcode;
    uint32_t token;       /* the sent message's request/response token */
    const uint8_t *dest;  /* the 8-byte destination address */
    const uint8_t *payload;
    uint32_t payload_len;
} mts_standin_request;

/* A service's request handler, called inside mts_send.  |req| and its
 * payload are valid only during the call. */
typedef void (*mts_standin_handler)(void *ctx, const mts_standin_request *req);

/* Attaches a service at |addr| (8 bytes), replacing any service there (and
 * waiting for the replaced one as mts_standin_detach does).  Returns 0.
 * Requests to an address without a service get no answer. */
int mts_standin_attach(const uint8_t addr[8], mts_standin_handler handler, void *ctx);
/* Detaches the service at |addr|: no new handler call starts, and the call
 * returns once every handler call of that attachment in progress on other
 * threads has returned, so its context may be freed then.  Calls in progress
 * on the calling thread (a handler detaching its own service) are not waited
 * for.  While it waits, handlers may still reply, notify and send; a handler
 * must not detach a service whose handler waits for it.  Returns 0, or -1 if
 * none was attached. */
int mts_standin_detach(const uint8_t addr[8]);

/* Sends the response to |req|: |payload_len| bytes (a zero-length payload
 * still has a payload pointer), opcode and token of the request, marked as
 * a response.  Returns 0, or -1 when the sender's endpoint is closed. */
int mts_standin_reply(const mts_standin_request *req, const void *payload, uint32_t payload_len);
/* Sends a response to |req| that has no payload. */
int mts_standin_reply_without_payload(const mts_standin_request *req);
/* Sends a message with |opcode| and a copy of the payload to every open
 * endpoint on which mts_options_set registered |opcode|.  Returns the number
 * of endpoints reached. */
int mts_standin_notify(uint32_t opcode, const void *payload, uint32_t payload_len);

/* Delivers any message to |ep| (for tests): |has_payload| 0 gives a message
 * without payload.  Returns 0, or -1 when |ep| is not open. */
int mts_standin_deliver(endpoint ep, uint32_t opcode, int is_response, uint32_t token, const void *payload,
                        uint32_t payload_len, int has_payload);

/* ---- Receive blocks ---------------------------------------------------- */

/* The size in bytes of the receive block that mts_recv reads. */
#define MTS_STANDIN_RECV_OPTS_SIZE 40u

/* Fills the receive block |opts| (MTS_STANDIN_RECV_OPTS_SIZE bytes, the
 * mts_recv_opts of mts.h, host order words).  With a nonzero |token|: word 0 = 1, word 2 =
 * |wait_seconds|, word 3 = |token|, the rest zero, the block that takes the
 * response carrying |token| (the certificate library's exchange sends the
 * same block, with 10 seconds).  With token 0: word 0 = 0 and word 2 =
 * |wait_seconds|, the block that takes the oldest waiting message. */
void mts_standin_recv_opts(void *opts, uint32_t token, uint32_t wait_seconds);

/* ---- Observation ------------------------------------------------------- */

/* Messages that exist in an application's hands: sent or received, and not
 * yet released with mts_drop. */
size_t mts_standin_live_messages(void);

/* The most payload bytes one message carries on the bus: 1 MiB and 4 KiB,
 * room for the largest request the library builds around a certificate of
 * 1 MiB (the most the ostrel tool reads).  mts_send and mts_standin_reply
 * of a longer payload fail with EMSGSIZE and send nothing, and
 * mts_standin_notify of one reaches no endpoint on the bus.  In process no
 * bound applies.  Each message crosses the bus as one datagram, which must
 * fit its sender's socket send buffer: for a message of more than 64 KiB
 * the stand-in asks the kernel for a buffer that holds the largest, and
 * the kernel grants at most twice net.core.wmem_max (a wmem_max of at least
 * 526 KiB carries every message up to the bound; with less, mts_send of a
 * message past what the buffer holds fails with EMSGSIZE). */
#define MTS_STANDIN_MAX_PAYLOAD (1024u * 1024u + 4096u)

/* The call log keeps the latest MTS_STANDIN_LOG_CALLS calls, and of the
 * mts_send payload copies at most MTS_STANDIN_LOG_PAYLOAD_BYTES bytes (the
 * newest call's copy always): older calls are dropped from its front and
 * counted, so it never grows past that bound. */
#define MTS_STANDIN_LOG_CALLS 4096u
#define MTS_STANDIN_LOG_PAYLOAD_BYTES (4u * 1024u * 1024u)

/* One logged call of an mts.h function. */
typedef struct mts_standin_call {
    char function[24];          /* "mts_send", "mts_recv", ... */
    endpoint ep;                /* 0 for calls without an endpoint */
    const msg_handle *msg;      /* the handle pointer passed, if any */
    uint32_t opcode;            /* mts_send, mts_options_set */
    uint32_t value;             /* mts_options_set: the option value */
    uint32_t flags, reserved;   /* mts_send: the last two arguments */
    uint8_t dest[8];            /* mts_send: the destination bytes */
    const uint8_t *payload;     /* mts_send: a copy of the payload, valid until its
                                   call is dropped from the log or the log reset */
    uint32_t payload_len;
    int payload_null;           /* mts_send: the payload pointer was null */
    uint8_t recv_opts[MTS_STANDIN_RECV_OPTS_SIZE]; /* mts_recv: a copy of the receive block */
    int result;                 /* what the call returned (tokens as int) */
} mts_standin_call;

/* Number of calls the log holds: the latest since the last reset. */
size_t mts_standin_log_size(void);
/* Number of calls dropped from the front of the log since the last reset. */
size_t mts_standin_log_dropped(void);
/* Copies logged call |i| (0: the oldest held) to |out|.  Returns 0, or -1
 * when out of range. */
int mts_standin_log_get(size_t i, mts_standin_call *out);
/* Number of calls of |function| the log holds. */
size_t mts_standin_log_count(const char *function);

/* ---- Fault injection --------------------------------------------------- */

/* Makes the |nth| call (1 = the next one) from now of |function| return
 * |result|.  A result of -1 makes the call fail without effect and sets
 * errno to |err|; any other result lets the call do its work and then
 * return that value.  For "mts_rr_token_get", any |result| makes the call
 * return a token of 0 with errno |err|.  Several faults may be pending.
 * Returns 0, or -1 for an unknown function name. */
int mts_standin_inject(const char *function, unsigned nth, int result, int err);

/* Caps every wait of mts_recv at |ms| milliseconds, whatever the receive
 * block asks (tests use 0 so that a missing response fails at once).
 * UINT32_MAX, the initial value, means no cap. */
void mts_standin_set_wait_cap_ms(uint32_t ms);

/* Clears the log and every pending fault (endpoints and services stay). */
void mts_standin_reset_log(void);
/* Back to the state after loading, in process: closes every in-process
 * endpoint, detaches every in-process service (waiting for their handler
 * calls as mts_standin_detach does), releases every message of in-process
 * endpoints, clears the log, the faults and the wait cap.  Bus endpoints
 * and services stay. */
void mts_standin_reset(void);

/* ---- The bus ------------------------------------------------------------ */

/* Writes the default bus socket path to |buf| of |size| bytes.  Returns 0,
 * or -1 with errno ERANGE when it does not fit. */
int mts_standin_bus_default_path(char *buf, size_t size);
/* 1 when a bus hub answers at |path|, else 0. */
int mts_standin_bus_served(const char *path);
/* The errno that ended bus endpoint |ep|'s connection, 0 while it works
 * (and for in-process endpoints); nonzero means "reopen the endpoint".  For
 * |ep| 0: why the calling thread's latest mts_standin_open returned 0. */
int mts_standin_bus_error(endpoint ep);
/* The errno |err| of a messaging call on endpoint |ep| (0: an open that
 * gave none) in words that name where the endpoint looks for its service
 * and what to do: "no service at /run/user/1000/ostrel/bus: is ostrel-simd
 * running? (MTS_STANDIN_BUS=default)", or, in process, that nothing here
 * serves the address and no bus is named.  For CERT_ERR_ERRNO results of
 * libostrel, |err| is the result's low 12 bits.  Never null; the text stays
 * valid until the thread's next call. */
const char *mts_standin_strerror(endpoint ep, int err);

#ifdef __cplusplus
}
#endif

#endif /* MTS_STANDIN_H */
