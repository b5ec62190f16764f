// ostrel: every operation of the certificate library from the command line,
// against the certificate service simulator attached in process.
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"

using namespace ostrel::tool;

namespace {

const char kExitCodes[] =
    "Exit codes:\n"
    "  0  done; the certificate is valid, not revoked; the group is in use\n"
    "  1  the answer is no: not valid, revoked, group not in use, too few notifications\n"
    "  2  the command line is wrong\n"
    "  3  revocation status unknown: no CRL in the store covers the certificate\n"
    "  4  the library or the certificate service reported an error\n"
    "  5  a file cannot be read or written, or is not valid input";

CLI::Option *json_flag(CLI::App *sub, bool *json) {
    return sub->add_flag("--json", *json, "Print the result as JSON");
}

CLI::Option *format_option(CLI::App *sub, std::string *format) {
    return sub->add_option("--format", *format, "Certificate format: DER or PEM (default: PEM if the file holds PEM)")
        ->check(CLI::IsMember({"DER", "PEM", "der", "pem"}));
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"ostrel - the certificate library's operations, against the certificate service simulator"};
    app.name("ostrel");
    app.footer(kExitCodes);
    app.set_version_flag("--version", "ostrel 1.0.0");
    app.require_subcommand(1);
    app.fallthrough();

    Globals g;
    g.store = ostrel::sim::demo_store_dir();
    CLI::Option *store_option =
        app.add_option("--store", g.store, "The simulator's certificate store directory (default: the demo store)")
            ->envname("OSTREL_STORE")
            ->check(CLI::ExistingDirectory);
    app.add_flag("--no-sim", g.no_sim, "Do not attach the simulator; talk to whatever serves the service address");
    app.add_option("--vdc", g.vdc, "The VDC number the system manager stand-in reports (default: SYSMGR_VDC, or 1)");
    app.add_flag("--trace", g.trace, "Show the library's codec trace lines, on standard error");
    app.add_flag("-v,--verbose", g.verbose, "Say on standard error what serves the requests: a bus, or the simulator");

    std::function<int()> run;

    VerifyArgs verify;
    auto *v = app.add_subcommand("verify", "Have the service verify a certificate (kiv_verify_cert)");
    v->add_option("CERT", verify.cert, "Certificate file, DER or PEM ('-': standard input)")->required();
    format_option(v, &verify.format);
    v->add_option("--flags", verify.flags, "Verification flag word (simulator: 1 CRL check, 2 whole chain, 4 no time)");
    v->add_option("--remote", verify.remote, "Remote verification with these two names (kiv_verify_cert_remote)")
        ->expected(2)
        ->type_name("NAME");
    v->add_option("--remote-flags", verify.remote_flags, "Remote flag word, ORed into the flags");
    v->add_flag("--async", verify.async, "Build, send, receive and dispatch the request step by step");
    json_flag(v, &verify.json);
    v->callback([&] { run = [&] { return run_verify(g, verify); }; });

    RevocationArgs revocation;
    auto *r = app.add_subcommand("revocation-check", "Have the service check a certificate's revocation status");
    r->add_option("CERT", revocation.cert, "Certificate file, DER or PEM ('-': standard input)")->required();
    format_option(r, &revocation.format);
    r->add_flag("--async", revocation.async, "Build, send, receive and dispatch the request step by step");
    json_flag(r, &revocation.json);
    r->callback([&] { run = [&] { return run_revocation(g, revocation); }; });

    CertsArgs certs;
    auto *c = app.add_subcommand("certs", "List every certificate record the service holds (kiv_get_all_cert_info)");
    c->add_option("--save", certs.save, "Also write the records as a certificate information reply payload");
    c->add_flag("--async", certs.async, "Build, send, receive and dispatch the request step by step");
    json_flag(c, &certs.json);
    c->callback([&] { run = [&] { return run_certs(g, certs); }; });

    LdapArgs ldap;
    auto *l = app.add_subcommand("ldap-group", "Ask whether an LDAP server group is in use");
    l->add_option("NAME", ldap.name, "The group name")->required();
    json_flag(l, &ldap.json);
    l->callback([&] { run = [&] { return run_ldap(g, ldap); }; });

    WatchArgs watch;
    auto *w = app.add_subcommand("watch", "Register for notifications and print each one as it arrives");
    w->add_option("--count", watch.count, "Stop after this many notifications");
    w->add_option("--timeout", watch.timeout, "Stop after this many seconds");
    json_flag(w, &watch.json)->description("Print each notification as one line of JSON");
    w->callback([&] { run = [&] { return run_watch(g, watch); }; });

    DecodeArgs decode;
    auto *d = app.add_subcommand("decode", "Decode a certificate information reply payload into records");
    d->add_option("FILE", decode.file, "The payload file ('-': standard input)")->required();
    json_flag(d, &decode.json);
    d->callback([&] { run = [&] { return run_decode(g, decode); }; });

    EncodeArgs encode;
    auto *e = app.add_subcommand("encode", "Encode records from JSON into a certificate information reply payload");
    e->add_option("FILE", encode.file, "JSON: a list of records, or {\"records\": [...]} ('-': standard input)")
        ->required();
    e->add_option("-o,--output", encode.out, "Write the payload here (default: standard output, not a terminal)");
    e->add_flag("--hex", encode.hex, "Write the payload as hexadecimal text");
    e->callback([&] { run = [&] { return run_encode(g, encode); }; });

    PathsArgs paths;
    auto *p = app.add_subcommand("paths", "Show the persistent and runtime certificate store of the current VDC");
    p->add_flag("--remote", paths.remote, "Set the remote lookup flag first");
    json_flag(p, &paths.json);
    p->callback([&] { run = [&] { return run_paths(g, paths); }; });

    CaNameArgs ca;
    auto *n = app.add_subcommand("ca-name", "Print the name of the CA at a position of a record's CA list");
    n->add_option("CERTINFO_FILE", ca.file, "A certificate information reply payload ('-': standard input)")
        ->required();
    n->add_option("INDEX", ca.index, "The position in the CA list (0: from the record itself)")->required();
    n->add_option("--record", ca.record, "Which record of the payload (default 0)");
    n->add_flag("--remote", ca.remote, "Set the remote lookup flag first (look in the remote runtime store)");
    json_flag(n, &ca.json);
    n->callback([&] { run = [&] { return run_ca_name(g, ca); }; });

    for (CLI::App *sub : app.get_subcommands({})) sub->footer(kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &err) {
        const int rc = app.exit(err);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    g.store_named = store_option->count() > 0;
    std::error_code ec;
    const std::filesystem::path store = std::filesystem::absolute(g.store, ec);
    if (!ec) g.store = store.lexically_normal().string();

    Output::take_stdout(g.trace);
    const int rc = run ? run() : kExitUsage;
    Output::flush();
    return rc;
}
