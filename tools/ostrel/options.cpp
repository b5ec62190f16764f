// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstdlib>
#include <filesystem>

#include <ostrel_sim.hpp>

namespace ostrel::tool {

namespace {

// Declares the options that subcommands share and settles the store directory after parsing.
// add_tool_options and add_shared_options bind options to fields of Globals, so that object must
// outlive the parse. settle_options runs afterwards, because only then is it known whether --store
// was given; if not, OSTREL_STORE may replace the demo store.
CLI::Option *json_option(CLI::App *sub, Globals &g) {
    const CLI::Validator style(
        [](std::string &value) -> std::string {
            // The rewritten value is kept because this validator is attached with transform; check
            // would discard the change.
            if (value == "true") value = "pretty";  // the bare flag
            if (value == "pretty" || value == "short") return "";
            return "the JSON style is pretty (the default) or short, not \"" + value + "\"";
        },
        "", "JSON style");
    return sub->add_flag("--json", g.json_style, "Print the result as JSON (--json=short: on one line)")
        ->transform(style)
        ->option_text("[=short]");
}

// |path| as an absolute path, so that a store's mapping holds whatever the
// current directory.
std::string absolute(const std::string &path) {
    // With an error code this does not throw; on failure the path comes back unchanged.
    // Normalizing works on the text alone: "/a/b/../c" becomes "/a/c" without resolving links.
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

void add_tool_options(CLI::App &app, Globals &g) {
    // Set before parsing, so it stands unless --store overwrites it.
    g.store = ostrel::sim::demo_store_dir();
    app.add_option("--store", g.store,
                   "The simulator's certificate store directory (default: OSTREL_STORE, else the demo store)")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--no-sim", g.no_sim, "Do not attach the simulator; talk to whatever serves the service address");
    app.add_option("--vdc", g.vdc, "The VDC number the system manager stand-in reports (default: SYSMGR_VDC, or 1)");
    app.add_flag("--trace", g.trace, "Show the library's codec trace lines, on standard error");
    app.add_flag("-v,--verbose", g.verbose,
                 "Say on standard error what serves the requests, a bus or the simulator, and why");
    app.add_option("--time", g.time,
                   "The simulator in process answers by a clock set to this time, RFC 3339 (2031-01-01T00:00:00Z); "
                   "it runs on from there (on a bus: ostrel clock set)")
        ->type_name("WHEN")
        ->check(CLI::Validator(
            [](std::string &value) -> std::string {
                // An empty string accepts the value. The time is only checked here; g.time keeps
                // the text.
                return sim::parse_when(value) ? "" : "not a time such as 2031-01-01T00:00:00Z: " + value;
            },
            "", "RFC 3339 time"));
    app.add_flag("-q,--quiet", g.quiet,
                 "Print nothing on standard output, and no notes: the exit code and errors tell");
}

CLI::Option *add_shared_options(CLI::App *sub, Globals &g, unsigned which) {
    if ((which & kBusOption) != 0)
        sub->add_option("--bus", g.bus, "Talk to the service on this bus socket (see ENVIRONMENT in ostrel(1))")
            ->type_name("PATH");
    return (which & kJsonOption) != 0 ? json_option(sub, g) : nullptr;
}

std::optional<Failure> settle_options(const CLI::App &app, Globals &g) {
    g.store_named = app.get_option("--store")->count() > 0;
    const char *env = std::getenv("OSTREL_STORE");
    // --store wins over the environment, and an empty OSTREL_STORE counts as unset.
    if (!g.store_named && env != nullptr && env[0] != '\0') {
        std::error_code ec;
        // The parser's ExistingDirectory check never sees this value, so it is checked here.
        if (!std::filesystem::is_directory(env, ec))
            return plain_failure(kExitUsage, std::string("OSTREL_STORE: no such directory: ") + env);
        g.store = env;
        g.store_from_env = true;
    }
    // Resolved against the current directory, so this must run before anything changes it.
    g.store = absolute(g.store);
    return std::nullopt;
}

}  // namespace ostrel::tool
