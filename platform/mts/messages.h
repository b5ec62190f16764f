// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in's one message table: every message that an application
// holds or that waits in an inbox, of an in-process endpoint or a bus one,
// under one handle format and one lock.  The message calls of mts.h
// (token, payload, opcode, drop) read it whatever the endpoint's backend.
#pragma once

#include <mts.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace mts_standin {

// An errno, or 0: what every call inside the stand-in returns.  Only the
// entry points (mts_standin.cpp) turn it into -1 and errno.
using Err = int;

struct Message {
    uint32_t opcode = 0;
    uint32_t token = 0;
    bool is_response = false;
    bool has_payload = false;
    bool in_hand = false;  // sent or received, and not yet dropped
    bool on_bus = false;   // of a bus endpoint: mts_standin_reset leaves it
    int failure = 0;       // an inbox entry for a request nothing serves: its errno
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
};

// A message with a copy of the |len| bytes at |payload| (none without
// |has_payload|; a zero-length payload still has a pointer).
Message make_message(uint32_t opcode, uint32_t token, bool is_response, const void *payload, uint32_t len,
                     bool has_payload);

using MessageId = uint64_t;

class MessageTable {
public:
    MessageId add(Message m);
    // Hands message |id| to the application in |msg|.  False when it is gone.
    bool hand_out(MessageId id, msg_handle *msg);
    // Calls |read| with the message that |msg| names (null for none) under
    // the table's lock, and returns what it returns.
    template <typename F>
    auto read(const msg_handle *msg, F read) const -> decltype(read(static_cast<const Message *>(nullptr))) {
        std::lock_guard<std::mutex> lock(mu_);
        return read(find(msg));
    }
    // The same for the message |id|.
    template <typename F>
    auto read_id(MessageId id, F read) const -> decltype(read(static_cast<const Message *>(nullptr))) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(id);
        return read(it == map_.end() ? nullptr : &it->second);
    }
    // Releases the message in the application's hands that |msg| names: 0,
    // or EINVAL for none.
    Err drop(const msg_handle *msg);
    // Releases messages that waited in an inbox.
    void release(MessageId id);
    template <typename Ids>
    void release_all(const Ids &ids) {
        std::lock_guard<std::mutex> lock(mu_);
        for (MessageId id : ids) map_.erase(id);
    }
    // The messages in an application's hands.
    size_t in_hand() const;
    // Releases every message of in-process endpoints.
    void clear_in_process();
    // Held by the thread that forks, across fork() (fork_guard.cpp).
    void lock_for_fork() { mu_.lock(); }
    void unlock_after_fork() { mu_.unlock(); }

private:
    const Message *find(const msg_handle *msg) const;

    mutable std::mutex mu_;
    std::unordered_map<MessageId, Message> map_;
    MessageId next_ = 1;
};

// The process's table.  It lives until the process ends: a bus service's
// thread may still run while static objects are destroyed at exit.
MessageTable &messages();

}  // namespace mts_standin
