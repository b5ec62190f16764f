// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Faults that ostrel-simd injects into its answers, so that an application
// can try its own error paths: for requests that match an opcode (and a
// request type), answer late, never, without payload, with a given status
// or cut short; every Nth time or with a probability.
//
// A fault is written as comma-separated KEY=VALUE fields:
//
//   opcode=N            required; decimal or 0x hexadecimal
//   type=N              the request's req_type (its first word); any when absent
//   action=A            required: delay:N(ms|s) | drop | nopayload |
//                       status:N | truncate:N
//   every=N             every Nth matching request (default 1: each one)
//   prob=P              instead of every: with probability 0 < P <= 1
//   seed=S              the generator's seed for prob (default 1)
//
// e.g. "opcode=8438,type=3,action=delay:500ms,every=3".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::simd {

enum class FaultAction { delay, drop, nopayload, status, truncate };

struct FaultSpec {
    uint32_t opcode = 0;
    std::optional<uint32_t> type;
    FaultAction action = FaultAction::drop;
    uint32_t arg = 0;  // delay: milliseconds; status: the status word; truncate: bytes kept
    uint32_t every = 1;
    std::optional<double> prob;
    uint64_t seed = 1;
};

// The longest delay a fault may ask for, and the most faults at once.
inline constexpr uint32_t kMaxDelayMs = 600000;
inline constexpr size_t kMaxFaults = 64;

// Reads one fault; nullopt with a one-line |*why|.
std::optional<FaultSpec> parse_fault(std::string_view text, std::string *why);
// What to add to a |why| of parse_fault that refused an action: the
// actions there are ("the actions are delay:N(ms|s), drop, ..."); "" for
// any other refusal.
std::string fault_hint(std::string_view why);
// The fault in the grammar, every field written out: parse_fault reads it back.
std::string fault_text(const FaultSpec &f);

// The faults in force, each with its own count and generator.  Safe from
// any thread.
class FaultTable {
public:
    // False, with |*why|, when the table is full.
    bool add(const FaultSpec &f, std::string *why);
    // A fault in force, with its number and counts.
    struct State {
        unsigned id;
        FaultSpec spec;
        uint64_t matched, hit;
    };
    std::vector<State> list() const;
    size_t clear();
    // The fault that takes this request, if any: the first whose opcode and
    // type match and whose turn (or draw) it is.
    std::optional<FaultSpec> take(uint32_t opcode, const uint8_t *payload, size_t len);

private:
    struct Entry {
        unsigned id;
        FaultSpec spec;
        std::mt19937_64 rng;
        uint64_t matched = 0, hit = 0;
    };
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    unsigned next_id_ = 1;
};

}  // namespace ostrel::simd
