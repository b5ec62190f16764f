// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The fault grammar's reader and writer, and the table of faults in force.
#include "faults.h"

#include <ostrel/wire/cursor.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace ostrel::simd {

namespace {

// A whole unsigned number of at most |max|, decimal or 0x hexadecimal.
bool number(std::string_view text, uint64_t max, uint64_t *out) {
    const std::string s(text);
    // strtoull would take a sign and turn "-1" into 18446744073709551615, so signs are refused
    // before it runs.
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    // A bare "0x" is too short to count as hexadecimal; read as decimal, it stops at the x and is
    // refused below.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end != s.c_str() + s.size() || v > max) return false;
    *out = v;
    return true;
}

bool u32(std::string_view text, uint32_t *out) {
    uint64_t v = 0;
    if (!number(text, UINT32_MAX, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// "500ms" or "2s", at most kMaxDelayMs.
bool delay_ms(std::string_view text, uint32_t *out) {
    // "ms" is looked for first, since such a text ends in "s" too.
    const bool ms = text.ends_with("ms");
    if (!ms && !text.ends_with("s")) return false;
    uint64_t v = 0;
    // The number is bounded before it is scaled, so the product is at most 600,000,000 and cannot
    // overflow. The check after scaling then lets 600s through as 600000 and refuses 601s.
    if (!number(text.substr(0, text.size() - (ms ? 2 : 1)), kMaxDelayMs, &v)) return false;
    v *= ms ? 1 : 1000;
    if (v > kMaxDelayMs) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Reads NAME or NAME:ARG. |f| may already be changed when this returns false; parse_fault() then
// returns no spec at all. A missing argument reaches the readers as an empty text, which they
// refuse.
bool action(std::string_view text, FaultSpec *f) {
    const size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;
    if (name == "drop" || name == "nopayload") {
        f->action = name == "drop" ? FaultAction::drop : FaultAction::nopayload;
        return !has_arg;
    }
    if (name == "delay") return f->action = FaultAction::delay, delay_ms(arg, &f->arg);
    if (name == "status") return f->action = FaultAction::status, u32(arg, &f->arg);
    if (name == "truncate") return f->action = FaultAction::truncate, u32(arg, &f->arg);
    return false;
}

bool probability(std::string_view text, double *out) {
    const std::string s(text);
    char *end = nullptr;
    const double p = std::strtod(s.c_str(), &end);
    // Written as a negated range so that NaN, which strtod accepts and which fails both
    // comparisons, is refused along with 0 and values above 1.
    if (s.empty() || end != s.c_str() + s.size() || !(p > 0.0 && p <= 1.0)) return false;
    *out = p;
    return true;
}

// One KEY=VALUE field into |f|; false with |*why|.
bool field(std::string_view key, std::string_view value, FaultSpec *f, std::string *why) {
    uint64_t v = 0;
    bool ok = false;
    // type and prob are emplaced first to give their readers a place to write. every=0 is refused
    // because take() uses it as a divisor.
    if (key == "opcode") ok = u32(value, &f->opcode);
    else if (key == "type") ok = (f->type.emplace(), u32(value, &*f->type));
    else if (key == "action") ok = action(value, f);
    else if (key == "every") ok = u32(value, &f->every) && f->every != 0;
    else if (key == "prob") ok = (f->prob.emplace(), probability(value, &*f->prob));
    else if (key == "seed") ok = number(value, UINT64_MAX, &v) && (f->seed = v, true);
    else return *why = "unknown field '" + std::string(key) + "'", false;
    // fault_hint() knows a refused action by this wording, so the two must change together.
    if (!ok) *why = "bad value for " + std::string(key) + ": '" + std::string(value) + "'";
    return ok;
}

// These names must be the ones action() reads, or fault_text() would write faults that
// parse_fault() refuses.
const char *action_name(FaultAction a) {
    switch (a) {
    case FaultAction::delay: return "delay";
    case FaultAction::drop: return "drop";
    case FaultAction::nopayload: return "nopayload";
    case FaultAction::status: return "status";
    case FaultAction::truncate: return "truncate";
    }
    return "?";
}

}  // namespace

std::string fault_hint(std::string_view why) {
    if (why.rfind("bad value for action: ", 0) != 0) return "";
    return "the actions are delay:N(ms|s) (up to 600 s), drop, nopayload, status:N and truncate:N";
}

std::optional<FaultSpec> parse_fault(std::string_view text, std::string *why) {
    FaultSpec f;
    std::set<std::string_view> seen;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // After "opcode=1," the rest is empty, and the loop would end without noticing the last
        // comma.
        if (comma != std::string_view::npos && text.empty()) return *why = "a field is empty", std::nullopt;
        if (item.empty()) return *why = "a field is empty", std::nullopt;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) return *why = "'" + std::string(item) + "' is not KEY=VALUE", std::nullopt;
        const std::string_view key = item.substr(0, eq);
        if (!seen.insert(key).second) return *why = "field " + std::string(key) + " given twice", std::nullopt;
        if (!field(key, item.substr(eq + 1), &f, why)) return std::nullopt;
    }
    // The set is asked, not the values: 0 is an opcode that can be given, drop is the default
    // action and every starts at 1. An empty text skips the loop and is refused here.
    if (seen.count("opcode") == 0) return *why = "opcode is missing", std::nullopt;
    if (seen.count("action") == 0) return *why = "action is missing", std::nullopt;
    if (seen.count("every") != 0 && seen.count("prob") != 0) return *why = "every and prob exclude each other", std::nullopt;
    return f;
}

std::string fault_text(const FaultSpec &f) {
    std::string s = "opcode=" + std::to_string(f.opcode);
    if (f.type) s += ",type=" + std::to_string(*f.type);
    s += ",action=" + std::string(action_name(f.action));
    char arg[32] = "";
    if (f.action == FaultAction::delay) std::snprintf(arg, sizeof arg, ":%ums", f.arg);
    if (f.action == FaultAction::status) std::snprintf(arg, sizeof arg, ":0x%08X", f.arg);
    if (f.action == FaultAction::truncate) std::snprintf(arg, sizeof arg, ":%u", f.arg);
    s += arg;
    if (f.prob) {
        char p[32];
        // Seventeen significant digits bring back the same double: 0.1 is written
        // 0.10000000000000001. The seed goes only with prob, as take() draws for no other fault.
        std::snprintf(p, sizeof p, "%.17g", *f.prob);
        s += ",prob=" + std::string(p) + ",seed=" + std::to_string(f.seed);
    } else {
        s += ",every=" + std::to_string(f.every);
    }
    return s;
}

bool FaultTable::add(const FaultSpec &f, std::string *why) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kMaxFaults) return *why = "there are " + std::to_string(kMaxFaults) + " faults already", false;
    // Each fault gets its own generator, so adding the same spec again starts the same sequence of
    // draws. clear() leaves next_id_ alone, so the numbering goes on after it.
    entries_.push_back(Entry{next_id_++, f, std::mt19937_64(f.seed)});
    return true;
}

std::vector<FaultTable::State> FaultTable::list() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<State> out;
    for (const Entry &e : entries_) out.push_back({e.id, e.spec, e.matched, e.hit});
    return out;
}

size_t FaultTable::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = entries_.size();
    entries_.clear();
    return n;
}

// Faults are tried in the order they were added, and the search ends at the first hit, so later
// ones do not count that request. With two faults on one opcode, both every=2, the first takes
// requests 2, 4 and 6; the second counts only the odd ones and takes 3 and 7.
std::optional<FaultSpec> FaultTable::take(uint32_t opcode, const uint8_t *payload, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    uint32_t type = 0;  // the request's first word
    const bool has_type = payload != nullptr && wire::ReadCursor(payload, len).get_u32(&type);
    for (Entry &e : entries_) {
        if (e.spec.opcode != opcode || (e.spec.type && (!has_type || *e.spec.type != type))) continue;
        // Counted before the test, so every=3 hits matches 3 and 6, not the first. The draw stays
        // below 1, so prob=1 hits each match.
        ++e.matched;
        // 53 bits of the draw as a fraction: the same in every standard library.
        const bool hit = e.spec.prob ? static_cast<double>(e.rng() >> 11) * 0x1.0p-53 < *e.spec.prob
                                     : e.matched % e.spec.every == 0;
        if (!hit) continue;
        ++e.hit;
        return e.spec;
    }
    return std::nullopt;
}

}  // namespace ostrel::simd
