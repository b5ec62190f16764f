// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <ostrel_sim_calls.hpp>
#include <ostrel_sim_control.hpp>
#include <ostrel_version.h>

#include "bus_frame.h"

namespace ostrel::simd {

namespace {

// Every fault of a full table fits one answer.
static_assert(4 + sizeof(wire::FaultListHead) + kMaxFaults * wire::kFaultEntrySize <= mts_bus::kMaxPayload,
              "a fault list answer fits one frame");
static_assert(4 + wire::kIdentitySize + wire::kStoreStateSize + sizeof(wire::ClockState) <= mts_bus::kMaxPayload,
              "an identity fits one frame");
// The most one list-calls answer carries, after its status word.
constexpr size_t kCallListRoom = mts_bus::kMaxPayload - 4;
static_assert(kCallListRoom >= sizeof(wire::CallListHead) + sizeof(wire::CallWords) + 7 * (4 + wire::kCallTextMax) +
                                   4 + wire::kCallCertMax,
              "a list-calls answer holds at least one call");

wire::ClockState state_of(const sim::ServiceClock &clock) {
    const sim::ClockSetting s = clock.setting();
    wire::ClockState out{};
    out.mode = static_cast<uint32_t>(s.mode);
    wire::split_signed(s.value, out.value);
    wire::split_signed(clock.now(), out.now);
    return out;
}

// Copies |text| into the field |field| of |size| bytes; false when it and
// its NUL do not fit.
bool put_field(char *field, size_t size, const std::string &text) {
    if (text.size() >= size) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

std::string absolute(const std::string &path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

Control::Control(mts_bus::Hub &hub, FaultTable &faults, Syncs &syncs, Journal &journal, sim::ServiceClock &clock,
                 const std::string &store, const std::string &runtime_store, Log log,
                 const std::atomic<bool> *store_gone)
    : hub_(hub),
      faults_(faults),
      syncs_(syncs),
      journal_(journal),
      clock_(clock),
      store_(absolute(store)),
      runtime_store_(absolute(runtime_store)),
      log_(log),
      store_gone_(store_gone) {}

void Control::reply(uint32_t ref, const std::vector<uint8_t> &answer) {
    hub_.reply(ref, answer.data(), answer.size(), true);
}

void Control::reply_text(uint32_t ref, uint32_t status, const std::string &text) {
    reply(ref, text_answer(status, text));
}

// The status word 0, the identity and where the store stands; an empty
// answer when a store's path does not fit it.
std::vector<uint8_t> Control::identity() const {
    wire::Identity id{};
    id.flags = wire::kIdentitySimulator | (faults_.list().empty() ? 0 : wire::kIdentityFaults) |
               (store_gone_ != nullptr && store_gone_->load() ? wire::kIdentityStoreGone : 0);
    if (!put_field(id.name, sizeof id.name, wire::kSimulatorName) ||
        !put_field(id.version, sizeof id.version, OSTREL_VERSION_STRING) ||
        !put_field(id.store, sizeof id.store, store_) ||
        !put_field(id.runtime_store, sizeof id.runtime_store, runtime_store_))
        return {};
    std::vector<uint8_t> out(4 + wire::kIdentitySize + wire::kStoreStateSize + sizeof(wire::ClockState));
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    wire::encode(w, id);
    wire::encode(w, syncs_.state());
    wire::encode(w, state_of(clock_));
    return out;
}

std::vector<uint8_t> Control::fault_list() const {
    const std::vector<FaultTable::State> faults = faults_.list();
    std::vector<uint8_t> out(4 + sizeof(wire::FaultListHead) + faults.size() * wire::kFaultEntrySize);
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    wire::encode(w, wire::FaultListHead{static_cast<uint32_t>(faults.size())});
    for (const FaultTable::State &f : faults) {
        wire::FaultEntry e{};
        e.id = f.id;
        wire::split_u64(f.hit, e.hit);
        wire::split_u64(f.matched, e.matched);
        if (!put_field(e.fault, sizeof e.fault, fault_text(f.spec))) return {};  // the grammar keeps it far shorter
        wire::encode(w, e);
    }
    return w.ok() ? out : std::vector<uint8_t>{};
}

// A sync's payload is its longest wait; the answer comes from the Syncs.
void Control::sync(const mts_bus::LocalRequest &r) {
    wire::ReadCursor in(r.payload, r.payload != nullptr ? r.len : 0);
    uint32_t ms = 0;
    if (!in.get_u32(&ms) || in.remaining() != 0 || ms == 0 || ms > wire::kMaxSyncWaitMs)
        return reply_text(r.ref, EINVAL,
                          "a sync carries its longest wait, 1 to " + std::to_string(wire::kMaxSyncWaitMs) + " ms");
    if (!syncs_.ask(r.ref, std::chrono::milliseconds(ms)))
        return reply_text(r.ref, EAGAIN, std::to_string(Syncs::kMaxWaiting) + " syncs wait already");
}

void Control::reply_clock(uint32_t ref) {
    std::vector<uint8_t> out(4 + sizeof(wire::ClockState));
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    wire::encode(w, state_of(clock_));
    reply(ref, out);
}

// A change of the clock is logged and shown to the monitors (and so to
// captures) as a note beside the request.
void Control::clock_request(const mts_bus::LocalRequest &r) {
    wire::ClockAsk ask{};
    wire::ReadCursor in(r.payload, r.payload ? r.len : 0);
    if (!wire::decode(in, &ask) || in.remaining() != 0)
        return reply_text(r.ref, EINVAL, "a clock request is " + std::to_string(sizeof ask) + " bytes");
    if (ask.op == wire::kClockShow) return reply_clock(r.ref);
    if (r.uid != geteuid())
        return reply_text(r.ref, EACCES, "only the bus's own user (uid " + std::to_string(geteuid()) + ") may");
    const int64_t value = wire::signed_u64(ask.value);
    bool done = false;
    switch (ask.op) {
    case wire::kClockSet: done = clock_.set(sim::clock_at(value, ask.frozen != 0)); break;
    case wire::kClockAdvance: done = clock_.advance(value); break;
    case wire::kClockReal: done = clock_.set({}); break;
    default: return reply_text(r.ref, EINVAL, "no such clock operation " + std::to_string(ask.op));
    }
    if (!done) return reply_text(r.ref, ERANGE, "the clock would leave the years 1 to 9999");
    const std::string line = "clock " + std::string(ask.op == wire::kClockAdvance ? "advanced by " + sim::duration_text(value) + ", " : "") +
                             "now " + sim::setting_text(clock_.setting());
    log_(line);
    hub_.note(r.ref, line);
    reply_clock(r.ref);
}

void Control::list_calls(const mts_bus::LocalRequest &r) {
    wire::CallListAsk ask{};
    wire::ReadCursor in(r.payload, r.payload ? r.len : 0);
    if (!wire::decode(in, &ask) || in.remaining() != 0)
        return reply_text(r.ref, EINVAL, "a list-calls request is " + std::to_string(sizeof ask) + " bytes");
    const std::vector<uint8_t> list = journal_.list(wire::call_u64(ask.since), kCallListRoom);
    std::vector<uint8_t> out(4 + list.size());
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    w.put_bytes(list.data(), list.size());
    reply(r.ref, out);
}

// Anyone the bus serves may ask who serves it, what its clock shows, and
// wait for the store to be read (a sync reads no more than a request after
// a change would).  Only the bus's own user changes or reads the faults
// and the journal, or moves the clock: root may use the service, but not
// steer what other applications of this user see.
void Control::request(const mts_bus::LocalRequest &r) {
    if (r.opcode == wire::kControlIdentify) {
        const std::vector<uint8_t> out = identity();
        if (out.empty()) return reply_text(r.ref, ENAMETOOLONG, "the store's path is too long to tell");
        return reply(r.ref, out);
    }
    if (r.opcode == wire::kControlSync) return sync(r);
    if (r.opcode == wire::kControlClock) return clock_request(r);
    if (r.uid != geteuid())
        return reply_text(r.ref, EACCES, "only the bus's own user (uid " + std::to_string(geteuid()) + ") may");
    std::string why;
    switch (r.opcode) {
    case wire::kControlAddFault: {
        const std::string text(reinterpret_cast<const char *>(r.payload), r.payload ? r.len : 0);
        const std::optional<FaultSpec> f = parse_fault(text, &why);
        if (!f) return reply_text(r.ref, EINVAL, why);
        if (!faults_.add(*f, &why)) return reply_text(r.ref, ENOSPC, why);
        log_("fault added: " + fault_text(*f));
        return reply_text(r.ref, 0, fault_text(*f));
    }
    case wire::kControlListFaults: {
        const std::vector<uint8_t> out = fault_list();
        if (out.empty()) return reply_text(r.ref, EOVERFLOW, "a fault's text is too long to list");
        return reply(r.ref, out);
    }
    case wire::kControlClearFaults: {
        const size_t n = faults_.clear();
        log_("faults cleared: " + std::to_string(n));
        return reply_text(r.ref, 0, std::to_string(n));
    }
    case wire::kControlListCalls: return list_calls(r);
    case wire::kControlResetCalls: {
        const size_t n = journal_.reset();
        log_("calls reset: " + std::to_string(n));
        return reply_text(r.ref, 0, std::to_string(n));
    }
    default: return reply_text(r.ref, ENOSYS, "no such control request");
    }
}

}  // namespace ostrel::simd
