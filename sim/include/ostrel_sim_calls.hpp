// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_calls.hpp - the journal of calls that ostrel-simd keeps, as
// its control service hands it out (`ostrel calls`): the last calls made
// to the certificate service's address, each with what was asked, what
// was answered, how long it took and the fault that struck it.
//
// list-calls (kControlListCalls) takes a CallListAsk and answers, after
// the status word 0, a CallListHead and then exactly that many entries,
// oldest first: the calls numbered |since| on, as many as one answer
// holds.  A reader asks again from |next| until |next| reaches |end|.
// reset-calls (kControlResetCalls) empties the journal and answers the
// number of calls it dropped, as text; numbering goes on.
//
// An entry is the CallWords, then seven texts (comm, subject, the two
// remote names, the LDAP group, the fault, the detail), each a word with
// its length (at most kCallTextMax) and that many bytes, no NUL, then a
// revocation check's certificate as it was sent (at most kCallCertMax
// bytes, a word with its length first; none for other calls): the daemon
// parses no certificate for its journal, its reader names the subject.
// Words are big-endian; 64-bit values are two words, high word first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <ostrel/wire/cursor.h>

namespace ostrel::wire {

// How a call ended.
inline constexpr uint32_t kCallPending = 0;     // not answered yet
inline constexpr uint32_t kCallAnswered = 1;    // a reply with payload
inline constexpr uint32_t kCallNoPayload = 2;   // a reply without payload
inline constexpr uint32_t kCallFailed = 3;      // the client's wait failed with errno |status|
inline constexpr uint32_t kCallDropped = 4;     // never answered (a fault dropped it)

inline constexpr size_t kCallTextMax = 1024;
inline constexpr size_t kCallCertMax = 16384;

struct CallListAsk {
    uint32_t since[2];  // the first sequence number wanted
};
static_assert(WordLayout<CallListAsk> && sizeof(CallListAsk) == 8, "a list-calls request is one 64-bit number");

struct CallListHead {
    uint32_t count;    // the entries that follow
    uint32_t next[2];  // the number to ask from next
    uint32_t end[2];   // one past the newest call kept
    uint32_t oldest[2];  // the oldest call kept (== end when none is)
};
static_assert(WordLayout<CallListHead> && sizeof(CallListHead) == 28, "a call list opens with 7 words");

// The fixed words of an entry.
struct CallWords {
    uint32_t seq[2];      // its number, from 1, in the order the calls came
    uint32_t time_us[2];  // when it came, microseconds since 1970 (UTC)
    uint32_t latency_us;  // from its coming to its answer (0 while pending)
    uint32_t pid;         // the client's process
    uint32_t opcode;
    uint32_t req_type;    // under 8438 the request's type, else 0
    uint32_t format;      // the certificate's format code, 0 without one
    uint32_t flags;       // a verification's flag words ORed (remote flags included)
    uint32_t outcome;     // kCall*
    uint32_t status;      // the reply's request status; the errno of a failed wait
    uint32_t verdict;     // verify_status, revoke_status, or the LDAP answer word
    uint32_t records;     // the records of a get-all reply
};
static_assert(WordLayout<CallWords> && sizeof(CallWords) == 56, "an entry opens with 14 words");

// One call as the tool reads it.
struct Call {
    CallWords w{};
    std::string comm, subject, remote_1, remote_2, group, fault, detail;
    std::string cert;  // a revocation check's certificate, in |w.format|
};

inline uint64_t call_u64(const uint32_t words[2]) { return uint64_t{words[0]} << 32 | words[1]; }
inline void put_call_u64(uint64_t v, uint32_t words[2]) {
    words[0] = static_cast<uint32_t>(v >> 32);
    words[1] = static_cast<uint32_t>(v);
}

// The bytes |c| takes encoded.
inline size_t encoded_size(const Call &c) {
    size_t n = sizeof(CallWords);
    for (const std::string *t : {&c.comm, &c.subject, &c.remote_1, &c.remote_2, &c.group, &c.fault, &c.detail})
        n += 4 + std::min(t->size(), kCallTextMax);
    return n + 4 + (c.cert.size() <= kCallCertMax ? c.cert.size() : 0);
}

// Texts longer than kCallTextMax are cut to it; a certificate longer
// than kCallCertMax is left out.
inline void encode(WriteCursor &w, const Call &c) {
    w.put_words(c.w);
    for (const std::string *t : {&c.comm, &c.subject, &c.remote_1, &c.remote_2, &c.group, &c.fault, &c.detail}) {
        const size_t n = std::min(t->size(), kCallTextMax);
        w.put_u32(static_cast<uint32_t>(n));
        w.put_bytes(t->data(), n);
    }
    const size_t cert = c.cert.size() <= kCallCertMax ? c.cert.size() : 0;
    w.put_u32(static_cast<uint32_t>(cert));
    w.put_bytes(c.cert.data(), cert);
}

// Reads one entry; false, leaving |r| untouched, when it is cut short or a
// text or the certificate is longer than its bound.
[[nodiscard]] inline bool decode(ReadCursor &r, Call *c) {
    ReadCursor probe = r;
    Call got;
    if (!probe.get_words(&got.w)) return false;
    for (std::string *t : {&got.comm, &got.subject, &got.remote_1, &got.remote_2, &got.group, &got.fault,
                           &got.detail}) {
        uint32_t n = 0;
        if (!probe.get_u32(&n) || n > kCallTextMax || n > probe.remaining()) return false;
        t->assign(reinterpret_cast<const char *>(probe.position()), n);
        if (!probe.skip(n)) return false;
    }
    uint32_t n = 0;
    if (!probe.get_u32(&n) || n > kCallCertMax || n > probe.remaining()) return false;
    got.cert.assign(reinterpret_cast<const char *>(probe.position()), n);
    if (!probe.skip(n)) return false;
    *c = std::move(got);
    r = probe;
    return true;
}

}  // namespace ostrel::wire
