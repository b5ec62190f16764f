// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What `ostrel calls --expect SPEC` asserts about a journal of calls, in
// a small language of blank-separated terms, every one of which must hold:
//
//   KIND[:VERDICT] OP N   the calls of KIND (answered with VERDICT) number
//                         OP N; OP is =, !=, <, <=, > or >=
//   order=KIND,KIND,...   calls of these kinds came in this order (others
//                         may come between them)
//   max-latency=TIME      every call was answered within TIME: a number
//                         and us, ms or s
//
// KIND: verify, remote-verify, revocation, get-all, ldap, other; calls
// (every call); failed (no answer, one without payload, or a failed wait);
// faulted (a fault struck it).  VERDICT: the verification status, the
// revocation status or the LDAP answer, as a number.
//   verify=2 get-all>=1 order=verify,get-all max-latency=50ms
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <ostrel_sim_calls.hpp>

namespace ostrel::tool {

// The kind of a call, as the table, JSON and SPEC name it.
std::string call_kind(const wire::Call &c);

struct ExpectTerm;  // one parsed term

class Expectation {
public:
    // Parses |terms|; nullopt with |*why| naming the term that does not
    // read.
    static std::optional<Expectation> parse(const std::string &terms, std::string *why);
    ~Expectation();
    Expectation(Expectation &&) noexcept;
    Expectation &operator=(Expectation &&) noexcept;

    // The first term that |calls| (oldest first) break, with what was
    // found ("verify=2: 3 calls"); nullopt when every term holds.
    std::optional<std::string> first_mismatch(const std::vector<wire::Call> &calls) const;

private:
    Expectation();
    std::vector<ExpectTerm> terms_;
};

}  // namespace ostrel::tool
