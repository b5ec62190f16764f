// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel clock show|set|advance|real: the clock of ostrel-simd's service
// (ostrel_sim_clock.hpp), read and moved through its control service.
// The registration of the evidence subcommands lives here too.
#include <ostrel_sim_control.hpp>
#include <ostrel_sim_clock.hpp>

#include "control_client.h"
#include "evidence_commands.h"
#include "options.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// Asks the simulator's clock service to show or change its clock, and registers the calls, clock
// and diff subcommands. run_clock() turns the action and its value into a ClockAsk, rejecting bad
// usage before it looks for a bus; encoded_ask() makes that the payload for control_on_bus(), and
// the ClockState decoded from the answer goes to print_clock(). Registration runs nothing: each
// callback stores a function in |*run| for the caller to call later.
std::string encoded_ask(const wire::ClockAsk &ask) {
    std::string out(sizeof ask, '\0');
    wire::WriteCursor w(reinterpret_cast<uint8_t *>(out.data()), out.size());
    wire::encode(w, ask);
    return out;
}

// Modes other than 1 and 2 read as real, 0 among them. clock_note() in control_client.cpp tests
// the same numbers, so a new mode has to be added in both.
const char *mode_name(uint32_t mode) {
    switch (mode) {
    case 1: return "offset";
    case 2: return "frozen";
    default: return "real";
    }
}

void print_clock(const Globals &g, const wire::ClockState &s) {
    // What |value| means depends on the mode: seconds of offset in mode 1, the time at which the
    // clock stands in mode 2. |now| is read the same way in each mode.
    const int64_t value = wire::signed_u64(s.value), now = wire::signed_u64(s.now);
    if (g.json()) {
        json j = {{"mode", mode_name(s.mode)}, {"now", sim::when_text(now)}, {"now_seconds", now},
                  {"frozen", s.mode == 2}};
        // The key is present in every mode, null unless the clock runs with an offset, so a reader
        // of the JSON need not test for it.
        j["offset_seconds"] = s.mode == 1 ? json(value) : json(nullptr);
        return g.out->json_line(j);
    }
    std::string line = "clock: " + std::string(mode_name(s.mode));
    if (s.mode == 1) line += " " + sim::duration_text(value);
    g.out->write(line + ", now " + sim::when_text(now) + "\n");
}

}  // namespace

int run_clock(const Globals &g, const ClockArgs &a) {
    const char *cmd = "clock";
    // Zeroed, and |value| starts at 0, so show and real send no leftover value.
    wire::ClockAsk ask{};
    int64_t value = 0;
    if (a.action == "set") {
        const std::optional<int64_t> when = sim::parse_when(a.value);
        if (!when) return fail(*g.out, cmd, plain_failure(kExitUsage, "set needs a time such as 2031-01-01T00:00:00Z, not '" + a.value + "'"));
        ask.op = wire::kClockSet;
        value = *when;
    } else if (a.action == "advance") {
        const std::optional<int64_t> by = sim::parse_duration(a.value);
        if (!by) return fail(*g.out, cmd, plain_failure(kExitUsage, "advance needs a duration such as 90d, 36h or -10m, not '" + a.value + "'"));
        ask.op = wire::kClockAdvance;
        value = *by;
    } else {
        // Only show and real get here, as the parser admits four actions. A stray value, as in
        // "clock show 90d", is a usage error rather than ignored.
        if (!a.value.empty()) return fail(*g.out, cmd, plain_failure(kExitUsage, a.action + " takes no value"));
        ask.op = a.action == "real" ? wire::kClockReal : wire::kClockShow;
    }
    // Checked after the branches so that one test covers advance, show and real alike.
    if (a.frozen && a.action != "set") return fail(*g.out, cmd, plain_failure(kExitUsage, "--frozen goes with set"));
    ask.frozen = a.frozen ? 1 : 0;
    wire::split_signed(value, ask.value);
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    if (g.verbose) error(*g.out, "", "using the bus at " + road->bus + " (" + road->why + ")");
    ControlAnswer ans;
    if (std::optional<Failure> f = control_on_bus(road->bus, wire::kControlClock, encoded_ask(ask), kControlWait, &ans)) return fail(*g.out, cmd, *f);
    // The status comes before the decoding: the body of a refusal is its message, not a
    // ClockState.
    if (ans.status != 0) return fail(*g.out, cmd, refusal(ans));
    wire::ReadCursor r(ans.body.data(), ans.body.size());
    wire::ClockState state{};
    if (!wire::decode(r, &state))
        return fail(*g.out, cmd, plain_failure(kExitFailed, "the clock on the bus at " + road->bus + " does not read"));
    // Prints the state the service sent back; nothing is worked out here from what was asked.
    print_clock(g, state);
    return kExitOk;
}

void add_evidence_commands(CLI::App &app, Globals &g, std::function<int()> *run) {
    // Static because the options write into these objects while the command line is parsed and the
    // stored functions read them later, both after this function has returned.
    static CallsArgs calls;
    static ClockArgs clock;
    static DiffArgs diff;
    auto *c = app.add_subcommand("calls", "Print ostrel-simd's journal of calls, check what a test expects of it, or empty it");
    c->add_option("--since", calls.since, "Only the calls from this sequence number on");
    c->add_flag("--reset", calls.reset, "Empty the journal (after printing or checking, when asked to)");
    c->add_option("--expect", calls.expect,
                  "Check the journal against SPEC, e.g. 'verify=2 get-all>=1 order=verify,get-all max-latency=50ms' "
                  "(see ostrel(1)); exit 1 with the first mismatch")
        ->type_name("SPEC");
    add_shared_options(c, g, kJsonOption | kBusOption)->description("Print each call as one line of JSON");
    // |g| is captured by reference and must live until |*run| has been called; |run| itself is
    // needed only while parsing.
    c->callback([run, &g] { *run = [&g] { return run_calls(g, calls); }; });

    auto *k = app.add_subcommand("clock", "Show or move the clock of ostrel-simd's service");
    k->add_option("ACTION", clock.action, "show, set WHEN, advance DURATION or real")
        ->required()
        ->check(CLI::IsMember({"show", "set", "advance", "real"}));
    // Not required here, because show and real take none: a missing VALUE arrives as an empty
    // string and run_clock() judges it by the action.
    k->add_option("VALUE", clock.value, "For set: a time, RFC 3339 (2031-01-01T00:00:00Z); for advance: 90d, 36h, -10m");
    k->add_flag("--frozen", clock.frozen, "With set: the clock stands still at the time");
    add_shared_options(k, g, kJsonOption | kBusOption);
    k->callback([run, &g] { *run = [&g] { return run_clock(g, clock); }; });

    auto *d = app.add_subcommand("diff", "Compare a conversation with the service with a golden one: two captures or two journals");
    d->add_option("EXPECTED", diff.expected, "The golden capture (ostrel capture) or journal (ostrel calls --json) ('-': standard input)")
        ->required();
    d->add_option("ACTUAL", diff.actual, "The capture or journal to compare with it ('-': standard input)")->required();
    d->add_option("--mask", diff.masks, "Take this regular expression out of every message before comparing (repeatable)")
        ->type_name("REGEX");
    d->add_option("--svg", diff.svg, "Draw both captures' sequence charts side by side, the first difference marked")
        ->type_name("FILE");
    // No bus option, unlike the two above: diff works on recorded input alone.
    add_shared_options(d, g, kJsonOption);
    d->callback([run, &g] { *run = [&g] { return run_diff(g, diff); }; });
}

}  // namespace ostrel::tool
