// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel calls: ostrel-simd's journal of calls (ostrel_sim_calls.hpp),
// read through its control service in as many answers as it takes, shown
// as a table or JSON lines, held against an expectation (expect.h), and
// emptied.
#include <cerrno>
#include <cstring>
#include <ctime>

#include <ostrel.h>
#include <ostrel_sim_certs.hpp>
#include <ostrel_sim_control.hpp>

#include "control_client.h"
#include "evidence_commands.h"
#include "expect.h"
#include "road.h"
#include "table.h"

namespace ostrel::tool {

namespace {

// These words go into the JSON form only; the table words its answers in answer_text. A value
// outside the five cases gives "?", so such a call is still listed.
const char *outcome_name(uint32_t outcome) {
    switch (outcome) {
    case wire::kCallPending: return "pending";
    case wire::kCallAnswered: return "answered";
    case wire::kCallNoPayload: return "no-payload";
    case wire::kCallFailed: return "failed";
    case wire::kCallDropped: return "dropped";
    default: return "?";
    }
}

// "2027-01-04T19:00:00.123456Z".
std::string time_text(uint64_t us) {
    // Whole seconds go through gmtime_r, so the time is UTC, and the remainder becomes six
    // zero-padded digits: 1500000 gives "1970-01-01T00:00:01.500000Z". calls_table cuts the first
    // 11 characters off this text, so the date part must keep its width.
    const time_t s = static_cast<time_t>(us / 1000000);
    struct tm tm {};
    gmtime_r(&s, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(us % 1000000));
    return buf;
}

// Null for a value that is neither format; call_json tests for that before it builds a string and
// writes a JSON null instead.
const char *format_name(uint32_t format) {
    return format == CERT_FORMAT_DER ? "DER" : format == CERT_FORMAT_PEM ? "PEM" : nullptr;
}

// The subject of the call's certificate: the one its verification's detail
// named, or the one of the revocation check's certificate, read here.
std::string subject_of(const wire::Call &c) {
    // Without a certificate there is nothing to read, so the subject may come back empty.
    if (!c.subject.empty() || c.cert.empty()) return c.subject;
    // Any format other than PEM is read as DER here.
    return sim::certificate_subject(reinterpret_cast<const uint8_t *>(c.cert.data()), c.cert.size(),
                                    c.w.format == CERT_FORMAT_PEM);
}

// What was asked, in a few words.
std::string asked_text(const wire::Call &c) {
    std::string out = subject_of(c);
    if (!c.remote_1.empty() || !c.remote_2.empty()) out += " (remote " + c.remote_1 + " / " + c.remote_2 + ")";
    // The group replaces what was built so far, subject and remote names alike, so this must come
    // before the flags are appended. Group "ops" with flags 2 reads "ops, flags 2"; with nothing
    // before them the flags stand alone, without the comma.
    if (c.w.opcode == CERT_OPC_LDAP_GROUP_IN_USE) out = c.group;
    if (c.w.flags != 0) out += (out.empty() ? "" : ", ") + std::string("flags ") + std::to_string(c.w.flags);
    return out;
}

// What was answered, in a few words.
std::string answer_text(const wire::Call &c) {
    // The outcome decides how the status is read: for a failed call it is an errno number, for an
    // answered one the service's status. So the outcomes without an answer return here, before the
    // status is printed as hexadecimal below.
    switch (c.w.outcome) {
    case wire::kCallPending: return "pending";
    case wire::kCallNoPayload: return "no payload";
    case wire::kCallDropped: return "dropped";
    case wire::kCallFailed: return std::string("failed: ") + std::strerror(static_cast<int>(c.w.status));
    default: break;
    }
    char status[32];
    std::snprintf(status, sizeof status, "0x%08X", c.w.status);
    // A refusal ends here, before the verdict or record count is looked at: status 10 reads
    // "refused 0x0000000A".
    if (c.w.status != 0) return std::string("refused ") + status;
    // The kind of call picks the field that holds the answer and its sense. A verdict of 0 means
    // "not in use" for a group lookup but "valid" in the last line, so a new kind needs its own
    // branch unless 0 means valid for it too.
    const std::string kind = call_kind(c);
    if (kind == "get-all") return std::to_string(c.w.records) + " record(s)";
    if (kind == "ldap") return c.w.verdict != 0 ? "in use" : "not in use";
    if (kind == "revocation")
        return c.w.verdict == sim::kRevokeGood      ? "good"
               : c.w.verdict == sim::kRevokeRevoked ? "revoked"
                                                    : "unknown (" + std::to_string(c.w.verdict) + ")";
    return c.w.verdict == 0 ? "valid" : "status " + std::to_string(c.w.verdict);
}

std::string latency_text(const wire::Call &c) {
    // Pending and dropped calls show a dash instead of a time; failed calls and those without a
    // payload still show theirs.
    if (c.w.outcome == wire::kCallPending || c.w.outcome == wire::kCallDropped) return "-";
    char buf[32];
    // The divisor is a floating-point number so that the microseconds survive: 1234 gives "1.234
    // ms".
    std::snprintf(buf, sizeof buf, "%.3f ms", c.w.latency_us / 1000.0);
    return buf;
}

std::string calls_table(const std::vector<wire::Call> &calls, size_t width) {
    std::vector<std::vector<std::string>> rows = {
        {"SEQ", "TIME", "PID", "COMMAND", "CALL", "ASKED", "ANSWER", "LATENCY", "FAULT"}};
    // Only the time of day is shown: the first 11 characters, "2027-01-04T", are cut. The JSON
    // form keeps the date.
    for (const wire::Call &c : calls)
        rows.push_back({std::to_string(wire::call_u64(c.w.seq)), time_text(wire::call_u64(c.w.time_us)).substr(11),
                        std::to_string(c.w.pid), c.comm, call_kind(c), asked_text(c), answer_text(c), latency_text(c),
                        c.fault});
    // One flag for each column in the order of the header, set for ASKED, ANSWER and FAULT. A
    // column added to the rows needs its flag here at the same place.
    return layout_table(rows, {false, false, false, false, false, true, true, false, true}, width);
}

// Every call kept from |since| on, through as many list-calls as it takes;
// the failure when one gets no answer that reads.
std::optional<Failure> fetch_calls(const std::string &bus, uint64_t since, std::vector<wire::Call> *calls) {
    // Each round asks for the calls from |since| on and moves |since| to the answer's |next|,
    // until |next| reaches |end|. With |next| 40 and |end| 100 the second round asks from 40.
    // |end| is taken from the latest answer, so it may grow between rounds.
    for (;;) {
        wire::CallListAsk ask{};
        wire::put_call_u64(since, ask.since);
        std::string payload(sizeof ask, '\0');
        wire::WriteCursor w(reinterpret_cast<uint8_t *>(payload.data()), payload.size());
        wire::encode(w, ask);
        ControlAnswer ans;
        if (std::optional<Failure> f = control_on_bus(bus, wire::kControlListCalls, payload, kControlWait, &ans)) return f;
        // The request got an answer, but the service declined it; a request that got none has
        // returned on the line above.
        if (ans.status != 0) return refusal(ans);
        wire::ReadCursor r(ans.body.data(), ans.body.size());
        wire::CallListHead head{};
        const auto broken = [&] { return plain_failure(kExitFailed, "the journal on the bus at " + bus + " does not read"); };
        if (!wire::decode(r, &head)) return broken();
        for (uint32_t i = 0; i < head.count; ++i) {
            wire::Call c;
            if (!wire::decode(r, &c)) return broken();
            // Calls are appended as they decode, so a later failure leaves the earlier ones in
            // |calls|; run_calls then reports the failure and shows none of them.
            calls->push_back(std::move(c));
        }
        const uint64_t next = wire::call_u64(head.next), end = wire::call_u64(head.end);
        // The body must end with its last call. While more is to come, an answer must also hold a
        // call and move past |since|; one that gave |next| 40 for |since| 40 would otherwise be
        // asked for again without end. An empty journal passes, since |next| is then not below
        // |end|.
        if (r.remaining() != 0 || (next < end && (head.count == 0 || next <= since))) return broken();  // no progress
        if (next >= end) return std::nullopt;
        since = next;
    }
}

// Returns kExitUsage when the terms do not parse, kExitOk when the calls match and kExitNo when
// they do not. run_calls relies on the first being distinct when it decides about the reset.
int check_expectation(const Globals &g, const std::vector<std::string> &terms, const std::vector<wire::Call> &calls) {
    std::string spec, why;
    // Terms are joined by single spaces, so an expectation given as one quoted argument or as
    // several words parses alike.
    for (const std::string &t : terms) spec += (spec.empty() ? "" : " ") + t;
    const std::optional<Expectation> e = Expectation::parse(spec, &why);
    if (!e) return fail(*g.out, "calls", plain_failure(kExitUsage, "bad expectation " + why));
    const std::optional<std::string> mismatch = e->first_mismatch(calls);
    // Under JSON the object tells both results, so the mismatch goes to standard error only
    // without it.
    if (g.json())
        g.out->json_line({{"expect", spec}, {"holds", !mismatch}, {"calls", calls.size()},
                           {"mismatch", mismatch ? json(*mismatch) : json(nullptr)}});
    else if (!mismatch)
        g.out->write("as expected: " + spec + " (" + std::to_string(calls.size()) + " call(s))\n");
    if (!mismatch) return kExitOk;
    if (!g.json()) error(*g.out, "calls", "not as expected: " + *mismatch);
    return kExitNo;
}

}  // namespace

// Verdict, record count and latency stay plain numbers here, where the table turns them into
// words. A missing format, fault or remote is null, while an empty subject, group or detail stays
// an empty string.
json call_json(const wire::Call &c) {
    json j = {{"seq", wire::call_u64(c.w.seq)},
              {"time", time_text(wire::call_u64(c.w.time_us))},
              {"pid", c.w.pid},
              {"comm", c.comm},
              {"call", call_kind(c)},
              {"opcode", c.w.opcode},
              {"type", c.w.req_type},
              {"format", format_name(c.w.format) ? json(format_name(c.w.format)) : json(nullptr)},
              {"flags", c.w.flags},
              {"subject", subject_of(c)},
              {"group", c.group},
              {"outcome", outcome_name(c.w.outcome)},
              {"verdict", c.w.verdict},
              {"records", c.w.records},
              {"latency_us", c.w.latency_us},
              {"fault", c.fault.empty() ? json(nullptr) : json(c.fault)},
              {"detail", c.detail}};
    // Both names are given as soon as one is set, the other then being an empty string, so the
    // array has two elements whenever it is there.
    j["remote"] = c.remote_1.empty() && c.remote_2.empty() ? json(nullptr) : json::array({c.remote_1, c.remote_2});
    put_status(j, "status", c.w.status);
    return j;
}

int run_calls(const Globals &g, const CallsArgs &a) {
    const char *cmd = "calls";
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    if (g.verbose) error(*g.out, "", "using the bus at " + road->bus + " (" + road->why + ")");
    // A reset with nothing to show or check skips reading the journal. With --expect or a nonzero
    // |since| the calls are fetched first and the reset comes at the end.
    if (a.reset && a.expect.empty() && a.since == 0) {  // only the reset
        ControlAnswer ans;
        if (std::optional<Failure> f = control_on_bus(road->bus, wire::kControlResetCalls, "", kControlWait, &ans)) return fail(*g.out, cmd, *f);
        if (ans.status != 0) return fail(*g.out, cmd, refusal(ans));
        // The answer's body is the number of calls dropped, as decimal text; it is shown as it
        // came, or parsed into a number for JSON.
        const std::string n(ans.body.begin(), ans.body.end());
        if (g.json())
            g.out->json_line({{"reset", std::strtoull(n.c_str(), nullptr, 10)}});
        else
            g.out->write("reset: " + n + " call(s) dropped\n");
        return kExitOk;
    }
    std::vector<wire::Call> calls;
    // A failed read returns before the reset below, so the journal is not emptied unread.
    if (std::optional<Failure> f = fetch_calls(road->bus, a.since, &calls)) return fail(*g.out, cmd, *f);
    int rc = kExitOk;
    if (!a.expect.empty()) {
        rc = check_expectation(g, a.expect, calls);
    } else if (g.json()) {
        // An empty journal prints no line at all under JSON, where the table output says "no
        // calls".
        for (const wire::Call &c : calls) g.out->json_line(call_json(c));
    } else {
        g.out->write(calls.empty() ? "no calls\n" : calls_table(calls, g.out->table_width()));
    }
    // A mismatch still empties the journal, but an expectation that does not parse leaves it, so
    // the corrected command can be run against the same calls. If the reset itself fails, its exit
    // code replaces that of the expectation.
    if (a.reset && rc != kExitUsage) {
        ControlAnswer ans;
        if (std::optional<Failure> f = control_on_bus(road->bus, wire::kControlResetCalls, "", kControlWait, &ans)) return fail(*g.out, cmd, *f);
        if (ans.status != 0) return fail(*g.out, cmd, refusal(ans));
    }
    return rc;
}

}  // namespace ostrel::tool
