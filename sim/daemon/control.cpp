// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "control.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <ostrel_sim_control.hpp>
#include <ostrel_version.h>

#include "bus_frame.h"

namespace ostrel::simd {

namespace {

// Every fault of a full table fits one answer.
static_assert(4 + sizeof(wire::FaultListHead) + kMaxFaults * wire::kFaultEntrySize <= mts_bus::kMaxPayload,
              "a fault list answer fits one frame");
static_assert(4 + wire::kIdentitySize + wire::kStoreStateSize <= mts_bus::kMaxPayload, "an identity fits one frame");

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

Control::Control(mts_bus::Hub &hub, FaultTable &faults, Syncs &syncs, const std::string &store,
                 const std::string &runtime_store, Log log, const std::atomic<bool> *store_gone)
    : hub_(hub),
      faults_(faults),
      syncs_(syncs),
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
    std::vector<uint8_t> out(4 + wire::kIdentitySize + wire::kStoreStateSize);
    wire::WriteCursor w(out.data(), out.size());
    w.put_u32(0);
    wire::encode(w, id);
    wire::encode(w, syncs_.state());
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

// Anyone the bus serves may ask who serves it and wait for the store to
// be read (a sync reads no more than a request after a change would).
// Only the bus's own user
// changes or reads the faults: root may use the service, but not steer
// what other applications of this user see.
void Control::request(const mts_bus::LocalRequest &r) {
    if (r.opcode == wire::kControlIdentify) {
        const std::vector<uint8_t> out = identity();
        if (out.empty()) return reply_text(r.ref, ENAMETOOLONG, "the store's path is too long to tell");
        return reply(r.ref, out);
    }
    if (r.opcode == wire::kControlSync) return sync(r);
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
    default: return reply_text(r.ref, ENOSYS, "no such control request");
    }
}

}  // namespace ostrel::simd
