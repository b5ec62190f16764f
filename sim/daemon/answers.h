// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Where ostrel-simd's answers to the certificate service's requests go:
// to the bus, each noted in the journal of calls first, so that a client
// that has its answer finds the call ended in the journal.  From any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hub.h"
#include "journal.h"

namespace ostrel::simd {

class Answers {
public:
    Answers(mts_bus::Hub &hub, Journal &journal) : hub_(hub), journal_(journal) {}

    // As Hub::reply, fail and discard.
    void reply(uint32_t ref, const void *payload, size_t len, bool has_payload) {
        journal_.answered(ref, payload, len, has_payload);
        hub_.reply(ref, payload, len, has_payload);
    }
    void fail(uint32_t ref, int err) {
        journal_.failed(ref, err);
        hub_.fail(ref, err);
    }
    void discard(uint32_t ref) {
        journal_.dropped(ref);
        hub_.discard(ref);
    }
    // The fault that took request |ref|, shown to the monitors too.
    void struck(uint32_t ref, const std::string &what, const std::string &fault) {
        journal_.struck(ref, fault);
        hub_.note(ref, what);
    }

    Journal &journal() { return journal_; }

private:
    mts_bus::Hub &hub_;
    Journal &journal_;
};

}  // namespace ostrel::simd
