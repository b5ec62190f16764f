// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "options.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <ostrel_sim_clock.hpp>
#include <ostrel_version.h>

#include "journal.h"

namespace ostrel::simd {
namespace {

// A decimal count within [kMinWorkers, kMaxWorkers], nothing else.
std::optional<unsigned> worker_count(std::string_view text) {
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars reads no sign or leading space for an unsigned type and stops at the first
    // non-digit, so "+8" and "8x" are refused here while "08" reads as 8; a number too large for
    // the type sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (n < kMinWorkers || n > kMaxWorkers) return std::nullopt;
    return n;
}

// A decimal count within [0, Journal::kMaxCalls].
std::optional<size_t> journal_size(std::string_view text) {
    size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Only an upper bound is tested, since 0 is a valid size and "-1" fails in from_chars, which
    // takes a minus sign for signed types only.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > Journal::kMaxCalls)
        return std::nullopt;
    return n;
}

// The options that need a value. A name added here also needs its own branch in parse_options(),
// whose last branch reads the value of any name left over as a fault.
bool takes_value(std::string_view name) {
    for (const char *n : {"--store", "--bus", "--runtime-store", "--workers", "--fault", "--journal", "--time"})
        if (name == n) return true;
    return false;
}

}  // namespace

unsigned default_workers() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Falls back to one CPU when the call fails, for instance because the kernel's CPU mask does
    // not fit in cpu_set_t. The count is then capped: 6 CPUs give 6 workers, 64 give 16.
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(static_cast<unsigned>(cpus), 1u, kMaxDefaultWorkers);
}

std::string usage_text() {
    // The limits and defaults are plain text here, and the limits again in the refusals of
    // parse_options(), so a change to a constant such as kMaxWorkers must be carried over by hand.
    return "usage: ostrel-simd [--store DIR] [--bus PATH] [--runtime-store DIR] [--workers N]\n"
           "                   [--fault SPEC]... [--journal N] [--time WHEN [--frozen]]\n"
           "       ostrel-simd --help | --version\n"
           "The certificate service simulator on the messaging bus.\n"
           "  --store DIR    the certificate store (default: the demo store)\n"
           "  --bus PATH     where to host the bus (default: MTS_STANDIN_BUS, else\n"
           "                 $XDG_RUNTIME_DIR/ostrel/bus)\n"
           "  --runtime-store DIR\n"
           "                 where to keep the CA files that records name (default: the\n"
           "                 path of the socket served followed by .runtime-store)\n"
           "  --workers N    worker processes, 1 to 64 (default: the CPUs it may run on,\n"
           "                 at most 16)\n"
           "  --fault SPEC   inject a fault, e.g. opcode=8438,action=drop; repeatable\n"
           "  --journal N    keep the last N calls for ostrel calls, 0 to 1000000\n"
           "                 (default 10000; 0: keep none)\n"
           "  --time WHEN    start the service's clock at WHEN, RFC 3339 (e.g.\n"
           "                 2031-01-01T00:00:00Z); it runs on from there\n"
           "  --frozen       with --time: the clock stands still at WHEN\n"
           "  -h, --help     print this help and exit\n"
           "  -V, --version  print the version and exit\n"
           "Exit status: 0 stopped on SIGINT or SIGTERM, 1 cannot start, 2 usage.\n"
           "See ostrel-simd(8).\n";
}

std::string version_text() { return std::string("ostrel-simd ") + OSTREL_VERSION_STRING + "\n"; }

// Works left to right and returns at the first help, version or error, so |*s| may then be partly
// filled. A repeated option replaces its earlier value, except --fault, which adds to the list.
Parsed parse_options(int argc, const char *const *argv, Settings *s, std::string *why) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Position matters: "--help --workers 0" prints the help, "--workers 0 --help" is refused
        // before --help is reached.
        if (arg == "-h" || arg == "--help") return Parsed::help;
        if (arg == "-V" || arg == "--version") return Parsed::version;
        // Matched whole, so "--frozen=1" goes on to takes_value() and is refused as unknown.
        if (arg == "--frozen") {
            s->frozen = true;
            continue;
        }
        // --name value or --name=value.
        const size_t eq = arg.find('=');
        // Splits at the first '=' only: "--fault=opcode=8438,action=drop" gives the name --fault
        // and the value opcode=8438,action=drop. Without '=', eq is npos and the whole argument is
        // the name.
        const std::string_view name = arg.substr(0, eq);
        if (!takes_value(name)) {
            *why = "unknown option '" + std::string(arg) + "' (see ostrel-simd --help)";
            if (!arg.starts_with("-")) *why = "unexpected argument '" + std::string(arg) + "' (see ostrel-simd --help)";
            return Parsed::refused;
        }
        std::string_view value;
        // "--store --bus X" forgot the store: an option is no value (a
        // path that starts with "--" is written --store=--PATH or ./--PATH).
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
            // Steps over the argument taken as the value. A single dash does not stop it: in
            // "--workers -1" the -1 is taken, then refused by worker_count().
            value = argv[++i];
        } else {
            *why = std::string(name) + " needs a value (see ostrel-simd --help)";
            return Parsed::refused;
        }
        const std::string shown = std::string(name) + " '" + std::string(value) + "'";
        if (name == "--store" || name == "--bus" || name == "--runtime-store") {
            // An empty path, as "--store=" gives, must not reach Settings, where it would mean the
            // default: the demo store would be served unasked.
            if (value.empty()) return *why = shown + ": an empty path", Parsed::refused;
            (name == "--store" ? s->store : name == "--bus" ? s->bus : s->runtime_store) = value;
        } else if (name == "--journal") {
            const std::optional<size_t> n = journal_size(value);
            if (!n) return *why = shown + ": not a number from 0 to 1000000", Parsed::refused;
            s->journal = *n;
        } else if (name == "--time") {
            const std::optional<int64_t> t = sim::parse_when(value);
            if (!t) return *why = shown + ": not a time such as 2031-01-01T00:00:00Z", Parsed::refused;
            s->time = *t;
        } else if (name == "--workers") {
            const std::optional<unsigned> n = worker_count(value);
            // 0 is refused too, as in Settings it stands for the default count.
            if (!n) return *why = shown + ": not a number from 1 to 64", Parsed::refused;
            s->workers = *n;
        } else {
            std::string reason;
            const std::optional<FaultSpec> f = parse_fault(value, &reason);
            const std::string hint = fault_hint(reason);
            if (!f) return *why = shown + ": " + reason + (hint.empty() ? "" : "; " + hint), Parsed::refused;
            s->faults.push_back(*f);
        }
    }
    // Checked after the loop so that --frozen may stand before or after --time.
    if (s->frozen && !s->time) return *why = "--frozen needs --time WHEN (see ostrel-simd --help)", Parsed::refused;
    return Parsed::run;
}

}  // namespace ostrel::simd
