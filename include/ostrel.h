// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * ostrel.h - client library of the certificate service.
 *
 * Conventions
 * -----------
 * - Every operation returns one 32-bit result: 0 is success; the library's
 *   own codes are the CERT_ERR_* values below; 0xFFFFFFFF (-1) means "the
 *   message has no payload", "not a message this function handles" or "a
 *   notification registration failed"; any other value is a status that the
 *   certificate service sent back, passed on unchanged.  Data comes back
 *   through out-parameters, inputs first and out-parameters last.
 * - A messaging call that fails becomes CERT_ERR_ERRNO(errno): 0x80DB0000 with
 *   the low 12 bits of errno.  CERT_IS_ERRNO() tells such codes apart.  The
 *   CA name lookup's code for a CA file that does not exist, 0x80DB0002, is
 *   the ENOENT member of the same range.
 * - ostrel_result_text() gives any result in words.
 * - Every buffer the library returns (request payloads, encoded replies,
 *   record arrays, CA names, path copies) belongs to the caller and is
 *   released with free().  Builders write their out-parameters only on
 *   success; the codec and the certificate information readers clear theirs
 *   first.
 * - Messages handed to the library (dispatch, readers) stay the caller's: the
 *   library never releases them.  Messages that the synchronous operations
 *   receive are released by those operations.
 * - Integers inside messages are unsigned 32-bit big-endian; integers in
 *   records and result blocks are in host order.
 * - kiv_cert_info is a packed 3512-byte record: its integers are not aligned.
 *   Copy integer fields by value (rec.ca_count) and never take a pointer to a
 *   member.
 * - Pointer arguments are required unless a function says otherwise.
 * - The only process-wide state is the remote lookup flag and the two store
 *   path buffers; callers that use the path functions or the CA name lookup
 *   from several threads serialise those calls themselves.
 * - The only output the library writes is the certificate information
 *   codec's trace lines on standard output.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <mts.h>
#include <ostrel_version.h>

#if defined(__GNUC__)
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ---------------------------------------------------- */

#define CERT_OK               0x00000000u
#define CERT_ERR_NO_MEMORY    0x40DB001Bu /* an allocation failed */
#define CERT_ERR_CA_FILE_READ 0x40DB001Cu /* a CA file cannot be opened or holds no readable PEM certificate */
#define CERT_ERR_BAD_DATA     0x40DB0020u /* a count, length or entry is out of bounds or inconsistent */
#define CERT_ERR_BAD_FORMAT   0x40DB0021u /* the format name is not one of DER, der, PEM, pem */
#define CERT_ERR_BAD_INDEX    0x40DB0026u /* a CA position lies outside the record's CA list */
#define CERT_ERR_ERRNO_BASE   0x80DB0000u
#ifdef __cplusplus
#define CERT_ERR_ERRNO(err)   (CERT_ERR_ERRNO_BASE | (static_cast<uint32_t>(err) & 0xFFFu))
#else
#define CERT_ERR_ERRNO(err)   (CERT_ERR_ERRNO_BASE | ((uint32_t)(err) & 0xFFFu))
#endif
/* CERT_IS_ERRNO is true for 0x80DB0000 to 0x80DB0FFF: a messaging call that
 * failed with the errno in the low 12 bits, or, from
 * kiv_get_ca_name_from_cert_info, 0x80DB0002 (ENOENT) for a CA file that
 * does not exist. */
#define CERT_IS_ERRNO(res)    (((uint32_t)(res) & 0xFFFFF000u) == CERT_ERR_ERRNO_BASE)
#define CERT_RESULT_NONE      0xFFFFFFFFu /* no payload / not handled / registration failed */

#ifdef __cplusplus
#define OSTREL_INT_OF(v) static_cast<int>(v) /* C++ builds may refuse C casts */
#else
#define OSTREL_INT_OF(v) ((int)(v))
#endif

/* ostrel_result_text returns a constant text for any 32-bit result: the
 * meaning of 0, of a library code and of 0xFFFFFFFF; for a CERT_IS_ERRNO
 * code, strerror()'s text for its errno ("No such file or directory" both
 * for a messaging call that failed with ENOENT and for the CA name lookup's
 * missing file), "a messaging call failed" for errno 0; for any other value
 * "a status that the certificate service sent".  Never null; the text stays
 * valid until the next strerror() call of the thread.  Inline: it is no
 * export of the library. */
static inline const char *ostrel_result_text(uint32_t result) {
    switch (result) {
    case CERT_OK:
        return "success";
    case CERT_ERR_NO_MEMORY:
        return "an allocation failed";
    case CERT_ERR_CA_FILE_READ:
        return "a CA certificate file cannot be opened or holds no readable PEM certificate";
    case CERT_ERR_BAD_DATA:
        return "a count, length or entry of a certificate information reply or record is out of bounds or "
               "inconsistent";
    case CERT_ERR_BAD_FORMAT:
        return "the certificate format name is not one of DER, der, PEM, pem";
    case CERT_ERR_BAD_INDEX:
        return "a CA position lies outside the record's CA list";
    case CERT_RESULT_NONE:
        return "the message has no payload or is not one that the function handles, or a notification "
               "registration failed";
    default:
        break;
    }
    if ((result & 0xFFFFF000u) != CERT_ERR_ERRNO_BASE) return "a status that the certificate service sent";
    if ((result & 0xFFFu) == 0) return "a messaging call failed";
    return strerror(OSTREL_INT_OF(result & 0xFFFu));
}

/* ostrel_ca_name_result_text is ostrel_result_text for a result of
 * kiv_get_ca_name_from_cert_info, the one operation that sends no message:
 * there 0x80DB0002 means that a CA certificate file does not exist, not
 * that a messaging call failed.  For the CERT_IS_ERRNO results of the
 * messaging operations the stand-in's mts_standin_strerror(ep, result &
 * 0xFFF) names the bus and what to do.  Inline, no export. */
static inline const char *ostrel_ca_name_result_text(uint32_t result) {
    if (result == 0x80DB0002u) return "a CA certificate file does not exist"; /* CERT_ERR_ERRNO(ENOENT) */
    return ostrel_result_text(result);
}
#undef OSTREL_INT_OF

/* ---- Opcodes ----------------------------------------------------------- */

#define CERT_OPC_APP_REQ_REMOTE    7946u /* 0x1F0A remote verify request and its response */
#define CERT_OPC_LDAP_GROUP_IN_USE 7950u /* 0x1F0E LDAP server group query and its response */
#define CERT_OPC_APP_REQ           8438u /* 0x20F6 verify, revocation check, get-all, and responses */
#define CERT_OPC_NOTIFY_1          8455u /* 0x2107 certificate notification, notify type 1 */
#define CERT_OPC_NOTIFY_2          8456u /* 0x2108 notify type 2 */
#define CERT_OPC_NOTIFY_3          8459u /* 0x210B notify type 3 */
#define CERT_OPC_NOTIFY_4          8460u /* 0x210C notify type 4 */

/* The option value that registers an endpoint for a notification opcode. */
#define CERT_NOTIFY_OPTION 17u

/* ---- Request types and certificate formats ---------------------------- */

#define CERT_REQ_GET_ALL_CERT_INFO 1u
#define CERT_REQ_REVOCATION_CHECK  2u
#define CERT_REQ_VERIFY            3u

#define CERT_FORMAT_DER 1u
#define CERT_FORMAT_PEM 2u

/* ---- Limits ------------------------------------------------------------ */

#define CERT_INFO_MAX_ENTRIES    16 /* records in one certificate information reply */
#define REVOKE_CHECK_METHODS_MAX 5  /* revocation method codes in one record */
#define CA_FILES_MAX             10 /* positions in a record's CA list */

#define CERT_STORE_PATH_SIZE 256 /* size of each exported store path buffer */

/* Sizes in bytes of the fields of the record and of the blocks below.  A
 * text field holds at most one character less than its size, then a NUL. */
#define CERT_INFO_LONG_TEXT_SIZE     513  /* long_text */
#define CERT_INFO_FIRST_CA_NAME_SIZE 513  /* first_ca_name, bytes: first_ca_name_len of them count */
#define CERT_INFO_SHORT_TEXT_SIZE    65   /* short_text_1, short_text_2 */
#define CERT_INFO_MID_TEXT_SIZE      193  /* mid_text_1, mid_text_2 */
#define CERT_INFO_CA_FILE_SIZE       193  /* each entry of ca_files */
#define CERT_REMOTE_NAME_SIZE        64   /* each name of kiv_remote_names: a full one has no NUL */
#define CERT_VERIFY_DETAIL_SIZE      1024 /* verify_detail of kiv_verify_result */

/* ---- Record and block layouts ----------------------------------------- */

/* The two names of a remote verification, each NUL-terminated unless it
 * fills its CERT_REMOTE_NAME_SIZE bytes. */
typedef struct kiv_remote_names {
    char remote_name_1[CERT_REMOTE_NAME_SIZE];
    char remote_name_2[CERT_REMOTE_NAME_SIZE];
} kiv_remote_names;

/* The verification result: the status and CERT_VERIFY_DETAIL_SIZE bytes of
 * detail that the service sent, in host order. */
typedef struct kiv_verify_result {
    uint32_t verify_status;
    uint8_t verify_detail[CERT_VERIFY_DETAIL_SIZE];
} kiv_verify_result;

/* The revocation check result, in host order. */
typedef struct kiv_revocation_result {
    uint32_t revoke_info;
    uint32_t revoke_status;
} kiv_revocation_result;

#pragma pack(push, 1)

typedef struct kiv_revoke_check_methods {
    uint32_t methods[REVOKE_CHECK_METHODS_MAX]; /* methods[0..count-1] count */
    uint32_t count;                             /* 0 to REVOKE_CHECK_METHODS_MAX */
} kiv_revoke_check_methods;

/* One certificate information record: exactly 3512 bytes, no padding.
 * Arrays of records step by 3512 bytes. */
typedef struct kiv_cert_info {
    uint32_t info_word_1;
    uint32_t info_word_2;
    uint32_t ca_count; /* positions in the CA list, 0 to CA_FILES_MAX */
    kiv_revoke_check_methods revoke_check_methods;
    char long_text[CERT_INFO_LONG_TEXT_SIZE];
    uint8_t first_ca_name[CERT_INFO_FIRST_CA_NAME_SIZE]; /* DER name of the CA at position 0 */
    uint32_t first_ca_name_len; /* bytes of first_ca_name that count, 0 to CERT_INFO_FIRST_CA_NAME_SIZE */
    char short_text_1[CERT_INFO_SHORT_TEXT_SIZE];
    char short_text_2[CERT_INFO_SHORT_TEXT_SIZE];
    char mid_text_1[CERT_INFO_MID_TEXT_SIZE];
    char mid_text_2[CERT_INFO_MID_TEXT_SIZE];
    char ca_files[CA_FILES_MAX][CERT_INFO_CA_FILE_SIZE]; /* entry k: PEM file of position k, in the runtime store */
} kiv_cert_info;

#pragma pack(pop)

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define OSTREL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define OSTREL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
OSTREL_STATIC_ASSERT(sizeof(kiv_remote_names) == 128, "kiv_remote_names is 128 bytes");
OSTREL_STATIC_ASSERT(offsetof(kiv_remote_names, remote_name_2) == 64, "remote_name_2 at 64");
OSTREL_STATIC_ASSERT(sizeof(kiv_verify_result) == 1028, "kiv_verify_result is 1028 bytes");
OSTREL_STATIC_ASSERT(offsetof(kiv_verify_result, verify_detail) == 4, "verify_detail at 4");
OSTREL_STATIC_ASSERT(sizeof(kiv_revocation_result) == 8, "kiv_revocation_result is 8 bytes");
OSTREL_STATIC_ASSERT(offsetof(kiv_revocation_result, revoke_status) == 4, "revoke_status at 4");
OSTREL_STATIC_ASSERT(sizeof(kiv_revoke_check_methods) == 24, "revoke_check_methods is 24 bytes");
OSTREL_STATIC_ASSERT(sizeof(kiv_cert_info) == 3512, "kiv_cert_info is 3512 bytes");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, info_word_1) == 0, "info_word_1 at 0");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, info_word_2) == 4, "info_word_2 at 4");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, ca_count) == 8, "ca_count at 8");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, revoke_check_methods) == 12, "revoke_check_methods at 12");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, revoke_check_methods) + offsetof(kiv_revoke_check_methods, count) == 32,
                     "revoke_check_methods.count at 32");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, long_text) == 36, "long_text at 36");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, first_ca_name) == 549, "first_ca_name at 549");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, first_ca_name_len) == 1062, "first_ca_name_len at 1062");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, short_text_1) == 1066, "short_text_1 at 1066");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, short_text_2) == 1131, "short_text_2 at 1131");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, mid_text_1) == 1196, "mid_text_1 at 1196");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, mid_text_2) == 1389, "mid_text_2 at 1389");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, ca_files) == 1582, "ca_files at 1582");
OSTREL_STATIC_ASSERT(offsetof(kiv_cert_info, ca_files) + 9 * 193 == 3319, "ca_files[9] at 3319");
#undef OSTREL_STATIC_ASSERT
#endif

/* ---- Callbacks the application defines --------------------------------- */

/* kiv_cert_rcb_process_notification is called by kiv_send_cert_dispatch with
 * a received certificate notification.  Its result is ignored; the message
 * stays the application's. */
int kiv_cert_rcb_process_notification(msg_handle *msg);
/* kiv_cert_rcb_process_response is called by kiv_send_cert_dispatch with a
 * response to a request sent by kiv_send_cert_app_req(_remote). */
int kiv_cert_rcb_process_response(msg_handle *msg);

/* ---- Asynchronous senders ---------------------------------------------- */

/* kiv_send_cert_app_req sends |payload| (built by a create_* function) to the
 * certificate service under CERT_OPC_APP_REQ and returns at once.  On success
 * |*token| holds the request/response token that the response will carry.
 * Returns 0 or CERT_ERR_ERRNO: a failed send leaves |*token| untouched, a
 * zero token is stored and reported, a failed release of the sent message is
 * reported with the token already stored.  The payload stays the caller's. */
OSTREL_API uint32_t kiv_send_cert_app_req(endpoint ep, const void *payload, uint32_t payload_len, uint32_t *token);
/* kiv_send_cert_app_req_remote is kiv_send_cert_app_req under
 * CERT_OPC_APP_REQ_REMOTE, for the remote verify request. */
OSTREL_API uint32_t kiv_send_cert_app_req_remote(endpoint ep, const void *payload, uint32_t payload_len,
                                                 uint32_t *token);

/* ---- Notification registration, classification and dispatch ------------ */

/* kiv_cert_app_register registers |ep| for the four notification opcodes, in
 * order.  Returns 0, or -1 at the first registration that failed (earlier
 * ones stay in force, later ones are not attempted). */
OSTREL_API int32_t kiv_cert_app_register(endpoint ep);
/* kiv_get_cert_notify_type returns the notify type 1 to 4 of a notification
 * message, or -1 for any other message. */
OSTREL_API int32_t kiv_get_cert_notify_type(const msg_handle *msg);
/* kiv_send_cert_dispatch hands a notification to
 * kiv_cert_rcb_process_notification, or a response to an application request
 * to kiv_cert_rcb_process_response, and returns 0; otherwise it returns -1.
 * The message stays the caller's. */
OSTREL_API int32_t kiv_send_cert_dispatch(msg_handle *msg);
/* kiv_get_req_type_from_cert_reply returns -1 for every message. */
OSTREL_API int32_t kiv_get_req_type_from_cert_reply(const msg_handle *msg);

/* ---- Request builders -------------------------------------------------- */

/* create_kiv_verify_cert_req builds a verify request: 20 header bytes and the
 * certificate.  |format_name| is "DER", "der", "PEM" or "pem".  On success
 * |*req_buf| is a new buffer the caller frees and |*req_buf_len| its length.
 * Returns 0, CERT_ERR_BAD_FORMAT (tested first) or CERT_ERR_NO_MEMORY (also
 * when the request would be 2^32 bytes or longer); on failure the
 * out-parameters are untouched. */
OSTREL_API uint32_t create_kiv_verify_cert_req(const void *cert, const char *format_name, uint32_t cert_len,
                                               uint32_t verify_flags, uint8_t **req_buf, uint32_t *req_buf_len);
/* create_kiv_revocation_check_cert_req builds a revocation check request: 16
 * header bytes and the certificate.  Results as create_kiv_verify_cert_req. */
OSTREL_API uint32_t create_kiv_revocation_check_cert_req(const void *cert, const char *format_name,
                                                         uint32_t cert_len, uint8_t **req_buf,
                                                         uint32_t *req_buf_len);
/* create_kiv_get_all_cert_info_req builds the 8-byte get-all request
 * 00 00 00 01 00 00 00 08.  Returns 0 or CERT_ERR_NO_MEMORY. */
OSTREL_API uint32_t create_kiv_get_all_cert_info_req(uint8_t **req_buf, uint32_t *req_buf_len);
/* create_kiv_verify_cert_req_remote builds the remote verify request: the two
 * 64-byte names of |remote_names| (each copied up to its first NUL and
 * zero-filled), then a verify request whose flag word is
 * verify_flags | remote_flags.  Note the two inputs after the
 * out-parameters.  Results as create_kiv_verify_cert_req. */
OSTREL_API uint32_t create_kiv_verify_cert_req_remote(const void *cert, const char *format_name,
                                                      uint32_t cert_len, uint32_t verify_flags, uint8_t **req_buf,
                                                      uint32_t *req_buf_len, uint32_t remote_flags,
                                                      const kiv_remote_names *remote_names);

/* ---- Synchronous verification, revocation and LDAP group queries ------- */

/* kiv_verify_cert has the service verify a certificate and waits for the
 * answer.  Returns the builder's code, a CERT_ERR_ERRNO code, -1 for a reply
 * without (or with a too short) payload, or the service's verify_status
 * unchanged, which is then also in |result|.  On every failure |result| is
 * untouched. */
OSTREL_API uint32_t kiv_verify_cert(endpoint ep, const void *cert, const char *format_name, uint32_t cert_len,
                                    uint32_t verify_flags, kiv_verify_result *result);
/* kiv_verify_cert_remote is kiv_verify_cert with the remote verify request,
 * sent under CERT_OPC_APP_REQ_REMOTE. */
OSTREL_API uint32_t kiv_verify_cert_remote(endpoint ep, const void *cert, const char *format_name,
                                           uint32_t cert_len, uint32_t verify_flags, uint32_t remote_flags,
                                           const kiv_remote_names *remote_names, kiv_verify_result *result);
/* kiv_revocation_check_cert has the service check a certificate's
 * revocation status.  Returns as kiv_verify_cert, with revoke_status as the
 * service's answer. */
OSTREL_API uint32_t kiv_revocation_check_cert(endpoint ep, const void *cert, const char *format_name,
                                              uint32_t cert_len, kiv_revocation_result *result);
/* kiv_get_verify_cert_from_reply reads a verification reply into |result| and
 * returns its verify_status; -1 when the message has no payload or one
 * shorter than 1040 bytes (|result| untouched).  The message stays the
 * caller's. */
OSTREL_API uint32_t kiv_get_verify_cert_from_reply(const msg_handle *reply, kiv_verify_result *result);
/* kiv_get_revocation_check_cert_from_reply reads a revocation check reply into
 * |result| and returns its revoke_status; -1 when the message has no payload
 * or one shorter than 20 bytes (|result| untouched). */
OSTREL_API uint32_t kiv_get_revocation_check_cert_from_reply(const msg_handle *reply,
                                                             kiv_revocation_result *result);
/* is_ldap_server_group_in_use asks the service whether an LDAP server group
 * is in use.  Returns the service's answer word (0: not in use, nonzero: in
 * use); 0 for a null |group_name| (nothing is sent); a CERT_ERR_ERRNO code
 * when the exchange fails; -1 for a reply with fewer than 4 payload bytes;
 * CERT_ERR_NO_MEMORY, with nothing sent, for a name of 2^32 - 1 characters
 * or more, which no payload length can count.
 * A failure is therefore never 0; a caller that must tell a failure from
 * "in use" compares with CERT_IS_ERRNO() and CERT_RESULT_NONE. */
OSTREL_API uint32_t is_ldap_server_group_in_use(endpoint ep, const char *group_name);

/* ---- Certificate information reply codec ------------------------------- */

/* pack_cert_info_to_reply encodes |n| records (0 to 16; |records| is read
 * only when n > 0) into a new certificate information reply.  Clears its
 * outputs first; on success |*reply| is a new buffer the caller frees and
 * |*reply_len| its length.  Returns 0, CERT_ERR_BAD_DATA or
 * CERT_ERR_NO_MEMORY.  Writes trace lines to standard output. */
OSTREL_API uint32_t pack_cert_info_to_reply(const kiv_cert_info *records, int32_t n, uint8_t **reply,
                                            uint32_t *reply_len);
/* unpack_cert_info_from_reply decodes a certificate information reply of
 * |payload_size| bytes.  Clears its outputs first; on success with entries
 * |*records| is a new array of |*n| records the caller frees.  Returns 0,
 * the reply's nonzero reply_status, CERT_ERR_BAD_DATA or CERT_ERR_NO_MEMORY;
 * after a failure nothing is left allocated.  Never reads outside the
 * payload.  Writes trace lines to standard output. */
OSTREL_API uint32_t unpack_cert_info_from_reply(const void *payload, uint32_t payload_size,
                                                kiv_cert_info **records, uint32_t *n);

/* ---- Certificate information retrieval --------------------------------- */

/* kiv_get_cert_info_from_reply decodes the records of a received response.
 * Clears its outputs first; returns -1 for a message without payload, else
 * the decoder's result.  The message stays the caller's. */
OSTREL_API uint32_t kiv_get_cert_info_from_reply(const msg_handle *msg, kiv_cert_info **records, uint32_t *n);
/* kiv_get_cert_info_from_notification is kiv_get_cert_info_from_reply for a
 * notification; it never returns nonzero with an array attached. */
OSTREL_API uint32_t kiv_get_cert_info_from_notification(const msg_handle *msg, kiv_cert_info **records,
                                                        uint32_t *n);
/* kiv_get_all_cert_info asks the service for every record and waits.  On
 * success |*records| is a new array of |*n| records the caller frees (null and
 * 0 when there are none).  When building the request or the exchange fails,
 * the outputs keep what the caller put there. */
OSTREL_API uint32_t kiv_get_all_cert_info(endpoint ep, kiv_cert_info **records, uint32_t *n);

/* ---- Certificate store ------------------------------------------------- */

/* Process-wide remote lookup flag: nonzero selects the stores' remote form. */
OSTREL_API extern int32_t remote_cert_lookup;
/* The store paths computed by the latest call of their path function. */
OSTREL_API extern char kiv_cert_store_path_persistent[CERT_STORE_PATH_SIZE];
OSTREL_API extern char kiv_cert_store_path_runtime[CERT_STORE_PATH_SIZE];

OSTREL_API void set_remote_cert_lookup(int32_t value);
OSTREL_API int32_t get_remote_cert_lookup(void);
/* get_cert_store_path_persistent rewrites and returns
 * kiv_cert_store_path_persistent for the current VDC. */
OSTREL_API char *get_cert_store_path_persistent(void);
/* get_cert_store_path_runtime rewrites and returns kiv_cert_store_path_runtime
 * for the current VDC; it always ends in "/". */
OSTREL_API char *get_cert_store_path_runtime(void);
/* kiv_get_cert_store_path computes the runtime path and returns a new heap
 * copy of it, also stored in |*path_out|; null on allocation failure.  The
 * caller frees the copy. */
OSTREL_API char *kiv_get_cert_store_path(char **path_out);

/* kiv_get_ca_name_from_cert_info returns the DER-encoded name of the CA at
 * position |index| of |record|'s CA list: position 0 from first_ca_name,
 * later positions from the subject of the first PEM certificate in the named
 * file of the runtime store.  Clears |*name_out| first; on success it is a
 * new buffer of |*name_len_out| bytes the caller frees.  Returns 0,
 * CERT_ERR_BAD_INDEX, CERT_ERR_BAD_DATA, CERT_ERR_NO_MEMORY,
 * CERT_ERR_CA_FILE_READ or 0x80DB0002 (no such file); on failure
 * |*name_len_out| is untouched.
 *
 * It never prompts, reads the process's standard input or terminal, or
 * waits on a file: an encrypted PEM block is refused without asking for a
 * pass phrase, and only a regular file is read (a FIFO, socket, device or
 * directory is refused at once), each with CERT_ERR_CA_FILE_READ.  A
 * symbolic link in the store is followed; the store's write access is the
 * platform's to guard. */
OSTREL_API uint32_t kiv_get_ca_name_from_cert_info(const kiv_cert_info *record, int32_t index, uint8_t **name_out,
                                                   uint32_t *name_len_out);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_H */
