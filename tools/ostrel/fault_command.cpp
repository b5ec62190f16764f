// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel fault add|list|clear: the faults that ostrel-simd injects, changed
// at run time through its control service on the bus
// (ostrel_sim_control.hpp).  The registration of the operating subcommands
// lives here too.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <mts_standin.h>

#include "control_client.h"
#include "faults.h"
#include "ops_commands.h"
#include "options.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// The faults of a list-faults answer, as JSON, and as lines
// "N: SPEC (hit H of M)"; false for an answer that does not read.
bool read_fault_list(const Bytes &body, json *faults, std::string *lines) {
    // One cursor serves the head and the entries: decoding the head leaves it at the first entry,
    // and each decode moves it on to the next.
    wire::ReadCursor r(body.data(), body.size());
    wire::FaultListHead head{};
    if (!wire::decode_fault_list(r, &head)) return false;
    *faults = json::array();
    for (uint32_t i = 0; i < head.count; ++i) {
        wire::FaultEntry e{};
        // Entries read so far stay in |faults| and |lines|, so the caller must not print either
        // after false.
        if (!wire::decode(r, &e)) return false;
        // Joins each counter from its wire form into one 64-bit number for both the JSON and the
        // text.
        const uint64_t hit = wire::join_u64(e.hit), matched = wire::join_u64(e.matched);
        faults->push_back({{"id", e.id}, {"fault", e.fault}, {"hit", hit}, {"matched", matched}});
        *lines += std::to_string(e.id) + ": " + e.fault + " (hit " + std::to_string(hit) + " of " +
                  std::to_string(matched) + ")\n";
    }
    return true;
}

// Whatever is neither add nor list becomes a clear, so the action must have been checked before;
// the ACTION option admits just the three words.
uint32_t opcode_of(const std::string &action) {
    return action == "add" ? wire::kControlAddFault
           : action == "list" ? wire::kControlListFaults
                              : wire::kControlClearFaults;
}

std::string text_of(const Bytes &body) { return std::string(body.begin(), body.end()); }

}  // namespace

// Checks the arguments, finds the bus, sends one control request and prints its answer in the form
// that the action calls for. Each failure goes through fail, whose result is the exit code.
int run_fault(const Globals &g, const FaultArgs &a) {
    const char *cmd = "fault";
    std::string why, spec;
    if (a.action == "add") {
        // The SPEC is parsed here before a bus is looked for, so a mistake in it ends with
        // kExitUsage without any request being sent.
        const auto f = ostrel::simd::parse_fault(a.spec, &why);
        if (!f) {
            const int rc = fail(*g.out, cmd, plain_failure(kExitUsage, "bad fault '" + a.spec + "': " + why));
            // The hint follows the error as a line of its own and is not part of the JSON object.
            // |rc| holds the exit code meanwhile.
            if (const std::string hint = ostrel::simd::fault_hint(why); !hint.empty()) error(*g.out, cmd, hint);
            return rc;
        }
        // What is sent is the parsed fault written out again by fault_text, not the user's own
        // spelling.
        spec = ostrel::simd::fault_text(*f);
    } else if (!a.spec.empty()) {
        // The command line parser accepts a SPEC with any action, so list and clear refuse it
        // here.
        return fail(*g.out, cmd, plain_failure(kExitUsage, a.action + " takes no SPEC"));
    }
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    if (g.verbose) error(*g.out, "", "using the bus at " + road->bus + " (" + road->why + ")");
    ControlAnswer ans;
    // A failure returned here means that the exchange itself did not succeed; an answer that
    // carries a refusal is told apart by its status below. For list and clear |spec| is empty.
    if (const std::optional<Failure> f = control_on_bus(road->bus, opcode_of(a.action), spec, kControlWait, &ans))
        return fail(*g.out, cmd, *f);
    const std::string text = text_of(ans.body);
    // The status comes before any use of the body as a result: on a refusal the body is not the
    // added fault, list or count that the branches below expect.
    if (ans.status != 0) return fail(*g.out, cmd, refusal(ans));
    if (a.action == "add") {
        if (g.json())
            g.out->json_line({{"added", text}});
        else
            g.out->write("fault added: " + text + "\n");
    } else if (a.action == "list") {
        json faults;
        std::string lines;
        // The whole list is decoded before anything is written, so a list that breaks off midway
        // gives an error and no partial output.
        if (!read_fault_list(ans.body, &faults, &lines))
            return fail(*g.out, cmd, plain_failure(kExitFailed, "the fault list on the bus at " + road->bus + " does not read"));
        if (g.json())
            g.out->json_line({{"faults", faults}});
        else
            g.out->write(lines.empty() ? "no faults\n" : lines);
    } else {
        char *end = nullptr;
        // The answer to a clear must be a decimal number to its end. The test for empty text is
        // needed because strtoul gives 0 for it and leaves |end| at the terminator, which would
        // pass as "cleared 0".
        const unsigned long cleared = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0')
            return fail(*g.out, cmd, plain_failure(kExitFailed, "the answer on the bus at " + road->bus + " is not ostrel-simd's"));
        if (g.json())
            g.out->json_line({{"cleared", cleared}});
        else
            g.out->write("cleared " + text + " fault(s)\n");
    }
    return kExitOk;
}

// Parsing only stores a closure in |*run|; the caller runs it afterwards. The argument structs are
// static because the options write to them, and the closures read them, after this function has
// returned. |g| is held by reference and must outlive both.
void add_ops_commands(CLI::App &app, Globals &g, std::function<int()> *run) {
    static MonitorArgs m;
    static FaultArgs f;
    static SyncArgs s;
    auto *mon = app.add_subcommand("monitor", "Print every message that crosses ostrel-simd's bus, decoded");
    // Only the bus option is added here; the JSON one is added separately below, so that its
    // description can be replaced for this subcommand.
    add_shared_options(mon, g, kBusOption);
    mon->add_option("--opcode", m.opcodes, "Show only messages of this opcode (repeatable)");
    mon->add_option("--endpoint", m.endpoints, "Show only messages from or to this pid, command or conn:N (repeatable)");
    mon->add_option("--count", m.count, "Stop after this many messages");
    mon->add_option("--timeout", m.timeout, "Stop after this many seconds");
    mon->add_flag("--hex", m.hex, "Also show each payload's bytes in hexadecimal");
    mon->add_flag("--all", m.all, "Also show the control traffic of ostrel runs (who serves the bus, ostrel fault)");
    add_shared_options(mon, g, kJsonOption)->description("Print each message as one line of JSON");
    mon->footer("Exit codes:\n"
                "  0  stopped by a signal, after --count messages or after --timeout\n"
                "  1  fewer messages than --count came before --timeout\n"
                "  2  the command line is wrong\n"
                "  4  the bus cannot be reached, refuses to be monitored or goes away\n"
                "  5  standard output cannot be written");
    mon->callback([run, &g] { *run = [&g] { return run_monitor(g, m); }; });

    auto *fault = app.add_subcommand("fault", "Add, list or clear the faults that ostrel-simd injects");
    fault->add_option("ACTION", f.action, "add, list or clear")->required()->check(CLI::IsMember({"add", "list", "clear"}));
    // Not marked as required, since only add takes a SPEC; run_fault checks it against the action.
    fault->add_option("SPEC", f.spec, "For add: the fault, e.g. opcode=8438,type=3,action=drop (see ostrel-simd(8))");
    add_shared_options(fault, g, kJsonOption | kBusOption);
    fault->footer("Exit codes:\n"
                  "  0  done\n"
                  "  2  the command line is wrong, or SPEC is no fault (see ostrel-simd(8), FAULTS)\n"
                  "  4  no ostrel-simd on the bus, or it refused\n"
                  "  5  standard output cannot be written");
    fault->callback([run, &g] { *run = [&g] { return run_fault(g, f); }; });

    auto *sync = app.add_subcommand(
        "sync", "Wait until ostrel-simd has read every change made to its store and sent its notifications");
    // The range refuses 0 and anything above kMaxSyncSeconds while the command line is parsed,
    // before run_sync is called.
    sync->add_option("--timeout", s.timeout, "Wait at most this many seconds (default 10)")
        ->check(CLI::Range(1u, kMaxSyncSeconds));
    add_shared_options(sync, g, kJsonOption | kBusOption);
    sync->callback([run, &g] { *run = [&g] { return run_sync(g, s); }; });
}

}  // namespace ostrel::tool
