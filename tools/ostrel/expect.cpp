// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "expect.h"

#include <charconv>
#include <cstdint>
#include <sstream>

#include <ostrel.h>

namespace ostrel::tool {

namespace {

// The names a SPEC may use for a kind of call. The first six are what call_kind returns; the last
// three are handled by name in ExpectTerm::is. A name added here without a counterpart there would
// parse but match no call.
constexpr const char *kKinds[] = {"verify", "remote-verify", "revocation", "get-all", "ldap", "other",
                                  "calls",  "failed",        "faulted"};

bool known_kind(const std::string &k) {
    for (const char *n : kKinds)
        if (k == n) return true;
    return false;
}

enum class Op { eq, ne, lt, le, gt, ge };

// The return after the switch is reached only for a value that is no enumerator of Op.
bool holds(Op op, uint64_t have, uint64_t want) {
    switch (op) {
    case Op::eq: return have == want;
    case Op::ne: return have != want;
    case Op::lt: return have < want;
    case Op::le: return have <= want;
    case Op::gt: return have > want;
    case Op::ge: return have >= want;
    }
    return false;
}

// Reads the whole of |text| as an unsigned decimal. from_chars takes no leading blank or sign and
// reports overflow of T, and the test of |end| refuses a tail such as "5x". On such a tail |*out|
// has already been written, so use it only after true.
template <typename T>
bool number(const std::string &text, T *out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "50ms", "2s", "300us" as microseconds.
bool latency(const std::string &text, uint64_t *us) {
    // "s" must come last: tried first, it would match "50ms" and leave "50m", which is no number.
    for (const auto &[unit, scale] : {std::pair<const char *, uint64_t>{"us", 1}, {"ms", 1000}, {"s", 1000000}}) {
        const std::string u = unit;
        if (text.size() <= u.size() || text.compare(text.size() - u.size(), u.size(), u) != 0) continue;
        uint64_t n = 0;
        // Dividing the limit by the scale finds an overflow before the multiplication could wrap.
        // "2s" gives 2 * 1000000 = 2000000.
        if (!number(text.substr(0, text.size() - u.size()), &n) || n > UINT64_MAX / scale) return false;
        *us = n * scale;
        return true;
    }
    return false;
}

// A pending call is not among the failed ones, although a max-latency term does reject it.
bool failed(const wire::Call &c) {
    return c.w.outcome == wire::kCallFailed || c.w.outcome == wire::kCallNoPayload ||
           c.w.outcome == wire::kCallDropped;
}

}  // namespace

// The request type is looked at only under CERT_OPC_APP_REQ; an unlisted type or opcode falls
// through to "other".
std::string call_kind(const wire::Call &c) {
    switch (c.w.opcode) {
    case CERT_OPC_APP_REQ_REMOTE: return "remote-verify";
    case CERT_OPC_LDAP_GROUP_IN_USE: return "ldap";
    case CERT_OPC_APP_REQ:
        switch (c.w.req_type) {
        case CERT_REQ_VERIFY: return "verify";
        case CERT_REQ_REVOCATION_CHECK: return "revocation";
        case CERT_REQ_GET_ALL_CERT_INFO: return "get-all";
        default: break;
        }
        break;
    default: break;
    }
    return "other";
}

// |what| decides which fields count: a count uses kind, verdict, op and n; a latency uses n alone,
// in microseconds; an order uses only the list of kinds.
struct ExpectTerm {
    enum class What { count, order, latency } what;
    std::string text;  // as written
    std::string kind;
    std::optional<uint32_t> verdict;
    Op op = Op::eq;
    uint64_t n = 0;
    std::vector<std::string> order;

    // The three special names cut across the kinds, so a verify call that failed matches "verify",
    // "failed" and "calls" alike.
    bool is(const wire::Call &c, const std::string &k) const {
        if (k == "calls") return true;
        if (k == "failed") return failed(c);
        if (k == "faulted") return !c.fault.empty();
        return call_kind(c) == k;
    }
    bool counts(const wire::Call &c) const {
        // A verdict is compared only on an answered call, so the field of an unanswered one cannot
        // match by chance. Without a verdict the call counts whatever its outcome.
        return is(c, kind) && (!verdict || (c.w.outcome == wire::kCallAnswered && c.w.verdict == *verdict));
    }
    std::optional<std::string> check(const std::vector<wire::Call> &calls) const;
};

std::optional<std::string> ExpectTerm::check(const std::vector<wire::Call> &calls) const {
    if (what == What::count) {
        uint64_t have = 0;
        for (const wire::Call &c : calls) have += counts(c) ? 1u : 0u;
        if (holds(op, have, n)) return std::nullopt;
        return text + ": " + std::to_string(have) + (have == 1 ? " call" : " calls");
    }
    if (what == What::latency) {
        for (const wire::Call &c : calls) {
            // These calls have no answer whose time could be compared, so they break the term
            // whatever its limit.
            if (c.w.outcome == wire::kCallPending || c.w.outcome == wire::kCallDropped)
                return text + ": call " + std::to_string(wire::call_u64(c.w.seq)) + " (" + call_kind(c) +
                       ") was never answered";
            // The limit itself passes: with max-latency=50ms, n is 50000 and a call of 50001 us is
            // the first to fail.
            if (c.w.latency_us > n)
                return text + ": call " + std::to_string(wire::call_u64(c.w.seq)) + " (" + call_kind(c) + ") took " +
                       std::to_string(c.w.latency_us) + " us";
        }
        return std::nullopt;
    }
    // Takes the earliest match for each kind and never goes back, which leaves the most calls for
    // the kinds that follow. With order=verify,get-all over get-all, verify, ldap, get-all it
    // stops at indexes 1 and 3.
    size_t at = 0;
    std::string after;
    for (const std::string &k : order) {
        while (at < calls.size() && !is(calls[at], k)) ++at;
        if (at == calls.size())
            return text + ": no " + k + " call" + (after.empty() ? "" : " after " + after);
        after = "the " + k + " of call " + std::to_string(wire::call_u64(calls[at].w.seq));
        // Steps past the match, so order=verify,verify needs two separate calls.
        ++at;
    }
    return std::nullopt;
}

// Defined here because the header only declares ExpectTerm, and the vector needs the complete type
// to destroy its elements.
Expectation::Expectation() = default;
Expectation::~Expectation() = default;
Expectation::Expectation(Expectation &&) noexcept = default;
Expectation &Expectation::operator=(Expectation &&) noexcept = default;

std::optional<Expectation> Expectation::parse(const std::string &terms, std::string *why) {
    Expectation e;
    std::istringstream in(terms);
    std::string word;
    while (in >> word) {
        ExpectTerm t{ExpectTerm::What::count, word, {}, {}, Op::eq, 0, {}};
        const auto bad = [&](const std::string &what) {
            *why = "'" + word + "': " + what;
            return std::nullopt;
        };
        // The two named forms are tested before the operators, since their "=" would otherwise
        // make them read as a count of an unknown kind.
        if (word.starts_with("order=")) {
            t.what = ExpectTerm::What::order;
            std::istringstream kinds(word.substr(6));
            // An empty name between two commas is refused as unknown, but a trailing comma adds no
            // name because getline finds nothing after it.
            for (std::string k; std::getline(kinds, k, ',');) {
                if (!known_kind(k)) return bad("no such kind of call '" + k + "'");
                t.order.push_back(k);
            }
            if (t.order.empty()) return bad("order= names no kind of call");
        } else if (word.starts_with("max-latency=")) {
            t.what = ExpectTerm::What::latency;
            if (!latency(word.substr(12), &t.n)) return bad("a latency is a number and us, ms or s");
        } else {
            const size_t op_at = word.find_first_of("=!<>");
            if (op_at == std::string::npos) return bad("a term is KIND OP N, order=... or max-latency=...");
            std::string kind = word.substr(0, op_at);
            // Two-character operators come first: if "<" were tried before "<=", "verify<=3" would
            // leave "=3" as its count.
            static constexpr std::pair<const char *, Op> kOps[] = {{"!=", Op::ne}, {"<=", Op::le}, {">=", Op::ge},
                                                                   {"=", Op::eq},  {"<", Op::lt},  {">", Op::gt}};
            size_t op_len = 0;
            for (const auto &[text, op] : kOps)
                if (word.compare(op_at, std::char_traits<char>::length(text), text) == 0) {
                    t.op = op;
                    op_len = std::char_traits<char>::length(text);
                    break;
                }
            // Only a "!" without "=" after it gets here, as in "verify!2".
            if (op_len == 0) return bad("the operator is one of = != < <= > >=");
            // "verify:3=1" arrives as kind "verify:3": 3 becomes the verdict and the kind is cut
            // back to "verify" before it is looked up.
            if (const size_t colon = kind.find(':'); colon != std::string::npos) {
                uint32_t v = 0;
                if (!number(kind.substr(colon + 1), &v)) return bad("a verdict is a number");
                t.verdict = v;
                kind.resize(colon);
            }
            if (!known_kind(kind)) return bad("no such kind of call '" + kind + "'");
            t.kind = kind;
            if (!number(word.substr(op_at + op_len), &t.n)) return bad("a count is a number");
        }
        e.terms_.push_back(std::move(t));
    }
    // A blank SPEC is an error, since with no terms first_mismatch would accept every journal.
    if (e.terms_.empty()) {
        *why = "the expectation is empty";
        return std::nullopt;
    }
    return e;
}

// Terms are checked in the order written, and later ones are not evaluated once one breaks.
std::optional<std::string> Expectation::first_mismatch(const std::vector<wire::Call> &calls) const {
    for (const ExpectTerm &t : terms_)
        if (std::optional<std::string> m = t.check(calls)) return m;
    return std::nullopt;
}

}  // namespace ostrel::tool
