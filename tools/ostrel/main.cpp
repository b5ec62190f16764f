// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel: every operation of the certificate library from the command line,
// against the certificate service simulator attached in process.
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include <CLI/CLI.hpp>
#include <ostrel_version.h>

#include "capture_commands.h"
#include "commands.h"
#include "evidence_commands.h"
#include "ops_commands.h"
#include "options.h"
#include "run_command.h"
#include "usage.h"

using namespace ostrel::tool;

namespace {

// Builds the command-line grammar, turns the parsed line into one deferred call and hands that
// call's exit status back to the shell. Registration ties each option to a field of Globals or
// Commands, and parsing fills those fields and stores the chosen subcommand's call in
// Commands::run. The call is made only once parsing has succeeded, the output is configured and
// the global options are settled. Globals, Commands and the CLI::App are therefore shared by
// reference and have to live until the call returns. Whatever the outcome, main closes standard
// output last, and a failed write replaces the status.
const char kExitCodes[] =
    "Exit codes:\n"
    "  0  done; the certificate is valid, not revoked; the group is in use\n"
    "  1  the answer is no: not valid, revoked, group not in use, too few notifications\n"
    "  2  the command line is wrong; also a record or CA position that the input does not have\n"
    "  3  revocation status unknown: no CRL in the store covers the certificate\n"
    "  4  the library or the certificate service reported an error\n"
    "  5  a file cannot be read or written, or is not valid input; standard output cannot be written\n"
    "\n"
    "Inputs (certificates, payloads, JSON) are regular files or pipes, or '-' for standard input, of at most ";

// --json and --bus, for a subcommand that talks to the service.
CLI::Option *service_options(CLI::App *sub, Globals &g) { return add_shared_options(sub, g, kJsonOption | kBusOption); }

// Adds --format, accepting exactly these four spellings: "der" passes, "Der" is refused while
// parsing and so ends as a usage failure. Without the option, *format keeps its initial value.
CLI::Option *format_option(CLI::App *sub, std::string *format) {
    return sub->add_option("--format", *format, "Certificate format: DER or PEM (default: PEM if the file holds PEM)")
        ->check(CLI::IsMember({"DER", "PEM", "der", "pem"}));
}

// Flushes and closes standard output: a run whose output did not all get
// written fails, whatever it found.
int finish_output(Output &out, const std::string &command, int rc) {
    // close() gives 0 or an errno value, which strerror below turns into text.
    const int failed = out.close();
    if (failed == 0) return rc;
    // With the command "verify" the line starts "ostrel verify: "; when the command line failed
    // before a name was known, it starts "ostrel: ".
    std::fprintf(stderr, "ostrel%s%s: cannot write standard output: %s\n", command.empty() ? "" : " ",
                 command.c_str(), std::strerror(failed));
    // Replaces even a failing rc, since a reader of truncated output could not rely on the answer
    // that rc stands for.
    return kExitInput;
}

// The subcommands' arguments, and the run that the parsed one chose.
struct Commands {
    // The option definitions hold references to these fields, so the struct must stay in place
    // from registration until run has returned.
    VerifyArgs verify;
    RevocationArgs revocation;
    CertsArgs certs;
    LdapArgs ldap;
    WatchArgs watch;
    DecodeArgs decode;
    EncodeArgs encode;
    PathsArgs paths;
    CaNameArgs ca_name;
    std::string help_topic;
    // Empty until a subcommand's callback fills it during parsing; parse_and_run tests for that
    // before calling it.
    std::function<int()> run;
};

// Once |sub| is parsed, the run is |fn| on the globals and its arguments.
template <typename Args>
void runs(CLI::App *sub, const Globals &g, const Args &args, int (*fn)(const Globals &, const Args &),
          Commands &c) {
    // Two steps: the outer lambda runs inside app.parse() and only stores the inner one, which
    // parse_and_run calls later. args is captured by reference because runs() is called before
    // parsing; a copy would hold the defaults rather than the user's values.
    sub->callback([&g, &args, fn, &c] { c.run = [&g, &args, fn] { return fn(g, args); }; });
}

void add_verify(CLI::App &app, Globals &g, Commands &c) {
    VerifyArgs &a = c.verify;
    auto *v = app.add_subcommand("verify", "Have the service verify a certificate (kiv_verify_cert)");
    v->add_option("CERT", a.cert, "Certificate file, DER or PEM ('-': standard input)")->required();
    format_option(v, &a.format);
    v->add_option("--flags", a.flags, "Verification flag word (simulator: 1 CRL check, 2 whole chain, 4 no time)");
    // Takes exactly two values, so in "--remote A B cert.pem" the third word is left for CERT; a
    // single name is a parse error.
    v->add_option("--remote", a.remote, "Remote verification with these two names (kiv_verify_cert_remote)")
        ->expected(2)
        ->type_name("NAME");
    v->add_option("--remote-flags", a.remote_flags, "Remote flag word, ORed into the flags");
    v->add_flag("--async", a.async, "Build, send, receive and dispatch the request step by step");
    service_options(v, g);
    runs(v, g, a, run_verify, c);
}

void add_revocation(CLI::App &app, Globals &g, Commands &c) {
    RevocationArgs &a = c.revocation;
    auto *r = app.add_subcommand("revocation-check", "Have the service check a certificate's revocation status");
    r->add_option("CERT", a.cert, "Certificate file, DER or PEM ('-': standard input)")->required();
    format_option(r, &a.format);
    r->add_flag("--async", a.async, "Build, send, receive and dispatch the request step by step");
    service_options(r, g);
    runs(r, g, a, run_revocation, c);
}

void add_certs_and_ldap(CLI::App &app, Globals &g, Commands &c) {
    auto *certs =
        app.add_subcommand("certs", "List every certificate record the service holds (kiv_get_all_cert_info)");
    certs->add_option("--save", c.certs.save,
                      "Also write the records as a certificate information reply payload ('-': standard output, "
                      "instead of the table)")
        ->type_name("FILE");
    certs->add_flag("--async", c.certs.async, "Build, send, receive and dispatch the request step by step");
    service_options(certs, g);
    runs(certs, g, c.certs, run_certs, c);

    auto *ldap = app.add_subcommand("ldap-group", "Ask whether an LDAP server group is in use");
    ldap->add_option("NAME", c.ldap.name, "The group name")->required();
    service_options(ldap, g);
    runs(ldap, g, c.ldap, run_ldap, c);
}

void add_watch(CLI::App &app, Globals &g, Commands &c) {
    auto *w = app.add_subcommand("watch", "Register for notifications and print each one as it arrives");
    w->add_option("--count", c.watch.count, "Stop after this many notifications (0, the default: no limit)");
    w->add_option("--timeout", c.watch.timeout, "Stop after this many seconds (0, the default: no limit)");
    // Replaces the help text of the option that service_options returns, for this subcommand only.
    service_options(w, g)->description("Print each notification as one line of JSON");
    runs(w, g, c.watch, run_watch, c);
}

void add_codec(CLI::App &app, Globals &g, Commands &c) {
    auto *d = app.add_subcommand("decode", "Decode a certificate information reply payload into records");
    d->add_option("FILE", c.decode.file, "The payload file ('-': standard input)")->required();
    add_shared_options(d, g, kJsonOption);
    runs(d, g, c.decode, run_decode, c);

    EncodeArgs &a = c.encode;
    auto *e = app.add_subcommand("encode", "Encode records from JSON into a certificate information reply payload");
    e->add_option("FILE", a.file, "JSON: a list of records, or {\"records\": [...]} ('-': standard input)")
        ->required();
    // a.out stays empty when the option is absent, and run_encode reads empty as "-".
    e->add_option("-o,--output", a.out, "Write the payload here ('-', the default: standard output, not a terminal)")
        ->type_name("FILE");
    e->add_flag("--hex", a.hex, "Write the payload as hexadecimal text");
    // No shared options are added here: run_encode writes the payload in one form or the other and
    // does not consult the JSON setting.
    runs(e, g, a, run_encode, c);
}

void add_store(CLI::App &app, Globals &g, Commands &c) {
    auto *p = app.add_subcommand("paths", "Show the persistent and runtime certificate store of the current VDC");
    p->add_flag("--remote", c.paths.remote, "Set the remote lookup flag first");
    add_shared_options(p, g, kJsonOption);
    runs(p, g, c.paths, run_paths, c);

    CaNameArgs &a = c.ca_name;
    auto *n = app.add_subcommand("ca-name", "Print the name of the CA at a position of a record's CA list");
    n->add_option("CERTINFO_FILE", a.file, "A certificate information reply payload ('-': standard input)")
        ->required();
    // Position 0 is answered from the record's own first_ca_name; from 1 up the name comes from a
    // file in the runtime store. A position past the list is reported by run_ca_name, not by the
    // parser.
    n->add_option("INDEX", a.index, "The position in the CA list (0: from the record itself)")->required();
    // Counts from zero: for a payload of one record, --record 1 is refused with "holds 1 record,
    // no record 1".
    n->add_option("--record", a.record, "Which record of the payload (default 0)");
    n->add_flag("--remote", a.remote, "Set the remote lookup flag first (look in the remote runtime store)");
    // Takes --bus, unlike decode and paths, because a position from 1 up may need a session with
    // the service to find the runtime store.
    add_shared_options(n, g, kJsonOption | kBusOption);
    runs(n, g, a, run_ca_name, c);
}

// ostrel help [SUBCOMMAND]: the help that --help prints.
int run_help(Output &out, const CLI::App &app, const std::string &topic) {
    if (topic.empty()) {
        out.write(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
        return kExitOk;
    }
    // An empty filter yields every registered subcommand; the call without arguments, used after
    // parsing, yields only those that were parsed.
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_name() != topic) continue;
        // The name passed in makes the usage line read "ostrel verify" rather than "verify" alone.
        out.write(sub->get_formatter()->make_help(sub, app.get_name() + " " + topic, CLI::AppFormatMode::Normal));
        return kExitOk;
    }
    return fail(out, "help", plain_failure(kExitUsage, "unknown subcommand \"" + topic + "\"; the subcommands are " +
                                                      subcommand_list(app)));
}

void add_help(CLI::App &app, Globals &g, Commands &c) {
    auto *h = app.add_subcommand("help", "Print the help of ostrel, or of one subcommand (as --help does)");
    h->add_option("SUBCOMMAND", c.help_topic, "The subcommand whose help to print");
    // Does not go through runs(), as run_help needs the app itself instead of an argument struct.
    // The help is built when run is called, by which time every subcommand is registered.
    h->callback([&app, &g, &c] { c.run = [&app, &g, &c] { return run_help(*g.out, app, c.help_topic); }; });
}

// Parses the command line and runs the subcommand, which writes to |out|;
// |*command| is its name.
int parse_and_run(int argc, char **argv, Output &out, std::string *command) {
    // kExitCodes ends in the middle of a sentence, "of at most "; the size limit and the full stop
    // complete it.
    const std::string footer = std::string(kExitCodes) + kMaxInputText + ".";
    CLI::App app{"ostrel - the certificate library's operations, against the certificate service simulator"};
    app.name("ostrel");
    app.footer(footer);
    app.set_version_flag("-V,--version", "ostrel " OSTREL_VERSION_STRING);
    app.require_subcommand(1);
    // Lets a global option follow the subcommand's name. Subcommands inherit this setting when
    // they are created, so it has to come before the add_ calls.
    app.fallthrough();

    Globals g;
    g.out = &out;
    Commands c;
    add_tool_options(app, g);
    for (auto add : {add_verify, add_revocation, add_certs_and_ldap, add_watch, add_codec, add_store}) add(app, g, c);
    add_ops_commands(app, g, &c.run);
    add_capture_commands(app, g, &c.run);
    add_run_command(app, g, &c.run);
    add_evidence_commands(app, g, &c.run);
    add_help(app, g, c);  // last, so that it lists every subcommand
    // The operating subcommands say their own exit codes; the others share the tool's.
    for (CLI::App *sub : app.get_subcommands({}))
        if (sub->get_footer().empty()) sub->footer(footer);

    try {
        // Runs the subcommand callbacks too, but they only store c.run, so no command's work
        // happens inside this try block.
        app.parse(argc, argv);
    } catch (const CLI::ParseError &err) {
        // CLI11 reports --help and --version as exceptions with exit code 0, and app.exit() prints
        // their text.
        if (err.get_exit_code() == 0) return app.exit(err) == 0 ? kExitOk : kExitUsage;  // --help, --version
        // After a failed parse g may be only partly filled, so the quiet and JSON settings are
        // taken from the raw arguments to report the error in the requested form.
        g.out->configure(quiet_in(argc, argv), json_style_in(argc, argv));
        const Failure f = usage_failure(app, err, command);
        return fail(*g.out, *command, f);
    }
    if (!app.get_subcommands().empty()) *command = app.get_subcommands().front()->get_name();
    // Comes before settle_options so that a failure there is already reported in the chosen style.
    g.out->configure(g.quiet, json_style_of(g.json_style));
    if (const std::optional<Failure> f = settle_options(app, g)) return fail(*g.out, *command, *f);
    // The command that run starts writes to standard output itself, and
    // run writes nothing there.
    if (*command != "run") g.out->take_stdout(g.trace);
    return c.run ? c.run() : kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
    // Expected failures are handled where they happen; this only keeps an
    // unexpected one (memory) from aborting the process.
    Output out;
    // Both this and out are declared outside the try block, so finish_output can still flush and
    // name the command after an exception.
    std::string command;
    // Remains the exit status if parse_and_run throws, as rc is assigned only when it returns.
    int rc = kExitInput;
    try {
        rc = parse_and_run(argc, argv, out, &command);
    } catch (const std::bad_alloc &) {
        // Writes a fixed string, with no formatting or allocation of its own. This handler must
        // precede the std::exception one, which would also match bad_alloc.
        std::fputs("ostrel: out of memory\n", stderr);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ostrel: %s\n", e.what());
    } catch (...) {
        std::fputs("ostrel: unexpected failure\n", stderr);
    }
    return finish_output(out, command, rc);
}
