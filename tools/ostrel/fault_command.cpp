// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel fault add|list|clear: the faults that ostrel-simd injects, changed
// at run time through its control service on the bus
// (ostrel_simd_control.hpp).  The registration of both operating
// subcommands lives here too.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mts_standin.h>
#include <ostrel_simd_control.hpp>

#include "faults.h"
#include "ops_commands.h"
#include "options.h"
#include "road.h"

namespace ostrel::tool {

namespace {

constexpr uint32_t kControlWait = 5;  // seconds for the daemon's answer

struct ControlAnswer {
    uint32_t status = 0;
    std::string text;
};

// One control request over the bus at |path|; the failure when it got no
// answer of ostrel-simd's.
std::optional<Failure> control(const std::string &path, uint32_t opcode, const std::string &payload,
                               ControlAnswer *out) {
    setenv("MTS_STANDIN_BUS", path.c_str(), 1);
    const endpoint ep = mts_standin_open();
    msg_handle sent, reply;
    const void *data = payload.empty() ? nullptr : payload.data();
    if (mts_send(ep, ostrel::simd::kControlAddr, opcode, data, static_cast<uint32_t>(payload.size()), &sent, 0, 0) != 0) {
        const int err = errno;
        mts_standin_close(ep);
        return plain_failure(kExitFailed, "cannot reach ostrel-simd on the bus at " + path + ": " + bus_problem(err));
    }
    const uint32_t token = mts_rr_token_get(&sent);
    mts_drop(ep, &sent);
    if (!receive(ep, token, kControlWait, &reply)) {
        const int err = errno;
        mts_standin_close(ep);
        return plain_failure(kExitFailed, "no answer from ostrel-simd on the bus at " + path + ": " + std::strerror(err));
    }
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&reply));
    const uint32_t n = mts_payload_size(&reply);
    const bool ok = p != nullptr && n >= 4;
    if (ok) {
        out->status = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        out->text.assign(reinterpret_cast<const char *>(p) + 4, n - 4);
    }
    mts_drop(ep, &reply);
    mts_standin_close(ep);
    if (!ok) return plain_failure(kExitFailed, "the answer on the bus at " + path + " is not ostrel-simd's");
    return std::nullopt;
}

json fault_list_json(const std::string &text) {
    json faults = json::array();
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        unsigned id = 0;
        unsigned long long hit = 0, matched = 0;
        char spec[512];
        if (std::sscanf(line.c_str(), "%u: %511s (hit %llu of %llu)", &id, spec, &hit, &matched) == 4)
            faults.push_back({{"id", id}, {"fault", spec}, {"hit", hit}, {"matched", matched}});
    }
    return {{"faults", faults}};
}

uint32_t opcode_of(const std::string &action) {
    return action == "add" ? ostrel::simd::kControlAddFault
           : action == "list" ? ostrel::simd::kControlListFaults
                              : ostrel::simd::kControlClearFaults;
}

}  // namespace

int run_fault(const Globals &g, const FaultArgs &a) {
    const char *cmd = "fault";
    std::string why, spec;
    if (a.action == "add") {
        const auto f = ostrel::simd::parse_fault(a.spec, &why);
        if (!f) return fail(cmd, plain_failure(kExitUsage, "bad fault '" + a.spec + "': " + why));
        spec = ostrel::simd::fault_text(*f);
    } else if (!a.spec.empty()) {
        return fail(cmd, plain_failure(kExitUsage, a.action + " takes no SPEC"));
    }
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(cmd, failure);
    if (g.verbose) error("", "using the bus at " + road->bus + " (" + road->why + ")");
    ControlAnswer ans;
    if (const std::optional<Failure> f = control(road->bus, opcode_of(a.action), spec, &ans)) return fail(cmd, *f);
    if (ans.status != 0)
        return fail(cmd, plain_failure(kExitFailed, "ostrel-simd refused: " +
                                                        std::string(std::strerror(static_cast<int>(ans.status))) +
                                                        ": " + ans.text));
    if (a.action == "add") {
        if (g.json())
            Output::json_line({{"added", ans.text}});
        else
            Output::write("fault added: " + ans.text + "\n");
    } else if (a.action == "list") {
        if (g.json())
            Output::json_line(fault_list_json(ans.text));
        else
            Output::write(ans.text.empty() ? "no faults\n" : ans.text);
    } else {
        if (g.json())
            Output::json_line({{"cleared", std::stoul(ans.text)}});
        else
            Output::write("cleared " + ans.text + " fault(s)\n");
    }
    return kExitOk;
}

void add_ops_commands(CLI::App &app, Globals &g, std::function<int()> *run) {
    static MonitorArgs m;
    static FaultArgs f;
    auto *mon = app.add_subcommand("monitor", "Print every message that crosses ostrel-simd's bus, decoded");
    add_shared_options(mon, g, kBusOption);
    mon->add_option("--opcode", m.opcodes, "Show only messages of this opcode (repeatable)");
    mon->add_option("--endpoint", m.endpoints, "Show only messages from or to this pid, command or conn:N (repeatable)");
    mon->add_option("--count", m.count, "Stop after this many messages");
    mon->add_option("--timeout", m.timeout, "Stop after this many seconds");
    mon->add_flag("--hex", m.hex, "Also show each payload's bytes in hexadecimal");
    add_shared_options(mon, g, kJsonOption)->description("Print each message as one line of JSON");
    mon->callback([run, &g] { *run = [&g] { return run_monitor(g, m); }; });

    auto *fault = app.add_subcommand("fault", "Add, list or clear the faults that ostrel-simd injects");
    fault->add_option("ACTION", f.action, "add, list or clear")->required()->check(CLI::IsMember({"add", "list", "clear"}));
    fault->add_option("SPEC", f.spec, "For add: the fault, e.g. opcode=8438,type=3,action=drop (see ostrel-simd(8))");
    add_shared_options(fault, g, kJsonOption | kBusOption);
    fault->callback([run, &g] { *run = [&g] { return run_fault(g, f); }; });
}

}  // namespace ostrel::tool
