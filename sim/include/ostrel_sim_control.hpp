// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's control service on the bus: the requests through which
// `ostrel fault` adds, lists and clears injected faults, the question
// with which the tool learns who serves a bus, and the point that
// `ostrel sync` waits for.
//
// A request goes to kControlAddress with one of the opcodes below.  Every
// answer opens with a status word: 0, or an errno (EACCES: only the bus's
// own user may change or list the faults; EINVAL: a fault that does not
// parse; ENOSPC: the fault table is full; ENAMETOOLONG: a store path that
// an identity cannot carry; ENOSYS: another opcode; for sync also EINVAL,
// a payload that is not one wait, EAGAIN, too many syncs waiting, and
// ETIMEDOUT, the store's changes not all read within the wait).  After a
// refusal, text says why.  After 0:
// - add-fault (payload: the fault in the --fault grammar): the fault as
//   read, as text;
// - list-faults: a FaultListHead, then exactly that many FaultEntry;
// - clear-faults: the number removed, as text;
// - identify: an Identity, then a StoreState, then the ClockState of the
//   service's clock.  Later versions may add bytes after them, which a
//   reader leaves alone; an identity without the clock is of a version
//   before it (real time).
// - sync (payload: the longest wait in milliseconds, one word from 1 to
//   kMaxSyncWaitMs): sent once every change made to the store before the
//   request has been read by the daemon and by every worker, and every
//   notification it caused has been handed to every subscriber's queue on
//   the bus; a StoreState, as the store stands then.
// - list-calls, reset-calls: the journal of calls (ostrel_sim_calls.hpp).
// - clock (payload: a ClockAsk): the ClockState after it (EINVAL: an
//   unknown operation; ERANGE: a time outside the years 1 to 9999).
//   Anyone may ask kClockShow; only the bus's own user changes the clock.
// Words are big-endian; texts are NUL-terminated within their fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include <ostrel/wire/cursor.h>
#include <ostrel/wire/service.h>

namespace ostrel::wire {

inline constexpr ServiceAddress kControlAddress = {{0xFE, 0xC0, 0, 0, 0, 0, 0, 0}};

inline constexpr uint32_t kControlAddFault = 1;
inline constexpr uint32_t kControlListFaults = 2;
inline constexpr uint32_t kControlClearFaults = 3;
inline constexpr uint32_t kControlIdentify = 4;
inline constexpr uint32_t kControlSync = 5;
inline constexpr uint32_t kControlListCalls = 6;
inline constexpr uint32_t kControlResetCalls = 7;
inline constexpr uint32_t kControlClock = 8;

// ---- list-faults -------------------------------------------------------------

struct FaultListHead {
    uint32_t count;  // the FaultEntry that follow
};
static_assert(WordLayout<FaultListHead> && sizeof(FaultListHead) == 4, "a fault list opens with its count");

inline constexpr size_t kFaultTextSize = 256;

// One fault in force.  The counts are 64-bit, high word first.
struct FaultEntry {
    uint32_t id;                 // its number, from 1, as `ostrel fault list` shows it
    uint32_t hit[2];             // the requests it took
    uint32_t matched[2];         // the requests that matched its opcode and type
    char fault[kFaultTextSize];  // the fault in the --fault grammar
};
inline constexpr size_t kFaultEntrySize = sizeof(FaultEntry);
static_assert(kFaultEntrySize == 276, "a fault entry is 276 bytes");
static_assert(offsetof(FaultEntry, id) == 0 && offsetof(FaultEntry, hit) == 4 && offsetof(FaultEntry, matched) == 12 &&
                  offsetof(FaultEntry, fault) == 20,
              "id, hit, matched, then the fault's text");

inline uint64_t join_u64(const uint32_t words[2]) { return uint64_t{words[0]} << 32 | words[1]; }
inline void split_u64(uint64_t v, uint32_t words[2]) {
    words[0] = static_cast<uint32_t>(v >> 32);
    words[1] = static_cast<uint32_t>(v);
}

inline void encode(WriteCursor &w, const FaultEntry &e) {
    w.put_u32(e.id);
    for (uint32_t word : e.hit) w.put_u32(word);
    for (uint32_t word : e.matched) w.put_u32(word);
    w.put_bytes(e.fault, sizeof e.fault);
}

// Reads one entry whose text ends within its field; false, leaving |r|
// untouched, otherwise.
[[nodiscard]] inline bool decode(ReadCursor &r, FaultEntry *e) {
    ReadCursor probe = r;
    FaultEntry got{};
    bool ok = probe.get_u32(&got.id);
    for (uint32_t &word : got.hit) ok = ok && probe.get_u32(&word);
    for (uint32_t &word : got.matched) ok = ok && probe.get_u32(&word);
    if (!ok || !probe.get_bytes(got.fault, sizeof got.fault) ||
        find_nul(got.fault, sizeof got.fault) == sizeof got.fault)
        return false;
    *e = got;
    r = probe;
    return true;
}

// Reads the head of a list-faults answer, after its status word, when
// exactly its count of entries follows (each then reads with decode);
// false, leaving |r| untouched, otherwise.
[[nodiscard]] inline bool decode_fault_list(ReadCursor &r, FaultListHead *head) {
    ReadCursor probe = r;
    if (!decode(probe, head) || probe.remaining() % kFaultEntrySize != 0 ||
        probe.remaining() / kFaultEntrySize != head->count)
        return false;
    r = probe;
    return true;
}

// ---- identify ----------------------------------------------------------------

// Flag bits of an identity.
inline constexpr uint32_t kIdentitySimulator = 1;  // the answers are the simulator's own, as in process
inline constexpr uint32_t kIdentityFaults = 2;     // faults are in force: an answer may be injected
inline constexpr uint32_t kIdentityStoreGone = 4;  // the store directory is gone: nothing is served until it returns

inline constexpr char kSimulatorName[] = "ostrel-simd";
inline constexpr size_t kIdentityNameSize = 32;
inline constexpr size_t kIdentityVersionSize = 32;
inline constexpr size_t kIdentityStoreSize = 4096;

// Who serves the bus.
struct Identity {
    uint32_t flags;
    char name[kIdentityNameSize];               // "ostrel-simd"
    char version[kIdentityVersionSize];         // "1.1.0"
    char store[kIdentityStoreSize];             // the store directory it serves, absolute
    char runtime_store[kIdentityStoreSize];     // the runtime store it keeps (its CA files), absolute
};
inline constexpr size_t kIdentitySize = sizeof(Identity);
static_assert(kIdentitySize == 8260, "an identity is 8260 bytes");
static_assert(offsetof(Identity, flags) == 0 && offsetof(Identity, name) == 4 && offsetof(Identity, version) == 36 &&
                  offsetof(Identity, store) == 68 && offsetof(Identity, runtime_store) == 4164,
              "flags, name, version, store, runtime store");

inline void encode(WriteCursor &w, const Identity &id) {
    w.put_u32(id.flags);
    w.put_bytes(id.name, sizeof id.name);
    w.put_bytes(id.version, sizeof id.version);
    w.put_bytes(id.store, sizeof id.store);
    w.put_bytes(id.runtime_store, sizeof id.runtime_store);
}

// Reads an identity whose texts each end within their fields; what follows
// it is left unread.  False, leaving |r| untouched, otherwise.
[[nodiscard]] inline bool decode(ReadCursor &r, Identity *id) {
    ReadCursor probe = r;
    Identity got{};
    if (!probe.get_u32(&got.flags) || !probe.get_bytes(got.name, sizeof got.name) ||
        !probe.get_bytes(got.version, sizeof got.version) || !probe.get_bytes(got.store, sizeof got.store) ||
        !probe.get_bytes(got.runtime_store, sizeof got.runtime_store) ||
        find_nul(got.name, sizeof got.name) == sizeof got.name ||
        find_nul(got.version, sizeof got.version) == sizeof got.version ||
        find_nul(got.store, sizeof got.store) == sizeof got.store ||
        find_nul(got.runtime_store, sizeof got.runtime_store) == sizeof got.runtime_store)
        return false;
    *id = got;
    r = probe;
    return true;
}

// ---- the store's state: sync, and after an identity ----------------------

inline constexpr uint32_t kMaxSyncWaitMs = 3600u * 1000;  // an hour

// Where the store stands.  The counts are 64-bit, high word first.
struct StoreState {
    uint32_t generation[2];     // changes of the store taken since the start (its first reading is 0)
    uint32_t notifications[2];  // notifications sent since the start
};
inline constexpr size_t kStoreStateSize = sizeof(StoreState);
static_assert(WordLayout<StoreState> && kStoreStateSize == 16, "a store state is 16 bytes");
static_assert(offsetof(StoreState, generation) == 0 && offsetof(StoreState, notifications) == 8,
              "generation, then notifications");

// ---- clock ---------------------------------------------------------------------

// What a clock request asks.
inline constexpr uint32_t kClockShow = 0;
inline constexpr uint32_t kClockSet = 1;      // to |value| (seconds since 1970), running on or frozen
inline constexpr uint32_t kClockAdvance = 2;  // by |value| seconds (signed)
inline constexpr uint32_t kClockReal = 3;     // back to real time

struct ClockAsk {
    uint32_t op;         // kClock*
    uint32_t frozen;     // for kClockSet: 1 to stand still at the time
    uint32_t value[2];   // a signed 64-bit value, high word first
};
static_assert(WordLayout<ClockAsk> && sizeof(ClockAsk) == 16, "a clock request is 4 words");

// How the clock stands.  Modes: 0 real, 1 an offset from real time, 2
// frozen (ostrel_sim_clock.hpp).
struct ClockState {
    uint32_t mode;
    uint32_t value[2];  // the offset in seconds, or the frozen time
    uint32_t now[2];    // the time it shows, seconds since 1970
};
static_assert(WordLayout<ClockState> && sizeof(ClockState) == 20, "a clock's state is 5 words");

inline int64_t signed_u64(const uint32_t words[2]) { return static_cast<int64_t>(join_u64(words)); }
inline void split_signed(int64_t v, uint32_t words[2]) { split_u64(static_cast<uint64_t>(v), words); }

}  // namespace ostrel::wire
