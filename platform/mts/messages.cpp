// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cerrno>
#include <cstring>

namespace mts_standin {

namespace {
// Stored in the second word of each handle, so that find() turns away a zeroed msg_handle before
// looking up its id.
constexpr uint64_t kHandleMagic = 0x6d74735f68616e64ull;  // "mts_hand"
}  // namespace

Message make_message(uint32_t opcode, uint32_t token, bool is_response, const void *payload, uint32_t len,
                     bool has_payload) {
    Message m;
    m.opcode = opcode;
    m.token = token;
    m.is_response = is_response;
    m.has_payload = has_payload;
    if (has_payload) {
        m.data.reset(new uint8_t[len ? len : 1]);
        // With |len| 0 |payload| may be null, which memcpy must not be given even for no bytes.
        if (len != 0) std::memcpy(m.data.get(), payload, len);
        m.size = len;
    }
    return m;
}

MessageId MessageTable::add(Message m) {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids count up from 1 and are not reused, so a copy of a dropped handle finds nothing rather
    // than a newer message.
    const MessageId id = next_++;
    map_.emplace(id, std::move(m));
    return id;
}

bool MessageTable::hand_out(MessageId id, msg_handle *msg) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = map_.find(id);
    if (it == map_.end()) return false;
    it->second.in_hand = true;
    std::memset(msg, 0, sizeof *msg);
    msg->opaque[0] = id;
    msg->opaque[1] = kHandleMagic;
    return true;
}

// The caller holds mu_, which is not recursive, and uses the result only under it, since an erase
// frees the message.
const Message *MessageTable::find(const msg_handle *msg) const {
    if (msg == nullptr || msg->opaque[1] != kHandleMagic) return nullptr;
    const auto it = map_.find(msg->opaque[0]);
    return it == map_.end() ? nullptr : &it->second;
}

Err MessageTable::drop(const msg_handle *msg) {
    std::lock_guard<std::mutex> lock(mu_);
    const Message *m = find(msg);
    // A message still waiting in an inbox is refused too; a second drop of one handle finds no
    // entry and also gets EINVAL.
    if (m == nullptr || !m->in_hand) return EINVAL;
    map_.erase(msg->opaque[0]);
    return 0;
}

void MessageTable::release(MessageId id) {
    std::lock_guard<std::mutex> lock(mu_);
    map_.erase(id);
}

size_t MessageTable::in_hand() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &[id, m] : map_) n += m.in_hand ? 1 : 0;
    return n;
}

void MessageTable::clear_in_process() {
    std::lock_guard<std::mutex> lock(mu_);
    // erase() returns the next entry, so the loop never steps from an erased one.
    for (auto it = map_.begin(); it != map_.end();) it = it->second.on_bus ? std::next(it) : map_.erase(it);
}

MessageTable &messages() {
    static MessageTable *t = new MessageTable;
    return *t;
}

}  // namespace mts_standin
