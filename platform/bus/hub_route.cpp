// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's routing: requests to services, answers to their clients,
// notifications to subscribers, and the frames that peers send.
#include "hub_impl.h"

#include <sys/socket.h>

#include <cerrno>

namespace mts_bus {

using namespace hub_parts;

// Dispatches peers' frames by kind and carries requests, answers and notifications between
// connections. A request is booked in pending under a fresh ref, which the service sees in place
// of the client's token; settle() takes the booking out again, and the answer or failure goes back
// under the original token. Requests to the hub's own addresses are handed back to read_peer(),
// which runs the handler without the lock. Notifications need no booking and go straight to the
// connections registered for their opcode.
void Hub::Impl::unreachable(Conn &c, uint32_t token, int err) {
    const Header h = header(Kind::unreachable, 0, token, static_cast<uint32_t>(err));
    post(c, h, nullptr);
    copy_frame(0, c.id, h, nullptr);
}

// Skips 0 and refs still in flight, which matters once the counter wraps: after 4294967295 comes
// 0, which is passed over, and then 1 is tried.
uint32_t Hub::Impl::new_ref() {
    do {
        ++next_ref;
    } while (next_ref == 0 || pending.count(next_ref) != 0);
    return next_ref;
}

// Each refusal sends the client an unreachable frame with its own token, so it is not left
// waiting. Monitors see the request only once it is accepted, and otherwise just the refusal.
void Hub::Impl::route(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler) {
    const Addr dest = addr_of(f.h.addr);
    const auto svc = services.find(dest);
    const auto loc = locals.find(dest);
    if (svc == services.end() && loc == locals.end()) return unreachable(c, f.h.token, EHOSTUNREACH);
    if (!may_add_pending(c)) return unreachable(c, f.h.token, EAGAIN);
    const uint32_t ref = new_ref();
    // Service 0 marks the hub's own handlers; add_pending() gives such requests no expiry.
    const uint64_t service = svc != services.end() ? svc->second : 0;
    add_pending(c, ref, Pending{c.id, f.h.token, f.h.opcode, service, 0, 0});
    if (service == 0) {
        copy_frame(c.id, 0, f.h, f.payload);
        *local = LocalRequest{ref, f.h.opcode, f.payload, f.h.payload_len, c.uid, c.pid};
        static_assert(sizeof local->comm == kCommSize, "a command name as the hub keeps it");
        std::memcpy(local->comm, c.comm.data(), kCommSize);
        *handler = &loc->second;  // locals change only before the loop starts
        return;
    }
    // Built anew instead of forwarded: the token becomes the ref, and of the sender's flags only
    // the payload one passes.
    Header h = header(Kind::request, f.h.opcode, ref);
    std::memcpy(h.addr, f.h.addr, kAddrSize);
    h.flags = f.h.flags & kFlagPayload;
    h.payload_len = f.h.payload_len;
    if (!post(conns.at(service), h, f.payload, Out::request)) {  // the service is behind: busy
        // Takes back the booking, so that the request no longer counts against the client's
        // shares.
        erase_pending(pending.find(ref));
        return unreachable(c, f.h.token, EAGAIN);
    }
    copy_frame(c.id, service, f.h, f.payload);
}

void Hub::Impl::answer(uint64_t service, uint32_t ref, const void *payload, size_t len, bool has_payload) {
    Pending req{};
    Conn *client = settle(service, ref, &req);
    if (client == nullptr) return;
    // The booking is already settled here, so an oversized answer ends the request with EMSGSIZE
    // and cannot be sent again in a shorter form.
    if (len > kMaxPayload) return unreachable(*client, req.token, EMSGSIZE);
    Header h = header(Kind::deliver, req.opcode, req.token, client->notes_lost);
    h.flags = kFlagResponse | (has_payload ? kFlagPayload : 0);
    h.payload_len = has_payload ? static_cast<uint32_t>(len) : 0;
    post(*client, h, payload);
    copy_frame(service, req.client, h, payload);
}

void Hub::Impl::fail(uint64_t service, uint32_t ref, int err) {
    Pending req{};
    Conn *client = settle(service, ref, &req);
    if (client != nullptr) unreachable(*client, req.token, err);
}

// The service must match the one the request was routed to, so a peer cannot settle another's
// request by guessing its ref. Unknown refs, and clients that have left, count as dropped and give
// null.
Hub::Impl::Conn *Hub::Impl::settle(uint64_t service, uint32_t ref, Pending *req) {
    const auto p = pending.find(ref);
    if (p == pending.end() || p->second.service != service) return ++stats.dropped, nullptr;
    *req = p->second;
    // Invalidates p, hence the copy into req first.
    erase_pending(p);
    const auto cl = conns.find(req->client);
    if (cl == conns.end()) return ++stats.dropped, nullptr;
    return &cl->second;
}

// Returns how many posts succeeded, not how many are registered. With three subscribers of which
// one cannot be posted to, the result is 2, while monitors are still offered three copies.
size_t Hub::Impl::broadcast(uint64_t from, uint32_t opcode, const void *payload, size_t len) {
    if (len > kMaxPayload) return 0;
    Header h = header(Kind::deliver, opcode, 0);
    h.flags = kFlagPayload;
    h.payload_len = static_cast<uint32_t>(len);
    size_t reached = 0;
    for (auto &[id, c] : conns) {
        const auto opt = c.options.find(opcode);
        if (opt == c.options.end() || opt->second == 0) continue;
        h.value = c.notes_lost;
        if (post(c, h, payload, Out::notification)) ++reached;
        copy_frame(from, id, h, payload);
    }
    return reached;
}

// A registration (or, with value 0, a deregistration) for a notification
// opcode; the monitors see it as it came.
void Hub::Impl::set_option(Conn &c, const Frame &f) {
    copy_frame(c.id, 0, f.h, nullptr);
    if (f.h.value == 0) {
        c.options.erase(f.h.opcode);
    } else if (c.options.count(f.h.opcode) == 0 && c.options.size() >= limits.options_per_peer) {
        return ack(c, f.h.token, ENOSPC);
    } else {
        // Replacing the value of an opcode already held is allowed even at the limit, as it adds
        // no entry.
        c.options[f.h.opcode] = f.h.value;
    }
    ack(c, f.h.token, 0);
}

void Hub::Impl::attach(Conn &c, const Frame &f) {
    const Addr a = addr_of(f.h.addr);
    if (services.count(a) != 0 || locals.count(a) != 0) return ack(c, f.h.token, EADDRINUSE);
    if (c.addrs.size() >= limits.addresses_per_peer) return ack(c, f.h.token, ENOSPC);
    // services and the connection's addrs must change together: detach() and may_notify() go by
    // addrs, routing by services.
    services[a] = c.id;
    c.addrs.insert(a);
    ack(c, f.h.token, 0);
}

void Hub::Impl::detach(Conn &c, const Frame &f) {
    const Addr a = addr_of(f.h.addr);
    // Erasing from the peer's own set first proves that it holds the address; another peer's
    // address yields ENOENT and stays attached.
    if (c.addrs.erase(a) == 0) return ack(c, f.h.token, ENOENT);
    services.erase(a);
    ack(c, f.h.token, 0);
}

// The first rule listing the opcode wins; null means that no rule restricts it.
const NotifySenders *Hub::Impl::rule_for(uint32_t opcode) const {
    for (const NotifySenders &r : notify_rules)
        for (uint32_t o : r.opcodes)
            if (o == opcode) return &r;
    return nullptr;
}

// A peer without any attached address may not notify at all. With one, it may send opcodes without
// a rule, and ruled ones only while it holds the rule's address.
bool Hub::Impl::may_notify(const Conn &c, uint32_t opcode) const {
    if (c.addrs.empty()) return false;
    const NotifySenders *rule = rule_for(opcode);
    return rule == nullptr || c.addrs.count(addr_of(rule->addr)) != 0;
}

void Hub::Impl::refuse_notification(Conn &c, uint32_t opcode) {
    ++stats.dropped;
    ++stats.notifications_refused;
    if (c.refused_note) return;  // one line a connection
    c.refused_note = true;
    const NotifySenders *rule = rule_for(opcode);
    const std::string who = rule != nullptr ? rule->sender : std::string("a service");
    say("refused a notification (opcode " + std::to_string(opcode) + ") from connection " + std::to_string(c.id) +
        " (pid " + std::to_string(c.pid) + ", " + c.comm.data() + "): only " + who +
        " sends it; further ones from it are dropped unlogged");
}

// Returns false only for kinds not listed here, upon which read_peer() dooms the connection. A
// local request is not run here but handed back through local and handler.
bool Hub::Impl::handle(Conn &c, const Frame &f, LocalRequest *local, const Handler **handler) {
    switch (f.h.kind) {
    case Kind::send: route(c, f, local, handler); return true;
    case Kind::reply:
        // In a reply the token field holds the hub's ref, not the client's token.
        answer(c.id, f.h.token, f.payload, f.h.payload_len, (f.h.flags & kFlagPayload) != 0);
        return true;
    case Kind::notify: {
        if (!may_notify(c, f.h.opcode)) {
            refuse_notification(c, f.h.opcode);
            // Acknowledged with 0, just like a notification that reached nobody.
            if (f.h.token != 0) ack(c, f.h.token, 0);
            return true;
        }
        const size_t n = broadcast(c.id, f.h.opcode, f.payload, f.h.payload_len);
        // Here the ack's value is a count, not an errno: token 7 and three peers reached give an
        // ack of 3 for token 7. Token 0 asks for none.
        if (f.h.token != 0) ack(c, f.h.token, static_cast<uint32_t>(n));
        return true;
    }
    case Kind::option: set_option(c, f); return true;
    case Kind::attach: attach(c, f); return true;
    case Kind::detach: detach(c, f); return true;
    case Kind::monitor: become_monitor(c, f); return true;
    default: return false;
    }
}

}  // namespace mts_bus
