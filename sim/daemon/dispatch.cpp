// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's answers to the bus: the normal path, the injected faults,
// the control service.
#include "dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>

namespace ostrel::simd {

namespace {

// Requests a delay fault holds at once, and their payloads' bytes.
constexpr size_t kMaxDelayed = 1024;
constexpr size_t kMaxDelayedBytes = 16u << 20;

// The request's type, its first word; 0 when it has none.
uint32_t req_type(const mts_bus::LocalRequest &r) {
    uint32_t type = 0;
    if (r.payload == nullptr || !wire::ReadCursor(r.payload, r.len).get_u32(&type)) return 0;
    return type;
}

template <typename Reply>
std::vector<uint8_t> encoded(const Reply &reply, size_t size) {
    std::vector<uint8_t> out(size);
    wire::WriteCursor w(out.data(), out.size());
    wire::encode(w, reply);
    return out;
}

// A reply that carries |status| where the library's reader of its kind
// looks: verify_status, revoke_status, reply_status, the LDAP answer word.
std::vector<uint8_t> status_reply(const mts_bus::LocalRequest &r, uint32_t status) {
    const uint32_t type = req_type(r);
    if (r.opcode == CERT_OPC_LDAP_GROUP_IN_USE) return encoded(wire::LdapReply{status}, sizeof(wire::LdapReply));
    if (r.opcode == CERT_OPC_APP_REQ_REMOTE || type == CERT_REQ_VERIFY) {
        wire::VerifyReply v{};
        v.head = {CERT_REQ_VERIFY, 0, wire::kVerifyReplySize};
        v.result.verify_status = status;
        std::snprintf(reinterpret_cast<char *>(v.result.verify_detail), sizeof v.result.verify_detail,
                      "injected fault: status 0x%08X", status);
        return encoded(v, wire::kVerifyReplySize);
    }
    if (type == CERT_REQ_REVOCATION_CHECK) {
        wire::RevocationReply v{};
        v.head = {type, 0, wire::kRevocationReplySize};
        v.result.revoke_status = status;
        return encoded(v, wire::kRevocationReplySize);
    }
    wire::ErrorReply e{};  // records: reply_status
    e.head = {type, status, wire::kVerifyReplySize};
    e.verify_status = e.revoke_status = status;
    std::snprintf(e.text, sizeof e.text, "injected fault: status 0x%08X", status);
    return encoded(e, wire::kVerifyReplySize);
}

// The request a fault struck: its type word exists under 8438 only; an
// LDAP query starts with the group name, a remote verification with names.
std::string describe(const FaultSpec &f, const mts_bus::LocalRequest &r) {
    std::string what = "opcode " + std::to_string(r.opcode);
    if (r.opcode == CERT_OPC_APP_REQ) what += ", type " + std::to_string(req_type(r));
    if (r.opcode == CERT_OPC_LDAP_GROUP_IN_USE) what += ", an LDAP group query";
    if (r.opcode == CERT_OPC_APP_REQ_REMOTE) what += ", a remote verification";
    return "fault " + fault_text(f) + " on a request of pid " + std::to_string(r.pid) + " (" + what + ")";
}

}  // namespace

Dispatch::Dispatch(Answers &hub, Workers &workers, Log log)
    : hub_(hub), workers_(workers), log_(log), timer_([this] { run_delayed(); }) {}

Dispatch::~Dispatch() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    timer_.join();
}

void Dispatch::service_request(const mts_bus::LocalRequest &r) {
    hub_.journal().came(r);
    if (const std::optional<FaultSpec> f = faults_.take(r.opcode, r.payload, r.len)) return inject(*f, r);
    answer(r);
}

void Dispatch::answer(const mts_bus::LocalRequest &r) {
    sim::Service *service = service_;
    if (r.opcode == CERT_OPC_LDAP_GROUP_IN_USE && service != nullptr) {
        // A look-up in the snapshot there is now: no file is read here.
        if (const std::optional<sim::Reply> reply = service->ldap_now(r.payload, r.len))
            return hub_.reply(r.ref, *reply ? (*reply)->data() : nullptr, *reply ? (*reply)->size() : 0,
                              reply->has_value());
    }
    workers_.post(r);
}

void Dispatch::inject(const FaultSpec &f, const mts_bus::LocalRequest &r) {
    const std::string what = describe(f, r);
    log_(what);
    hub_.struck(r.ref, what, fault_text(f));
    switch (f.action) {
    case FaultAction::drop: return hub_.discard(r.ref);
    case FaultAction::nopayload: return hub_.reply(r.ref, nullptr, 0, false);
    case FaultAction::status: {
        const std::vector<uint8_t> out = status_reply(r, f.arg);
        return hub_.reply(r.ref, out.data(), out.size(), true);
    }
    case FaultAction::truncate:  // answered by a worker, then cut: the daemon's threads do no OpenSSL work
    case FaultAction::delay: {
        const uint32_t delay_ms = f.action == FaultAction::delay ? f.arg : 0;
        std::unique_lock<std::mutex> lock(mu_);
        if (delayed_.size() >= kMaxDelayed || delayed_bytes_ + r.len > kMaxDelayedBytes) {
            lock.unlock();  // what it holds is bounded: the rest go on at once
            log_("fault: " + std::to_string(delayed_.size()) + " requests held already; this one goes on undelayed");
            return answer(r);
        }
        const uint8_t *end = r.payload != nullptr ? r.payload + r.len : nullptr;
        Held h{r.ref, r.opcode, std::vector<uint8_t>(r.payload, end), r.payload != nullptr, r.pid, {}};
        if (f.action == FaultAction::truncate) h.keep = f.arg;
        delayed_bytes_ += h.payload.size();
        delayed_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(h));
        cv_.notify_all();
        return;
    }
    }
}

// Hands each delayed request on when its time comes.
void Dispatch::run_delayed() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
        if (delayed_.empty()) {
            cv_.wait(lock);
            continue;
        }
        const auto first = delayed_.begin();
        if (cv_.wait_until(lock, first->first) != std::cv_status::timeout) continue;
        Held h = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
        delayed_bytes_ -= h.payload.size();
        lock.unlock();
        mts_bus::LocalRequest r{h.ref, h.opcode, h.has_payload ? h.payload.data() : nullptr, h.payload.size()};
        r.pid = h.pid;
        if (h.keep)
            workers_.post(r, *h.keep);  // the answer of a worker, cut
        else
            answer(r);
        lock.lock();
    }
}

}  // namespace ostrel::simd
