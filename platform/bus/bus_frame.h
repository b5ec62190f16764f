// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The messaging bus: the frame that travels on each connection, and the
// socket chores that both ends share.
//
// Transport: a Unix domain socket of type SOCK_SEQPACKET, so the kernel
// keeps each frame's boundaries.  Every frame is a 32-byte header of
// big-endian 32-bit words (and 8 address bytes) followed by its payload:
//
//   offset  size  field
//    0      4     kind          (Kind below)
//    4      4     flags         kFlagResponse | kFlagPayload, no other bit
//    8      4     opcode
//   12      4     token         request/response token, hub request id or
//                               control sequence (see Kind)
//   16      8     addr          destination or service address
//   24      4     payload_len   exactly the bytes after the header
//   28      4     value         option value, acknowledgement result, errno
//   32      ...   payload       at most kMaxPayload bytes
//
// A payload is present only with kFlagPayload; a frame without it carries
// none (payload_len 0).  A frame that breaks any of these rules is
// malformed, and whoever receives one closes that connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <mts_standin.h>

namespace mts_bus {

enum class Kind : uint32_t {
    attach = 1,       // service -> hub: serve addr; token = control sequence
    detach = 2,       // service -> hub: stop serving addr; token = control sequence
    option = 3,       // client -> hub: option |value| for opcode; token = control sequence
    send = 4,         // client -> hub: a request to addr; token = the client's, nonzero
    request = 5,      // hub -> service: a request; token = the hub's request id
    reply = 6,        // service -> hub: the response to hub request id |token|
    notify = 7,       // service -> hub: to every endpoint registered for opcode;
                      //   token = control sequence, 0 for no acknowledgement
    deliver = 8,      // hub -> client: a response (kFlagResponse) or a notification;
                      //   value = the notifications the hub dropped for this client
                      //   so far (kept up to UINT32_MAX)
    ack = 9,          // hub -> peer: control sequence |token| done, result |value|
                      //   (0 or an errno; for notify the endpoints reached).  The
                      //   hub greets each accepted peer with token 0, value 0, and
                      //   one that it refuses with the errno that says why
                      //   (EUSERS: its connection limit; EACCES: not our user)
                      //   before it closes the connection.
    unreachable = 10, // hub -> client: request |token| cannot be delivered, errno |value|
    monitor = 11,     // peer -> hub: copy every routed frame to me; token = control sequence
    copy = 12,        // hub -> monitor: a copy (CopyHead, then the frame or a note);
                      //   value = copies dropped for this monitor so far
};
inline constexpr uint32_t kKindLast = 12;

inline constexpr uint32_t kFlagResponse = 1;
inline constexpr uint32_t kFlagPayload = 2;

inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kAddrSize = 8;
// The stand-in's bound on a message (MTS_STANDIN_MAX_PAYLOAD): every
// message is one frame, so a frame carries as much.  A socket's send buffer
// must hold a whole frame: a frame of up to kPlainFrame bytes fits the
// kernel's default one, and send_frame makes room for a longer one
// (fit_send_buffer).
inline constexpr size_t kMaxPayload = MTS_STANDIN_MAX_PAYLOAD;
inline constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;
inline constexpr size_t kPlainFrame = kHeaderSize + 65536;
// What a monitor's copy holds of a frame at most: copies are for watching,
// and a longer payload is cut (kCopyCut) to keep every monitor's queue
// moving.
inline constexpr size_t kMaxCopyFrame = 65536;

struct Header {
    Kind kind = Kind::ack;
    uint32_t flags = 0;
    uint32_t opcode = 0;
    uint32_t token = 0;
    uint8_t addr[kAddrSize] = {};
    uint32_t payload_len = 0;
    uint32_t value = 0;
};

// A header of |kind| with its opcode, token and value; no flags, no address.
inline Header header(Kind kind, uint32_t opcode, uint32_t token, uint32_t value = 0) {
    Header h;
    h.kind = kind;
    h.opcode = opcode;
    h.token = token;
    h.value = value;
    return h;
}

// A frame read in place: |payload| points into the bytes it was read from.
struct Frame {
    Header h;
    const uint8_t *payload = nullptr;
};

// A copy's payload: this head, then what crossed.  Copies are for
// watching only; a monitor that reads too slowly loses copies (counted in
// the copy frame's value), never delays the frames themselves.
//
//   offset  size  field
//    0      8     time          nanoseconds since the epoch, when routed
//    8      4     what          kCopyFrame: the frame as it crossed (header,
//                               then payload); kCopyNote: a line of text
//   12      4     flags         kCopyCut: the frame's payload is cut short (its
//                               header's payload_len then counts what is copied)
//   16      4     from_conn     the sender's connection, 0: the hub's process
//   20      4     from_pid
//   24      4     to_conn       the receiver's connection, 0: the hub's process
//   28      4     to_pid
//   32      16    from_comm     the sender's command name (/proc/PID/comm), NUL-padded
//   48      16    to_comm
//   64      ...
inline constexpr uint32_t kCopyFrame = 1;
inline constexpr uint32_t kCopyNote = 2;
inline constexpr uint32_t kCopyCut = 1;
inline constexpr size_t kCommSize = 16;
inline constexpr size_t kCopyHeadSize = 64;

struct CopyHead {
    uint64_t time_ns = 0;
    uint32_t what = kCopyFrame;
    uint32_t flags = 0;
    uint32_t from_conn = 0, from_pid = 0, to_conn = 0, to_pid = 0;
    char from_comm[kCommSize] = {};
    char to_comm[kCommSize] = {};
};

// A copy's payload read in place: for kCopyFrame, |frame| holds the copied
// frame;
// for kCopyNote, |note| and |note_len| the text.  False when malformed.
struct Copy {
    CopyHead head;
    Frame frame;
    const char *note = nullptr;
    size_t note_len = 0;
};
[[nodiscard]] bool parse_copy(const uint8_t *data, size_t len, Copy *out);
void write_copy_head(const CopyHead &h, uint8_t out[kCopyHeadSize]);

// Reads and checks one frame of |len| bytes.  False for a malformed frame.
[[nodiscard]] bool parse_frame(const uint8_t *data, size_t len, Frame *out);
// Writes |h| as the 32 header bytes.
void write_header(const Header &h, uint8_t out[kHeaderSize]);

// Before a frame of |bytes| is sent on |fd|: for one past kPlainFrame,
// asks the kernel for a send buffer that holds a frame of kMaxFrame bytes
// (a datagram must fit its sender's buffer).  Sockets that only ever send
// plain frames keep the kernel's default buffer, and so the flow control
// that their peers see.  The kernel caps the buffer at net.core.wmem_max;
// a frame that still does not fit fails to send with EMSGSIZE.
void fit_send_buffer(int fd, size_t bytes);

// Sends one frame (header and payload in one datagram), never raising
// SIGPIPE.  |flags| are send(2) flags (MSG_DONTWAIT).  0, or -1 with errno.
int send_frame(int fd, const Header &h, const void *payload, int flags);
// Receives one datagram into |buf| of |cap| bytes and returns its real
// length, which exceeds |cap| for an oversized one; 0 at end of stream;
// -1 with errno.
ssize_t recv_datagram(int fd, uint8_t *buf, size_t cap, int flags);

// How long a peer waits for the hub to take its connection and greet it.
inline constexpr int kConnectWaitMs = 2000;

// Whether the peer of |fd| runs as our own user or as root (the hub's rule
// for its peers); its credentials go to |uid| and |pid| when non-null.
bool peer_allowed(int fd, uid_t *uid = nullptr, pid_t *pid = nullptr);
// Whether the hub at the other end of |fd| is one a client uses: of its
// own user or root, or, for a root client, of any user.
bool hub_trusted(int fd);
// A connected SOCK_SEQPACKET socket to |path|, or -1 with errno.  A hub
// whose listen backlog is full makes connect() wait: at most |wait_ms|
// (0: do not wait), then ETIMEDOUT.  A path too long for a socket address
// gives ENAMETOOLONG, an empty one ENOENT.
int connect_bus(const char *path, int wait_ms = kConnectWaitMs);
// connect_bus() for a client, once the directories on the way passed the
// walk of bus_dirs.h: ELOOP for a link among them, ENOTDIR for one that is
// not a directory, EPERM for one of a user the client does not trust.
int connect_client(const char *path, int wait_ms = kConnectWaitMs);

// The bus socket when the environment names none:
// $XDG_RUNTIME_DIR/ostrel/bus, or /tmp/ostrel-<uid>/bus without it.
std::string default_bus_path();
// The bus socket that MTS_STANDIN_BUS names ("default": default_bus_path()),
// "" when it is unset or empty.
std::string named_bus_path();

// The longest socket path a Unix socket address holds (sun_path less its NUL).
inline constexpr size_t kMaxSocketPath = 107;

}  // namespace mts_bus
