// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "journal.h"

#include <algorithm>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/certinfo.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>
#include <ostrel/wire/text.h>
#include <ostrel_sim_protocol.hpp>

namespace ostrel::simd {

namespace {

std::string field(const char *f, size_t size) { return std::string(f, wire::field_text_len(f, size)); }

// A verification's head: its format and flags.
void read_verify_head(wire::ReadCursor r, wire::Call *c) {
    wire::VerifyRequest req{};
    if (!wire::decode(r, &req)) return;
    c->w.format = req.head.cert_format;
    c->w.flags = req.head.verify_flags;
}

// What the request of |r| asks, as far as it reads, a revocation check's
// certificate included.
void summarise_request(const mts_bus::LocalRequest &r, wire::Call *c) {
    const wire::ReadCursor all(r.payload, r.payload != nullptr ? r.len : 0);
    if (r.opcode == CERT_OPC_APP_REQ) {
        uint32_t type = 0;
        // Read through a copy, so |all| still starts at the type word for the decoders below.
        if (!wire::ReadCursor(all).get_u32(&type)) return;
        // Kept even if the rest does not decode: summarise_answer() picks the reply's layout by
        // it.
        c->w.req_type = type;
        if (type == CERT_REQ_VERIFY) return read_verify_head(all, c);
        wire::ReadCursor rr = all;
        wire::RevocationRequest req{};
        if (type != CERT_REQ_REVOCATION_CHECK || !wire::decode(rr, &req)) return;
        c->w.format = req.head.cert_format;
        // A longer certificate is left out whole, not cut, so one that is kept is complete.
        if (req.cert_len <= Journal::kMaxCertKept) c->cert.assign(reinterpret_cast<const char *>(req.cert), req.cert_len);
    } else if (r.opcode == CERT_OPC_APP_REQ_REMOTE) {
        wire::ReadCursor rr = all;
        kiv_remote_names names;
        if (!wire::decode(rr, &names)) return;
        c->remote_1 = field(names.remote_name_1, sizeof names.remote_name_1);
        c->remote_2 = field(names.remote_name_2, sizeof names.remote_name_2);
        // Decoding the names has moved rr on to the verification that follows them.
        read_verify_head(rr, c);
    } else if (r.opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        wire::ReadCursor rr = all;
        wire::LdapQuery q{};
        if (wire::decode(rr, &q)) c->group.assign(q.name, std::min(q.name_len, wire::kCallTextMax));  // as listed
    }
}

// The subject that a verification's detail names: after "; subject: ", up
// to a remote note.
std::string subject_in(const std::string &detail) {
    const size_t at = detail.find(sim::kDetailSubject);
    if (at == std::string::npos) return {};
    const size_t from = at + std::strlen(sim::kDetailSubject);
    const size_t to = detail.find(sim::kDetailRemote, from);
    return detail.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// What the answer of |len| bytes says, by the kind of its request.
void summarise_answer(const uint8_t *p, size_t len, wire::Call *c) {
    // An answer that cannot be decoded leaves the call's status and verdict as they were;
    // answered() still closes the call as answered.
    wire::ReadCursor r(p, len);
    // A remote verification has no type word in its request, so its opcode alone decides.
    const bool verification =
        c->w.opcode == CERT_OPC_APP_REQ_REMOTE || (c->w.opcode == CERT_OPC_APP_REQ && c->w.req_type == CERT_REQ_VERIFY);
    if (c->w.opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        wire::LdapReply a{};
        if (wire::decode(r, &a)) c->w.verdict = a.answer;
        return;
    }
    if (verification) {
        wire::VerifyReply v{};
        if (!wire::decode(r, &v)) return;
        c->w.status = v.head.request_status;
        c->w.verdict = v.result.verify_status;
        c->detail = field(reinterpret_cast<const char *>(v.result.verify_detail), sizeof v.result.verify_detail);
        c->subject = subject_in(c->detail);
        return;
    }
    if (c->w.req_type == CERT_REQ_GET_ALL_CERT_INFO) {
        wire::CertInfoReplyHead h{};
        if (!wire::decode(r, &h)) return;
        c->w.status = h.reply_status;
        c->w.records = h.no_entries;
        return;
    }
    wire::RevocationReply v{};
    if (c->w.req_type == CERT_REQ_REVOCATION_CHECK && wire::decode(r, &v)) {
        c->w.status = v.head.request_status;
        c->w.verdict = v.result.revoke_status;
        return;
    }
    wire::ReplyHead h{};  // any other reply opens with its status after its type
    if (wire::decode(r, &h)) c->w.status = h.request_status;
}

}  // namespace

Journal::Journal(size_t max_calls, size_t max_bytes) : max_calls_(std::min(max_calls, kMaxCalls)), max_bytes_(max_bytes) {}

size_t Journal::cost_of(const Entry &e) {
    const wire::Call &c = e.call;
    size_t n = sizeof(Entry);
    // Capacity is counted, not length, as that is what is allocated. Up to 15 characters live
    // inside the string object and are already in sizeof(Entry); a capacity of 30 adds 31, the
    // terminating null included.
    for (const std::string *t :
         {&c.comm, &c.subject, &c.remote_1, &c.remote_2, &c.group, &c.fault, &c.detail, &c.cert})
        if (t->capacity() > 15) n += t->capacity() + 1;  // beyond the string's own room
    return n + 64;  // the entry's place in the index while it is open, and the allocator's due
}

// Needed after a change to an entry's strings, or bytes_ would no longer match the memory held.
// The caller holds mu_.
void Journal::recount(Entry &e) {
    bytes_ -= e.cost;
    e.cost = cost_of(e);
    bytes_ += e.cost;
}

// Lets the oldest calls go until the bounds hold.  Caller holds mu_.
void Journal::evict() {
    // A single entry that costs more than max_bytes_ goes too, so the ring can end up empty, and a
    // reference to an entry may dangle afterwards.
    while (!ring_.empty() && (ring_.size() > max_calls_ || bytes_ > max_bytes_)) {
        Entry &e = ring_.front();
        if (e.call.w.outcome == wire::kCallPending) open_.erase(e.ref);
        bytes_ -= e.cost;
        ring_.pop_front();
        ++first_;
    }
}

void Journal::came(const mts_bus::LocalRequest &r) {
    if (max_calls_ == 0) return;
    Entry e;
    // The steady clock times the latency, which a change of the system clock must not disturb; the
    // system clock below gives the time of day that is listed.
    e.came = std::chrono::steady_clock::now();
    e.ref = r.ref;
    wire::Call &c = e.call;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    wire::put_call_u64(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                       c.w.time_us);
    c.w.pid = static_cast<uint32_t>(r.pid);
    c.w.opcode = r.opcode;
    // strnlen stops at the array's end when the name fills it without a null.
    c.comm.assign(r.comm, strnlen(r.comm, sizeof r.comm));
    summarise_request(r, &c);
    e.cost = cost_of(e);
    std::lock_guard<std::mutex> lock(mu_);
    // Taken under the lock and before the push, so that the number fits the slot: with first_ at 1
    // and three calls kept, the new one is 4.
    const uint64_t seq = first_ + ring_.size();
    wire::put_call_u64(seq, c.w.seq);
    bytes_ += e.cost;
    ring_.push_back(std::move(e));
    open_[r.ref] = seq;  // a ref the hub gave again replaces the call that never ended
    evict();
}

// Takes the ref out of open_, so a second ending for the same request finds nothing. The result is
// also null for a call already evicted or reset. The caller holds mu_, and the pointer is good
// only until the ring next changes.
Journal::Entry *Journal::open_entry(uint32_t ref) {
    const auto it = open_.find(ref);
    if (it == open_.end()) return nullptr;
    const uint64_t seq = it->second;
    open_.erase(it);
    // seq < first_ is tested first because the subtraction is unsigned and would wrap. With first_
    // at 101, call 103 is ring_[2].
    if (seq < first_ || seq - first_ >= ring_.size()) return nullptr;
    Entry &e = ring_[seq - first_];
    return e.call.w.outcome == wire::kCallPending && e.ref == ref ? &e : nullptr;
}

void Journal::close(Entry &e, uint32_t outcome) {
    e.call.w.outcome = outcome;
    const auto took = std::chrono::steady_clock::now() - e.came;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // Less than a microsecond is noted as 1; a time beyond 32 bits, about 71 minutes, is noted as
    // 4294967295.
    e.call.w.latency_us = static_cast<uint32_t>(std::clamp<int64_t>(us, 1, UINT32_MAX));
    // The answer may have added texts, so the cost is taken again. evict() comes last because it
    // may remove |e| itself.
    recount(e);
    evict();
}

void Journal::struck(uint32_t ref, const std::string &fault) {
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up without erasing: the call is still pending, and its ending needs the ref.
    const auto it = open_.find(ref);
    if (it == open_.end() || it->second < first_ || it->second - first_ >= ring_.size()) return;
    Entry &e = ring_[it->second - first_];
    e.call.fault = fault.substr(0, wire::kCallTextMax);
    recount(e);
    evict();
}

void Journal::answered(uint32_t ref, const void *payload, size_t len, bool has_payload) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry *e = open_entry(ref);
    if (e == nullptr) return;
    // Must come before close(), which counts the texts this adds.
    if (has_payload) summarise_answer(static_cast<const uint8_t *>(payload), len, &e->call);
    close(*e, has_payload ? wire::kCallAnswered : wire::kCallNoPayload);
}

void Journal::failed(uint32_t ref, int err) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry *e = open_entry(ref);
    if (e == nullptr) return;
    e->call.w.status = static_cast<uint32_t>(err);
    close(*e, wire::kCallFailed);
}

void Journal::dropped(uint32_t ref) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Entry *e = open_entry(ref)) close(*e, wire::kCallDropped);
}

std::vector<uint8_t> Journal::list(uint64_t since, size_t room) const {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t end = first_ + ring_.size();
    uint64_t seq = std::max(since, first_);
    size_t used = sizeof(wire::CallListHead);
    std::vector<const wire::Call *> calls;
    for (; seq < end; ++seq) {
        const wire::Call &c = ring_[seq - first_].call;
        const size_t n = wire::encoded_size(c);
        // Stops at the first call that does not fit rather than trying later ones, so a reader
        // that goes on from |next| leaves no gap.
        if (used + n > room) break;
        used += n;
        calls.push_back(&c);
    }
    wire::CallListHead head{};
    head.count = static_cast<uint32_t>(calls.size());
    // With calls 5 to 14 kept, |since| 8 and room for three, the answer holds 8, 9 and 10; next is
    // 11, end is 15 and oldest is 5.
    wire::put_call_u64(std::max(seq, since), head.next);
    wire::put_call_u64(end, head.end);
    wire::put_call_u64(first_, head.oldest);
    std::vector<uint8_t> out(used);
    wire::WriteCursor w(out.data(), out.size());
    wire::encode(w, head);
    for (const wire::Call *c : calls) wire::encode(w, *c);
    // A write that did not fit gives an empty answer, not a partial one.
    return w.ok() ? out : std::vector<uint8_t>{};
}

size_t Journal::reset() {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = ring_.size();
    // Numbers go on across a reset: after calls 1 to 12, the next is 13. Clearing open_ as well
    // means that a later ending of a call still pending finds nothing and is ignored.
    first_ += n;
    ring_.clear();
    open_.clear();
    bytes_ = 0;
    return n;
}

// Calls still pending count too.
size_t Journal::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ring_.size();
}

size_t Journal::bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
}

}  // namespace ostrel::simd
