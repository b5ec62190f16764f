// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The ostrel tool end to end: the built binary against the simulator that it
// attaches in process, on a copy of the demo store.  Every subcommand's
// output and exit code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "run_tool.h"
#include "support/certs.h"
#include "tool_paths.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string file_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

// A file of |size| bytes that holds no data blocks.
void sparse_file(const fs::path &p, off_t size) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// A refusal: exit 5, nothing on standard output, and one line on standard
// error, "ostrel COMMAND: ...", that holds |text|.
void expect_refusal(const ToolRun &r, const std::string &command, const std::string &text) {
    EXPECT_EQ(r.exit, 5) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(r.err.rfind(command + ": ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
}

// Every subcommand that reads an input file, reading |path|.
std::vector<std::vector<std::string>> readers_of(const std::string &path) {
    return {{"verify", path}, {"revocation-check", path}, {"decode", path}, {"encode", path}, {"ca-name", path, "0"}};
}

std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const auto &a : args) line += (line.empty() ? "" : " ") + a;
    return line;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = ostrel::test::make_temp_dir("tool");
        ASSERT_FALSE(dir.empty());
        fs::copy(fs::path(kDemoDir) / "store", store(), fs::copy_options::recursive);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path store() const { return dir / "store"; }
    static std::string cert(const std::string &name) { return (fs::path(kDemoDir) / "certs" / name).string(); }
    std::string in_dir(const std::string &name) const { return (dir / name).string(); }

    // ostrel on the fixture's store.
    ToolRun ostrel(std::vector<std::string> args, const std::string &input = "", const Redirect &redirect = {}) const {
        args.insert(args.begin(), {"--store", store().string()});
        return run_tool(args, input, redirect);
    }
    // Saves the records of the store as a payload file and returns its path.
    std::string saved_records() const {
        const std::string path = in_dir("records.bin");
        const ToolRun r = ostrel({"certs", "--save", path});
        EXPECT_EQ(r.exit, 0) << r.err;
        return path;
    }

    fs::path dir;
};

// ---- Help and usage --------------------------------------------------------

TEST_F(ToolTest, HelpNamesEverySubcommandAndTheExitCodes) {
    const ToolRun r = run_tool({"--help"});
    EXPECT_EQ(r.exit, 0);
    for (const char *sub : {"verify", "revocation-check", "certs", "ldap-group", "watch", "decode", "encode", "paths",
                            "ca-name"})
        EXPECT_NE(r.out.find(std::string("  ") + sub + " "), std::string::npos) << sub;
    EXPECT_NE(r.out.find("3  revocation status unknown"), std::string::npos);
    EXPECT_NE(r.out.find("at most 1 MiB"), std::string::npos);
}

TEST_F(ToolTest, EverySubcommandHasHelp) {
    // Every subcommand that talks to the service takes --bus; every one
    // that prints data, --json.
    struct Sub {
        const char *name;
        bool json, bus;
    } const subs[] = {{"verify", true, true},  {"revocation-check", true, true}, {"certs", true, true},
                      {"ldap-group", true, true}, {"watch", true, true},        {"decode", true, false},
                      {"encode", false, false}, {"paths", true, false},         {"ca-name", true, true},
                      {"monitor", true, true},  {"fault", true, true}};
    for (const Sub &s : subs) {
        SCOPED_TRACE(s.name);
        const ToolRun r = run_tool({s.name, "--help"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_NE(r.out.find(std::string("Usage: ostrel ") + s.name), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("--json") != std::string::npos, s.json);
        EXPECT_EQ(r.out.find("--bus") != std::string::npos, s.bus);
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos);
    }
}

// The operating subcommands tell their own exit codes, not the table of
// the service's answers, and read no certificate input.
TEST_F(ToolTest, OperatingSubcommandsHelpTellsTheirOwnExitCodes) {
    const struct {
        const char *name, *exit_one;
    } subs[] = {{"monitor", "  1  fewer messages than --count came"},
                {"fault", nullptr},
                {"capture", "  1  fewer packets than --count came"},
                {"chart", nullptr}};
    for (const auto &s : subs) {
        SCOPED_TRACE(s.name);
        const ToolRun r = run_tool({s.name, "--help"});
        EXPECT_EQ(r.exit, 0);
        const size_t codes = r.out.find("Exit codes:\n  0  ");
        ASSERT_NE(codes, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("the certificate is valid"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Inputs (certificates"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\n  1  ") != std::string::npos, s.exit_one != nullptr) << r.out;
        if (s.exit_one != nullptr) {
            EXPECT_NE(r.out.find(s.exit_one), std::string::npos) << r.out;
        }
    }
    EXPECT_NE(run_tool({"verify", "--help"}).out.find("the certificate is valid"), std::string::npos);
}

TEST_F(ToolTest, ABadFaultActionIsToldWithTheActionsThereAre) {
    const ToolRun r = ostrel({"fault", "add", "opcode=8438,action=explode"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "ostrel fault: bad fault 'opcode=8438,action=explode': bad value for action: 'explode'\n"
                     "ostrel fault: the actions are delay:N(ms|s) (up to 600 s), drop, nopayload, status:N and "
                     "truncate:N\n");
    // Another refusal has no list to add.
    EXPECT_EQ(ostrel({"fault", "add", "opcode=x,action=drop"}).err.find("the actions are"), std::string::npos);
}

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"verify"},
        {"verify", cert("valid.pem"), "--format", "XYZ"},
        {"verify", cert("valid.pem"), "--remote", "only-one"},
        {"verify", cert("valid.pem"), "--flags", "minus"},
        {"ca-name", "records.bin"},
        {"--store", "/nonexistent/store", "certs"},
    };
    for (const auto &args : bad) {
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_FALSE(r.err.empty());
    }
}

TEST_F(ToolTest, ParserErrorsNameWhatWasNotUnderstood) {
    const std::string subcommands =
        "the subcommands are verify, revocation-check, certs, ldap-group, watch, decode, encode, paths, ca-name, "
        "monitor, fault, sync, capture, chart, run, calls, clock, diff, help (see ostrel --help, or ostrel help SUBCOMMAND)";
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } const cases[] = {
        {{"frobnicate"}, "ostrel: unknown subcommand \"frobnicate\"; " + subcommands},
        {{"--bogus"}, "ostrel: unknown option --bogus; " + subcommands},
        {{}, "ostrel: a subcommand is required; " + subcommands},
        {{"verify", "--bogus", "x"}, "ostrel verify: unknown option --bogus (see ostrel verify --help)"},
        {{"certs", "extra"}, "ostrel certs: unexpected argument \"extra\" (see ostrel certs --help)"},
        {{"verify"}, "ostrel verify: CERT is required (see ostrel verify --help)"},
        {{"watch", "--count", "-1"},
         "ostrel watch: --count: \"-1\" is not a whole number from 0 to 4294967295 (see ostrel watch --help)"},
        {{"--store", "/nonexistent/store", "certs"},
         "ostrel: --store: no such directory: /nonexistent/store (see ostrel --help)"},
        // A global option's bad value is the tool's, wherever it stands.
        {{"--vdc", "abc", "paths"}, "ostrel: --vdc: \"abc\" is not a whole number (see ostrel --help)"},
        {{"paths", "--vdc", "abc"}, "ostrel: --vdc: \"abc\" is not a whole number (see ostrel --help)"},
        {{"verify", "--remote", "site-a"}, "ostrel verify: --remote: takes 2 values, not 1 (see ostrel verify --help)"},
        {{"certs", "--json=wide"},
         "ostrel certs: --json: the JSON style is pretty (the default) or short, not \"wide\" (see ostrel certs "
         "--help)"},
        {{"help", "nope"}, "ostrel help: unknown subcommand \"nope\"; the subcommands are verify, revocation-check, "
                           "certs, ldap-group, watch, decode, encode, paths, ca-name, monitor, fault, sync, capture, "
                           "chart, run, calls, clock, diff, help"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ToolRun r = run_tool(c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, c.line + "\n");
        if (joined(c.args).find("--json") == std::string::npos) {
            EXPECT_TRUE(r.out.empty()) << r.out;
        } else {
            // The JSON that was asked for: the error object, with the line.
            const std::string message = c.line.substr(c.line.find(": ") + 2);
            EXPECT_EQ(json::parse(r.out)["error"]["message"], message) << r.out;
        }
    }
}

// --time sets the clock of the simulator in process: its answers follow
// it, as openssl verify -attime's do; a bus's daemon is moved with ostrel
// clock, so --time there is a usage error.
TEST_F(ToolTest, TimeSetsTheClockOfTheSimulatorInProcess) {
    ToolRun r = run_tool({"--time", "2033-01-01T00:00:00Z", "verify", cert("valid.pem")});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.out.find("certificate has expired (status 10)"), std::string::npos) << r.out;
    r = run_tool({"--time", "2026-06-01T00:00:00+02:00", "verify", cert("valid.pem")});
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.out.find("certificate is not yet valid (status 9)"), std::string::npos) << r.out;
    r = run_tool({"--time", "tomorrow", "verify", cert("valid.pem")});
    EXPECT_EQ(r.exit, 2);
    r = run_tool({"--time", "2033-01-01T00:00:00Z", "verify", cert("valid.pem"), "--bus",
                  (std::filesystem::temp_directory_path() / "ostrel-no-such-bus" / "bus").string()});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("--time sets the clock of the simulator in process"), std::string::npos) << r.err;
}

TEST_F(ToolTest, HelpAndVersionHaveTheirShortForms) {
    EXPECT_EQ(run_tool({"-V"}).out, "ostrel " + std::string(kVersion) + "\n");
    EXPECT_EQ(run_tool({"-V"}).out, run_tool({"--version"}).out);
    EXPECT_EQ(run_tool({"help"}).out, run_tool({"--help"}).out);
    for (const char *sub : {"verify", "ca-name", "help"}) {
        SCOPED_TRACE(sub);
        const ToolRun r = run_tool({"help", sub});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out, run_tool({sub, "--help"}).out);
        EXPECT_EQ(r.out.find("Usage: ostrel " + std::string(sub)) == std::string::npos, false) << r.out;
    }
}

// ---- verify ----------------------------------------------------------------

TEST_F(ToolTest, VerifyReportsTheServicesVerdict) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string first_line_end;
    } const cases[] = {
        {{cert("valid.pem")}, 0, ": valid"},
        {{cert("valid.der")}, 0, ": valid"},
        {{cert("valid.der"), "--format", "DER"}, 0, ": valid"},
        {{cert("valid.pem"), "--async"}, 0, ": valid"},
        {{cert("expired.pem")}, 1, ": NOT valid: certificate has expired (status 10)"},
        {{cert("expired.pem"), "--flags", "4"}, 0, ": valid"},
        {{cert("unknown-ca.pem")}, 1, ": NOT valid: unable to get local issuer certificate (status 20)"},
        {{cert("revoked.pem")}, 0, ": valid"},
        {{cert("revoked.pem"), "--flags", "1"}, 1, ": NOT valid: certificate revoked (status 23)"},
        {{cert("revoked.pem"), "--remote", "a", "b", "--remote-flags", "1"}, 1,
         ": NOT valid: certificate revoked (status 23)"},
        {{cert("revoked.pem"), "--remote", "a", "b", "--remote-flags", "1", "--async"}, 1,
         ": NOT valid: certificate revoked (status 23)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args[1] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const ToolRun r = ostrel(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.args[0] + c.first_line_end);
        EXPECT_NE(r.out.find("\n  detail: "), std::string::npos);
    }
}

TEST_F(ToolTest, VerifyAsJson) {
    const ToolRun r = ostrel({"verify", cert("revoked.pem"), "--remote", "site-a", "site-b", "--remote-flags", "1",
                              "--json"});
    EXPECT_EQ(r.exit, 1);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["valid"], false);
    EXPECT_EQ(j["status"], "0x00000017");
    EXPECT_EQ(j["status_value"], 23);
    EXPECT_EQ(j["meaning"], "certificate revoked");
    EXPECT_EQ(j["format"], "PEM");
    EXPECT_EQ(j["remote"], json({"site-a", "site-b"}));
    EXPECT_EQ(j["detail"],
              "certificate revoked; subject: CN=revoked.demo.example,O=Ostrel Demo PKI,C=DE; remote: site-a / site-b");
}

TEST_F(ToolTest, VerifyErrors) {
    ToolRun r = ostrel({"verify", in_dir("missing.pem")});
    EXPECT_EQ(r.exit, 5);
    EXPECT_NE(r.err.find("missing.pem: No such file or directory"), std::string::npos);
    r = ostrel({"verify", cert("valid.pem"), "--remote", std::string(65, 'n'), "b"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "ostrel verify: a remote name has at most 64 bytes and no NUL\n");
}

TEST_F(ToolTest, FilesThatHoldNoCertificateAreBadInputNamedForWhatTheyHold) {
    write_file(dir / "empty", "");
    write_file(dir / "garbage.pem", "not a certificate\n");
    write_file(dir / "records.json", "{\"records\": []}\n");
    write_file(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
    write_file(dir / "cut.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
    write_file(dir / "noise.bin", std::string("\x00\x01\xfe\xff\x10\x80", 6));
    write_file(dir / "sequence.der", std::string("\x30\x03\x02\x01\x05", 5));
    struct Case {
        std::vector<std::string> args;
        std::string line_end;
    } const cases[] = {
        {{in_dir("empty")}, "empty: not a DER or PEM certificate (it is empty)"},
        {{in_dir("garbage.pem")}, "garbage.pem: not a DER or PEM certificate (it looks like text)"},
        {{in_dir("records.json")}, "records.json: not a DER or PEM certificate (it looks like JSON)"},
        {{(store() / "issuing-ca.crl.pem").string()},
         "issuing-ca.crl.pem: not a DER or PEM certificate (it looks like PEM \"X509 CRL\")"},
        {{in_dir("key.pem")}, "key.pem: not a DER or PEM certificate (it looks like PEM \"PRIVATE KEY\")"},
        {{in_dir("cut.pem")}, "cut.pem: not a DER or PEM certificate (it holds no whole PEM block)"},
        {{in_dir("noise.bin")}, "noise.bin: not a DER or PEM certificate (it looks like binary data)"},
        {{in_dir("sequence.der")}, "sequence.der: not a DER or PEM certificate (it looks like DER of another kind)"},
        {{saved_records()},
         "records.bin: not a DER or PEM certificate (it looks like a certificate information payload)"},
        {{cert("valid.pem"), "--format", "DER"}, "valid.pem: not a DER certificate (it is a PEM certificate)"},
        {{cert("valid.der"), "--format", "pem"}, "valid.der: not a PEM certificate (it is a DER certificate)"},
        {{"-"}, "standard input: not a DER or PEM certificate (it is empty)"},
    };
    for (const Case &c : cases) {
        for (const char *command : {"verify", "revocation-check"}) {
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            SCOPED_TRACE(joined(args));
            const ToolRun r = ostrel(args);
            expect_refusal(r, "ostrel " + std::string(command), c.line_end);
            EXPECT_EQ(r.err.substr(r.err.size() - c.line_end.size() - 1), c.line_end + "\n");
        }
    }
    // Refused before anything is sent: a service that is not there is
    // never waited for.
    expect_refusal(ostrel({"--no-sim", "verify", in_dir("garbage.pem")}), "ostrel verify", "it looks like text");
}

TEST_F(ToolTest, VerifyReadsStandardInput) {
    const ToolRun r = ostrel({"verify", "-"}, file_text(cert("valid.pem")));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 9), "-: valid\n");
}

// ---- revocation-check --------------------------------------------------------

TEST_F(ToolTest, RevocationCheck) {
    struct Case {
        std::string file;
        bool async;
        int exit;
        std::string line;
    } const cases[] = {
        {"valid.pem", false, 0, "good (method: CRL)"},
        {"valid.der", true, 0, "good (method: CRL)"},
        {"revoked.pem", false, 1, "revoked (method: CRL)"},
        {"revoked.pem", true, 1, "revoked (method: CRL)"},
        {"unknown-ca.pem", false, 3, "unknown (no CRL covers it) (method: none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"revocation-check", cert(c.file)};
        if (c.async) args.push_back("--async");
        const ToolRun r = ostrel(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.out, cert(c.file) + ": " + c.line + "\n");
    }
    const ToolRun r = ostrel({"revocation-check", "--json", cert("revoked.pem")});
    const json j = json::parse(r.out);
    EXPECT_EQ(j["revoke_status"], "0x00000001");
    EXPECT_EQ(j["revoke_status_value"], 1);
    EXPECT_EQ(j["verdict"], "revoked");
    EXPECT_EQ(j["revoke_info"], "0x00000001");
    EXPECT_EQ(j["revoke_info_value"], 1);
    EXPECT_EQ(j["method"], "CRL");
}

// ---- certs, decode, encode ---------------------------------------------------

TEST_F(ToolTest, CertsListsTheRecordsAsATable) {
    const ToolRun r = ostrel({"certs"});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].rfind("#  FILE                 SUBJECT  ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("0  intermediate-ca.pem  CN=Ostrel Demo Intermediate CA,O=Ostrel Demo PKI,C=DE  "
                             "CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE  ",
                             0),
              0u)
        << lines[1];
    EXPECT_EQ(lines[2].rfind("1  issuing-ca.pem       ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("2  root-ca.pem          ", 0), 0u) << lines[3];
    EXPECT_NE(lines[0].find("  SERIAL  NOT AFTER             CAS  STATUS"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("  03      "), std::string::npos) << lines[2];
    // The same records over the asynchronous road.
    EXPECT_EQ(ostrel({"certs", "--async"}).out, r.out);
    // The default store is the demo store.
    EXPECT_EQ(run_tool({"certs"}).out, r.out);
}

// One reply carries at most 16 records: a full one says the store may
// hold more, in the table and in JSON.
TEST_F(ToolTest, CertsSaysWhenTheReplyIsFull) {
    for (int i = 0; i < 14; ++i)
        fs::copy_file(store() / "root-ca.pem", store() / ("copy-" + std::to_string(i) + ".pem"));
    ToolRun r = ostrel({"certs"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::string note = "(16 records, the most one reply carries: the store may hold more)\n";
    ASSERT_GE(r.out.size(), note.size());
    EXPECT_EQ(r.out.substr(r.out.size() - note.size()), note);
    r = ostrel({"certs", "--json"});
    EXPECT_EQ(json::parse(r.out)["full"], true);
    EXPECT_EQ(json::parse(r.out)["records"].size(), 16u);
    fs::remove(store() / "copy-0.pem");  // 16 certificates: still a full reply
    EXPECT_EQ(json::parse(ostrel({"certs", "--json"}).out)["full"], true);
    for (int i = 1; i < 14; ++i) fs::remove(store() / ("copy-" + std::to_string(i) + ".pem"));
    r = ostrel({"certs"});
    EXPECT_EQ(r.out.find("the most one reply carries"), std::string::npos) << r.out;
    EXPECT_EQ(json::parse(ostrel({"certs", "--json"}).out)["full"], false);
}

TEST_F(ToolTest, CertsAsJson) {
    const ToolRun r = ostrel({"certs", "--json"});
    EXPECT_EQ(r.exit, 0);
    const json records = json::parse(r.out)["records"];
    ASSERT_EQ(records.size(), 3u);
    const json &issuing = records[1];
    EXPECT_EQ(issuing["long_text"], "CN=Ostrel Demo Issuing CA,O=Ostrel Demo PKI,C=DE");
    EXPECT_EQ(issuing["mid_text_2"], "issuing-ca.pem");
    EXPECT_EQ(issuing["ca_files"], json({"intermediate-ca.pem", "root-ca.pem"}));
    EXPECT_EQ(issuing["revoke_check_methods"], json({1}));
    EXPECT_EQ(issuing["short_text_1"], "03");
    EXPECT_EQ(issuing["info_word_2"], 1);
}

TEST_F(ToolTest, DecodeShowsASavedReply) {
    const std::string saved = saved_records();
    EXPECT_EQ(ostrel({"decode", saved}).out, ostrel({"certs"}).out);
    EXPECT_EQ(json::parse(ostrel({"decode", "--json", saved}).out)["records"],
              json::parse(ostrel({"certs", "--json"}).out)["records"]);
    const ToolRun piped = ostrel({"decode", "-"}, file_text(saved));
    EXPECT_EQ(piped.exit, 0);
    EXPECT_EQ(piped.out, ostrel({"certs"}).out);
}

TEST_F(ToolTest, DecodeErrors) {
    const std::string saved = file_text(saved_records());
    write_file(dir / "short.bin", saved.substr(0, 100));
    ToolRun r = ostrel({"decode", in_dir("short.bin")});
    EXPECT_EQ(r.exit, 4);
    EXPECT_NE(r.err.find("CERT_ERR_BAD_DATA (0x40DB0020)"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "no trace lines on the tool's output: " << r.out;
    r = ostrel({"decode", in_dir("missing.bin")});
    EXPECT_EQ(r.exit, 5);
    // A reply that carries a status of the service.
    write_file(dir / "status.bin", std::string("\0\0\0\1\x40\xDC\0\1\0\0\0\x10\0\0\0\0", 16));
    r = ostrel({"decode", in_dir("status.bin")});
    EXPECT_EQ(r.exit, 4);
    EXPECT_NE(r.err.find("status 0x40DC0001: malformed request"), std::string::npos) << r.err;
    write_file(dir / "empty.bin", std::string("\0\0\0\1\0\0\0\0\0\0\0\x10\0\0\0\0", 16));
    r = ostrel({"decode", in_dir("empty.bin")});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "no records\n");
}

TEST_F(ToolTest, DecodeOfAFileThatIsNoPayloadSaysWhatItIs) {
    write_file(dir / "notes.txt", "a note\n");
    write_file(dir / "four.bin", std::string("\0\0\0\1", 4));
    struct Case {
        std::string path, line_end;
    } const cases[] = {
        {cert("valid.der"), "valid.der: not a certificate information payload (it is a DER certificate)"},
        {cert("valid.pem"), "valid.pem: not a certificate information payload (it is a PEM certificate)"},
        {in_dir("notes.txt"), "notes.txt: not a certificate information payload (it looks like text)"},
        {in_dir("four.bin"), "four.bin: not a certificate information payload (it looks like binary data)"},
    };
    for (const Case &c : cases) {
        for (const auto &args : std::vector<std::vector<std::string>>{{"decode", c.path}, {"ca-name", c.path, "0"}}) {
            SCOPED_TRACE(joined(args));
            const ToolRun r = ostrel(args);
            expect_refusal(r, "ostrel " + args[0], c.line_end);
            EXPECT_EQ(r.err.find("status 0x"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolTest, TraceLinesGoToStandardErrorOnRequest) {
    const std::string saved = saved_records();
    const ToolRun r = ostrel({"--trace", "decode", saved});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.err.find("unpack_cert_info_from_reply: no_entries: 3\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("unpack_cert_info_from_reply"), std::string::npos);
}

TEST_F(ToolTest, EncodeRoundTripsTheDecodedRecords) {
    const std::string saved = saved_records();
    const std::string records_json = ostrel({"decode", "--json", saved}).out;
    ToolRun r = ostrel({"encode", "-", "-o", in_dir("again.bin")}, records_json);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(file_text(in_dir("again.bin")), file_text(saved));
    // To standard output, when it is not a terminal.
    r = ostrel({"encode", "-"}, records_json);
    EXPECT_EQ(r.out, file_text(saved));
    // A plain list of records, and hexadecimal output.
    r = ostrel({"encode", "--hex", "-"}, "[{}]");
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out,
              "00000001" "00000000" "00000041" "00000001"  // header: 65 bytes, 1 entry
              "00000031" "00000000" "00000000" "00000000"  // an empty 49-byte entry
              "0000000000000000000000000000000000000000" "00000000" "00000000" "0000000000\n");
}

TEST_F(ToolTest, EncodeRefusesBadRecords) {
    struct Case {
        const char *json;
        int exit;
        const char *message;
    } const cases[] = {
        {"not json", 5, "not valid JSON"},
        {"{\"nothing\": 1}", 5, "expected a list of records"},
        {"[{\"subject\": \"x\"}]", 5, "record 0: unknown field \"subject\""},
        {"{\"records\": [], \"comment\": \"x\"}", 5, "unknown top-level key \"comment\""},
        {"{\"records\": {}}", 5, "\"records\" is not a list"},
        {"[{}, {\"short_text_1\": \"12345678901234567890123456789012345678901234567890123456789012345\"}]", 5,
         "record 1: short_text_1 is 65 bytes long, more than the 64 bytes its field holds"},
        // 33 characters of two bytes each.
        {"[{\"short_text_2\": \""
         "\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4"
         "\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4"
         "\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\\u00e4\"}]",
         5,
         "record 0: short_text_2 is 66 bytes long, more than the 64 bytes"},
        {"[{\"mid_text_1\": \"a\\u0000b\"}]", 5, "record 0: mid_text_1 holds a NUL byte"},
        {"[{\"ca_files\": [\"a\", 7]}]", 5, "record 0: ca_files[1] is not a string"},
        {"[{\"first_ca_name\": \"abc\"}]", 5, "first_ca_name is hexadecimal"},
        {"[{\"ca_files\": [\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\",\"k\"]}]", 5,
         "ca_files is a list of at most 10"},
        {"[{\"revoke_check_methods\": [1,2,3,4,5,6]}]", 5, "revoke_check_methods is a list of at most 5"},
        {"[{\"info_word_1\": -1}]", 5, "info_word_1 is not a number"},
        // Seventeen records: more than one payload carries.
        {"[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]", 5,
         "standard input: at most 16 records go in one payload, not 17"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const ToolRun r = ostrel({"encode", "-", "-o", in_dir("out.bin")}, c.json);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// ---- Unreadable and oversized inputs, write errors -------------------------------

TEST_F(ToolTest, InputsThatAreNotRegularFilesAreRefused) {
    fs::create_directory(dir / "adir");
    write_file(dir / "secret.pem", file_text(cert("valid.pem")));
    fs::permissions(dir / "secret.pem", fs::perms::none);
    struct Case {
        std::string path, message;
        bool skip;
    } const cases[] = {
        {in_dir("adir"), in_dir("adir") + ": a directory, not a regular file or a pipe", false},
        {"/dev/null", "/dev/null: a character device, not a regular file or a pipe", false},
        {in_dir("missing.pem"), in_dir("missing.pem") + ": No such file or directory", false},
        // Root reads any file.
        {in_dir("secret.pem"), in_dir("secret.pem") + ": Permission denied", geteuid() == 0},
    };
    for (const Case &c : cases) {
        if (c.skip) continue;
        for (const auto &args : readers_of(c.path)) {
            SCOPED_TRACE(joined(args));
            expect_refusal(ostrel(args), "ostrel " + args[0], c.message);
        }
    }
}

// Writes |text| into the FIFO |path| once a reader opens it, as a shell's
// "cat file > fifo" does; the reader may stop reading early.
std::thread fifo_writer(const fs::path &path, std::string text) {
    return std::thread([path, text = std::move(text)] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        for (size_t at = 0; fd >= 0 && at < text.size();) {
            const ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) break;  // the reader has gone (EPIPE: SIGPIPE is ignored)
            at += static_cast<size_t>(n);
        }
        if (fd >= 0) close(fd);
    });
}

// Pipes are read as streams: /dev/stdin, /dev/fd/0 (how process
// substitution names its pipe), and a FIFO whose writer comes after the
// tool opened it; within the same 1 MiB.
TEST_F(ToolTest, InputsFromPipesAreReadAsStreams) {
    const std::string payload = file_text(saved_records());
    const std::string cert_text = file_text(cert("valid.pem"));
    const std::string records = ostrel({"decode", "--json", "-"}, payload).out;
    struct Reader {
        std::vector<std::string> args;  // the input's path is appended, and for ca-name its index
        std::string input;
        std::string out_start;
    } const readers[] = {
        {{"verify"}, cert_text, ": valid\n"},
        {{"decode"}, payload, "#  FILE"},
        {{"encode", "--hex"}, records, "00000001"},
        {{"ca-name", "--record", "1"}, payload, "CN=Ostrel Demo Root CA"},
    };
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const Reader &rd : readers) {
        for (const std::string &path : {std::string("/dev/stdin"), std::string("/dev/fd/0"), in_dir("fifo")}) {
            std::vector<std::string> args = rd.args;
            args.push_back(path);
            if (args[0] == "ca-name") args.push_back("1");
            SCOPED_TRACE(joined(args));
            const bool fifo = path == in_dir("fifo");
            std::thread writer = fifo ? fifo_writer(dir / "fifo", rd.input) : std::thread();
            const ToolRun r = ostrel(args, fifo ? "" : rd.input);
            if (writer.joinable()) writer.join();
            EXPECT_EQ(r.exit, 0) << r.err;
            const std::string out = args[0] == "verify" ? r.out.substr(r.out.find(':')) : r.out;
            EXPECT_EQ(out.rfind(rd.out_start, 0), 0u) << r.out;
        }
    }
    // The bound holds for streams, and a writer that leaves without a word
    // gives an empty input.
    std::thread writer = fifo_writer(dir / "fifo", std::string((1 << 20) + 1, 'A'));
    expect_refusal(ostrel({"verify", in_dir("fifo")}), "ostrel verify", in_dir("fifo") + ": larger than 1 MiB");
    writer.join();
    expect_refusal(ostrel({"verify", "/dev/fd/0"}, std::string((1 << 20) + 1, 'A')), "ostrel verify",
                   "/dev/fd/0: larger than 1 MiB");
    writer = fifo_writer(dir / "fifo", "");
    expect_refusal(ostrel({"verify", in_dir("fifo")}), "ostrel verify", "(it is empty)");
    writer.join();
}

TEST_F(ToolTest, InputsLargerThanOneMebibyteAreRefused) {
    sparse_file(dir / "huge.pem", off_t{3} << 30);
    sparse_file(dir / "over.bin", (1 << 20) + 1);
    for (const char *name : {"huge.pem", "over.bin"}) {
        for (const auto &args : readers_of(in_dir(name))) {
            SCOPED_TRACE(joined(args));
            expect_refusal(ostrel(args), "ostrel " + args[0], in_dir(name) + ": larger than 1 MiB");
        }
    }
    // Standard input is read up to the limit, and no further.
    const std::string over((1 << 20) + 1, 'A');
    for (const auto &args : readers_of("-")) {
        SCOPED_TRACE(joined(args));
        expect_refusal(ostrel(args, over), "ostrel " + args[0], "standard input: larger than 1 MiB");
    }
    expect_refusal(ostrel({"verify", "-"}, "", {"/dev/zero", ""}), "ostrel verify",
                   "standard input: larger than 1 MiB");
}

TEST_F(ToolTest, InputsOfOneMebibyteAreRead) {
    // The reader takes them whole; the service and the decoder refuse what
    // they hold.
    write_file(dir / "limit.pem", std::string(1 << 20, 'A'));
    expect_refusal(ostrel({"verify", in_dir("limit.pem")}), "ostrel verify",
                   "limit.pem: not a DER or PEM certificate (it looks like text)");
    expect_refusal(ostrel({"decode", "-"}, std::string(1 << 20, '\xff')), "ostrel decode",
                   "standard input: not a certificate information payload (it looks like binary data)");
}

TEST_F(ToolTest, WriteErrorsExitWithFive) {
    const std::string records = "[{}]";
    fs::create_directory(dir / "adir");
    struct Case {
        std::vector<std::string> args;
        std::string stdout_path, command, message;
    } const cases[] = {
        {{"encode", "-", "-o", "/dev/full"}, "", "ostrel encode", "/dev/full: cannot write: No space left on device"},
        {{"encode", "--hex", "-", "-o", "/dev/full"}, "", "ostrel encode", "/dev/full: cannot write: No space left"},
        {{"encode", "-", "-o", in_dir("adir")}, "", "ostrel encode", "adir: cannot write: Is a directory"},
        {{"encode", "-"}, "/dev/full", "ostrel encode", "cannot write standard output: No space left on device"},
        {{"encode", "--hex", "-", "-o", "-"}, "/dev/full", "ostrel encode", "cannot write standard output"},
        {{"certs", "--save", "/dev/full"}, "", "ostrel certs", "/dev/full: cannot write: No space left on device"},
        {{"certs", "--save", in_dir("no/such/dir")}, "", "ostrel certs", "cannot write: No such file or directory"},
        {{"certs"}, "/dev/full", "ostrel certs", "cannot write standard output: No space left on device"},
        {{"certs", "--json"}, "/dev/full", "ostrel certs", "cannot write standard output: No space left on device"},
        {{"decode", "-"}, "/dev/full", "ostrel decode", "cannot write standard output: No space left on device"},
        {{"paths"}, "/dev/full", "ostrel paths", "cannot write standard output: No space left on device"},
        {{"--help"}, "/dev/full", "ostrel", "cannot write standard output: No space left on device"},
    };
    const std::string payload = file_text(saved_records());
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        const std::string input = c.args[0] == "decode" ? payload : records;
        expect_refusal(ostrel(c.args, input, {"", c.stdout_path}), c.command, c.message);
    }
}

TEST_F(ToolTest, WatchEndsWhenItsOutputCannotBeWritten) {
    ToolProcess watch({"--store", store().string(), "watch", "--count", "2", "--timeout", "120"}, "",
                      {"", "/dev/full"});
    ASSERT_TRUE(watch.wait_for_err("for certificate notifications"));
    fs::copy_file(cert("unknown-root-ca.pem"), store() / "unknown-root-ca.pem");
    const ToolRun r = watch.finish();
    EXPECT_EQ(r.exit, 5) << r.err;
    EXPECT_NE(r.err.find("\nostrel watch: cannot write standard output: No space left on device\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("timed out"), std::string::npos) << r.err;
}

// ---- JSON ------------------------------------------------------------------------

// The keys of a JSON object, in order.
std::vector<std::string> keys_of(const json &j) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : j.items()) keys.push_back(key);
    return keys;
}

TEST_F(ToolTest, EveryFailureUnderJsonIsAnErrorObjectOfOneShape) {
    const std::string saved = saved_records();
    write_file(dir / "short.bin", file_text(saved).substr(0, 100));
    write_file(dir / "status.bin", std::string("\0\0\0\1\x40\xDC\0\1\0\0\0\x10\0\0\0\0", 16));
    struct Case {
        std::vector<std::string> args;
        int exit;
        json code, name;
        std::string message;
    } const cases[] = {
        {{"verify", "--bogus", cert("valid.pem")}, 2, nullptr, nullptr,
         "unknown option --bogus (see ostrel verify --help)"},
        {{"verify", in_dir("missing.pem")}, 5, nullptr, nullptr, in_dir("missing.pem") + ": No such file or directory"},
        {{"revocation-check", saved}, 5, nullptr, nullptr,
         saved + ": not a DER or PEM certificate (it looks like a certificate information payload)"},
        {{"decode", in_dir("short.bin")}, 4, "0x40DB0020", "CERT_ERR_BAD_DATA",
         "a count, length or entry of a certificate information reply or record is out of bounds or inconsistent"},
        // A status of the service: no name of the library, the simulator's words.
        {{"decode", in_dir("status.bin")}, 4, "0x40DC0001", nullptr, "malformed request"},
        {{"ca-name", saved, "0", "--record", "7"}, 2, nullptr, nullptr, saved + " holds 3 records, no record 7"},
        {{"certs", "--save", "-"}, 2, nullptr, nullptr, "--save - and --json would both write standard output"},
        {{"watch", "--timeout", "1", "--count", "1"}, 1, nullptr, nullptr, "timed out after 0 of 1 notifications"},
        {{"verify", cert("valid.pem"), "--bus", in_dir("bus")}, 2, nullptr, nullptr,
         "--store and --bus name two services; give one of them"},
        {{"monitor", "--bus", in_dir("bus")}, 4, nullptr, nullptr,
         "cannot reach the bus at " + in_dir("bus") + ": No such file or directory: is ostrel-simd running?"},
        {{"fault", "list", "--bus", in_dir("bus")}, 4, nullptr, nullptr,
         "cannot reach ostrel-simd on the bus at " + in_dir("bus") +
             ": No such file or directory: is ostrel-simd running?"},
        {{"fault", "add", "opcode=1"}, 2, nullptr, nullptr, "bad fault 'opcode=1': action is missing"},
    };
    for (const Case &c : cases) {
        for (const char *style : {"--json", "--json=short"}) {
            std::vector<std::string> args = c.args;
            args.push_back(style);
            SCOPED_TRACE(joined(args));
            const ToolRun r = ostrel(args);
            EXPECT_EQ(r.exit, c.exit) << r.err;
            // The last line of standard error: the message itself when there
            // is no code, else the code's line, which holds it.
            const std::string line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
            if (c.code.is_null())
                EXPECT_EQ(line, "ostrel " + c.args[0] + ": " + c.message + "\n");
            else
                EXPECT_NE(line.find(c.message), std::string::npos) << line;
            // watch and monitor write JSON lines in either style.
            const bool one_line = std::string(style) == "--json=short" || c.args[0] == "watch" || c.args[0] == "monitor";
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n') == 1, one_line) << r.out;
            const json j = json::parse(r.out);
            ASSERT_EQ(keys_of(j), std::vector<std::string>{"error"}) << r.out;
            const json &e = j["error"];
            EXPECT_EQ(keys_of(e), (std::vector<std::string>{"code", "code_value", "detail", "message", "name"}));
            EXPECT_EQ(e["code"], c.code);
            EXPECT_EQ(e["code_value"].is_null(), c.code.is_null());
            if (!c.code.is_null()) {
                EXPECT_EQ(e["code_value"], std::stoul(c.code.get<std::string>(), nullptr, 16));
            }
            EXPECT_EQ(e["name"], c.name);
            EXPECT_EQ(e["message"], c.message);
        }
    }
}

TEST_F(ToolTest, JsonHasEveryKeyAndShortJsonIsTheSameValueOnOneLine) {
    const std::string saved = saved_records();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> keys;
    } const cases[] = {
        {{"verify", cert("valid.pem")},
         {"certificate", "detail", "flags", "format", "meaning", "remote", "remote_flags", "road", "status",
          "status_value", "valid"}},
        {{"revocation-check", cert("valid.der")},
         {"certificate", "method", "revoke_info", "revoke_info_value", "revoke_status", "revoke_status_value", "road",
          "verdict"}},
        {{"certs"}, {"full", "records", "road"}},
        {{"decode", saved}, {"records"}},
        {{"ldap-group", "guests"}, {"group", "in_use", "road"}},
        {{"paths"}, {"persistent", "private_copy", "remote_cert_lookup", "runtime", "runtime_here", "vdc"}},
        {{"ca-name", saved, "1", "--record", "1"}, {"der", "file", "file_here", "index", "name", "record", "source"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::vector<std::string> pretty = c.args, compact = c.args;
        pretty.push_back("--json");
        compact.push_back("--json=short");
        const ToolRun p = ostrel(pretty), s = ostrel(compact);
        EXPECT_EQ(p.exit, s.exit);
        EXPECT_GT(std::count(p.out.begin(), p.out.end(), '\n'), 1) << p.out;
        EXPECT_EQ(std::count(s.out.begin(), s.out.end(), '\n'), 1) << s.out;
        EXPECT_EQ(json::parse(p.out), json::parse(s.out));
        EXPECT_EQ(keys_of(json::parse(s.out)), c.keys) << s.out;
    }
    // A valid certificate verified locally: the keys that do not apply are null.
    const json v = json::parse(ostrel({"verify", "--json=short", cert("valid.pem")}).out);
    EXPECT_EQ(v["status"], "0x00000000");
    EXPECT_EQ(v["status_value"], 0);
    EXPECT_TRUE(v["remote"].is_null());
    EXPECT_TRUE(v["remote_flags"].is_null());
}

// ---- Output conventions --------------------------------------------------------

TEST_F(ToolTest, QuietPrintsNothingButErrors) {
    write_file(dir / "garbage.pem", "not a certificate\n");
    struct Case {
        std::vector<std::string> args;
        int exit;
        bool error;
    } const cases[] = {
        {{"verify", cert("valid.pem")}, 0, false},
        {{"verify", cert("expired.pem"), "--json"}, 1, false},
        {{"revocation-check", cert("unknown-ca.pem")}, 3, false},
        {{"certs"}, 0, false},
        {{"certs", "--save", "-"}, 0, false},
        {{"encode", "-"}, 0, false},
        {{"watch", "--timeout", "1"}, 0, false},
        {{"verify", in_dir("garbage.pem"), "--json"}, 5, true},
    };
    for (const Case &c : cases) {
        for (const char *quiet : {"-q", "--quiet"}) {
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), quiet);
            SCOPED_TRACE(joined(args));
            const ToolRun r = ostrel(args, "[{}]");
            EXPECT_EQ(r.exit, c.exit) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
            EXPECT_EQ(r.err.empty(), !c.error) << r.err;
        }
    }
    // Files asked for are still written.
    EXPECT_EQ(ostrel({"-q", "certs", "--save", in_dir("quiet.bin")}).exit, 0);
    EXPECT_EQ(file_text(in_dir("quiet.bin")), file_text(saved_records()));
}

TEST_F(ToolTest, DashIsStandardOutputWhereverAFileIsWritten) {
    const std::string saved = file_text(saved_records());
    ToolRun r = ostrel({"certs", "--save", "-"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, saved);  // the payload alone, no table
    EXPECT_FALSE(fs::exists(dir / "-"));
    r = ostrel({"encode", "-", "-o", "-"}, ostrel({"decode", "--json", "-"}, saved).out);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, saved);
}

TEST_F(ToolTest, OnATerminalTablesFitItsWidthAndBinaryIsRefused) {
    const std::string records = ostrel({"decode", "--json", "-"}, file_text(saved_records())).out;
    struct Width {
        unsigned short columns;
        const char *env;
        size_t expected;
    } const widths[] = {{100, nullptr, 100}, {0, "90", 90}, {0, nullptr, 80}};
    for (const Width &w : widths) {
        SCOPED_TRACE(testing::Message() << w.columns << " columns, COLUMNS " << (w.env ? w.env : "unset"));
        Terminal term(w.columns);
        ASSERT_TRUE(term.ok());
        if (w.env) setenv("COLUMNS", w.env, 1);
        const ToolRun r = ostrel({"certs"}, "", {"", term.path()});
        unsetenv("COLUMNS");
        EXPECT_EQ(r.exit, 0) << r.err;
        const std::string table = term.drain();
        size_t lines = 0, widest = 0;
        for (size_t at = 0, nl; (nl = table.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
            widest = std::max(widest, nl - at);
        EXPECT_EQ(lines, 4u) << table;
        EXPECT_LE(widest, w.expected) << table;
        EXPECT_NE(table.find("..."), std::string::npos) << table;
        EXPECT_EQ(table.rfind("#  FILE ", 0), 0u) << table;
        EXPECT_NE(table.find("\n2  root-ca"), std::string::npos) << table;
    }
    const std::vector<std::vector<std::string>> binary = {{"encode", "-"}, {"encode", "-", "-o", "-"},
                                                          {"certs", "--save", "-"}};
    for (const auto &args : binary) {
        SCOPED_TRACE(joined(args));
        Terminal term(100);
        ASSERT_TRUE(term.ok());
        const ToolRun r = ostrel(args, records, {"", term.path()});
        EXPECT_EQ(r.exit, 2) << r.err;
        EXPECT_NE(r.err.find("will not write a binary payload to a terminal"), std::string::npos) << r.err;
        EXPECT_EQ(term.drain(), "");
    }
    Terminal term(100);
    ASSERT_TRUE(term.ok());
    EXPECT_EQ(ostrel({"encode", "--hex", "-"}, "[]", {"", term.path()}).exit, 0);
    EXPECT_EQ(term.drain(), "00000001000000000000001000000000\n");
}

TEST_F(ToolTest, WithoutAServiceNoSimSaysSoAndHowToStartOne) {
    // Nothing in process serves the address: the request fails at once.
    const ToolRun r = ostrel({"--no-sim", "certs", "--json=short"});
    EXPECT_EQ(r.exit, 4);
    const std::string advice =
        "no certificate service is attached in process; start one with ostrel-simd (see ostrel-simd(8)) or drop "
        "--no-sim";
    EXPECT_EQ(r.err, "ostrel certs: " + advice + "\n");
    const json e = json::parse(r.out)["error"];
    EXPECT_EQ(e["code"], "0x80DB0071");  // the messaging layer's EHOSTUNREACH
    EXPECT_EQ(e["name"], "CERT_ERR_ERRNO");
    EXPECT_EQ(e["detail"], advice);
}

// ---- ldap-group ----------------------------------------------------------------

TEST_F(ToolTest, LdapGroup) {
    ToolRun r = ostrel({"ldap-group", "corp-directory"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "corp-directory: in use\n");
    r = ostrel({"ldap-group", "guests"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "guests: not in use\n");
    r = ostrel({"ldap-group", "--json", "backup-directory"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(json::parse(r.out), json({{"group", "backup-directory"}, {"in_use", true}, {"road", "in-process"}}));
}

// ---- paths and ca-name ---------------------------------------------------------

TEST_F(ToolTest, PathsOfTheCurrentVdc) {
    ToolRun r = ostrel({"paths"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, "VDC                1\n"
                     "remote lookup      off (0)\n"
                     "persistent store   /mnt/pss/cert-store\n"
                     "runtime store      /kesp/etc/certstore/\n"
                     "private copy       /kesp/etc/certstore/\n"
                     "runtime store here " +
                         store().string() + "/  (the store stand-in's mapping)\n");
    r = ostrel({"--vdc", "12", "paths", "--remote", "--json"});
    EXPECT_EQ(r.exit, 0);
    const json j = json::parse(r.out);
    EXPECT_EQ(j["vdc"], 12);
    EXPECT_EQ(j["remote_cert_lookup"], 1);
    EXPECT_EQ(j["persistent"], "/mnt/pss/vdc_12/cert-store/remote");
    EXPECT_EQ(j["runtime"], "/vdc_12/kesp/etc/certstore/remote/");
    EXPECT_EQ(j["private_copy"], "/vdc_12/kesp/etc/certstore/remote/");
    EXPECT_EQ(j["runtime_here"], store().string() + "/");
}

TEST_F(ToolTest, CaNameFromTheRecordAndFromTheRuntimeStore) {
    const std::string saved = saved_records();
    // Record 1 is the issuing CA: position 0 its issuer, the intermediate,
    // named in the record; position 1 the root, read from its file.
    ToolRun r = ostrel({"ca-name", saved, "0", "--record", "1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "CN=Ostrel Demo Intermediate CA,O=Ostrel Demo PKI,C=DE");
    EXPECT_NE(r.out.find("  source  the record's first_ca_name\n"), std::string::npos);
    r = ostrel({"ca-name", saved, "1", "--record", "1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE");
    EXPECT_NE(r.out.find("  source  /kesp/etc/certstore/root-ca.pem (here " + store().string() + "/root-ca.pem)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  DER     71 bytes: 30 45 31 0b"), std::string::npos) << r.out;

    r = ostrel({"--vdc", "7", "ca-name", saved, "1", "--record", "1", "--remote", "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["name"], "CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE");
    EXPECT_EQ(j["source"], "runtime store");
    EXPECT_EQ(j["file"], "/vdc_7/kesp/etc/certstore/remote/root-ca.pem");
    EXPECT_EQ(j["file_here"], store().string() + "/root-ca.pem");
    EXPECT_EQ(j["der"].get<std::string>().size(), 2 * 71u);
    // From the record: no file, and no mapping without the simulator.
    for (const char *no_sim : {"--store", "--no-sim"}) {
        SCOPED_TRACE(no_sim);
        std::vector<std::string> args = {"ca-name", saved, "0", "--json=short"};
        if (std::string(no_sim) == "--no-sim") args.insert(args.begin(), no_sim);
        r = ostrel(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        j = json::parse(r.out);
        EXPECT_EQ(j["source"], "record");
        EXPECT_TRUE(j["file"].is_null());
        EXPECT_TRUE(j["file_here"].is_null());
    }
}

TEST_F(ToolTest, RecordsAndPositionsOutOfRangeAreUsageErrors) {
    const std::string saved = saved_records();
    struct Case {
        std::vector<std::string> args;
        std::string line;
        json code;
    } const cases[] = {
        {{"2", "--record", "1"},
         "CERT_ERR_BAD_INDEX (0x40DB0026): a CA position lies outside the record's CA list (record 1 has 2 positions)",
         "0x40DB0026"},
        {{"-1"}, "CERT_ERR_BAD_INDEX (0x40DB0026): a CA position lies outside the record's CA list (record 0 has 1 "
                 "position)",
         "0x40DB0026"},
        {{"0", "--record", "3"}, saved + " holds 3 records, no record 3", nullptr},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"ca-name", saved};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        ToolRun r = ostrel(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, "ostrel ca-name: " + c.line + "\n");
        args.push_back("--json");
        r = ostrel(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(json::parse(r.out)["error"]["code"], c.code) << r.out;
    }
}

// An issuer whose DER name is longer than first_ca_name holds: the record
// carries no name at position 0, and ca-name says so.
TEST_F(ToolTest, CaNameOfAnIssuerNameTooLongForTheRecordSaysSo) {
    ostrel::test::NameEntries name;
    for (int i = 0; i < 10; ++i) name.push_back({"OU", std::string(60, 'a' + static_cast<char>(i))});
    const ostrel::test::Bytes pem = ostrel::test::make_cert(name).pem;
    write_file(store() / "long.pem", std::string(pem.begin(), pem.end()));
    const std::string saved = saved_records();
    const json records = json::parse(ostrel({"decode", saved, "--json"}).out)["records"];
    size_t at = records.size();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i]["mid_text_2"] == "long.pem") at = i;
    ASSERT_LT(at, records.size());
    const ToolRun r = ostrel({"ca-name", saved, "0", "--record", std::to_string(at)});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, "ostrel ca-name: record " + std::to_string(at) +
                         " carries no name at position 0: its first_ca_name is empty (the issuer's DER name is "
                         "longer than the 513 bytes it holds)\n");
}

// A store that keeps its CAs in one file: each CA has a file of its own in
// the simulator's runtime store, so the lookup finds the right one at every
// position, whatever the order of the bundle.
TEST_F(ToolTest, EveryCaOfABundleIsFoundAtItsPosition) {
    const auto read = [&](const char *name) {
        std::ifstream in(store() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string root = read("root-ca.pem"), intermediate = read("intermediate-ca.pem"),
                      issuing = read("issuing-ca.pem");
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(store() / name);
    for (const auto &[order, position_1] : {std::pair{root + intermediate + issuing, std::string("bundle.pem")},
                                            std::pair{issuing + intermediate + root, std::string(".bundle.pem.3")}}) {
        SCOPED_TRACE(position_1);
        write_file(store() / "bundle.pem", order);
        const std::string saved = saved_records();
        const json records = json::parse(ostrel({"decode", saved, "--json"}).out)["records"];
        size_t at = records.size();
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i]["long_text"] == "CN=Ostrel Demo Issuing CA,O=Ostrel Demo PKI,C=DE") at = i;
        ASSERT_LT(at, records.size());
        // Position 1 of the issuing CA is the root.
        ASSERT_EQ(records[at]["ca_files"].size(), 2u);
        EXPECT_EQ(records[at]["ca_files"][1], position_1);
        const ToolRun r = ostrel({"ca-name", saved, "1", "--record", std::to_string(at)});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out.rfind("CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE\n", 0), 0u) << r.out;
    }
}

TEST_F(ToolTest, CaNameErrors) {
    const std::string saved = saved_records();
    ToolRun r;
    write_file(store() / "root-ca.pem", "no certificate here\n");
    r = ostrel({"ca-name", saved, "1", "--record", "1"});
    EXPECT_EQ(r.exit, 4);
    EXPECT_NE(r.err.find("CERT_ERR_CA_FILE_READ (0x40DB001C)"), std::string::npos) << r.err;
    fs::remove(store() / "root-ca.pem");
    r = ostrel({"ca-name", saved, "1", "--record", "1"});
    EXPECT_EQ(r.exit, 4);
    // The lookup's ENOENT code, told as the missing file it is.
    EXPECT_NE(r.err.find("CERT_ERR_ERRNO (0x80DB0002): a CA certificate file does not exist: "
                         "/kesp/etc/certstore/root-ca.pem (here " +
                         store().string() + "/root-ca.pem)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("messaging"), std::string::npos) << r.err;
    r = ostrel({"ca-name", saved, "1", "--record", "1", "--json"});
    EXPECT_EQ(r.exit, 4);
    const json error = {{"code", "0x80DB0002"},
                        {"code_value", 0x80DB0002u},
                        {"name", "CERT_ERR_ERRNO"},
                        {"message", "a CA certificate file does not exist"},
                        {"detail", "/kesp/etc/certstore/root-ca.pem (here " + store().string() + "/root-ca.pem)"}};
    EXPECT_EQ(json::parse(r.out), json({{"error", error}}));
}

// ---- watch ---------------------------------------------------------------------

TEST_F(ToolTest, WatchPrintsANotificationWhenAFileIsAdded) {
    ToolProcess watch({"--store", store().string(), "watch", "--count", "1", "--timeout", "120"});
    ASSERT_TRUE(watch.wait_for_err("for certificate notifications"));
    fs::copy_file(cert("unknown-root-ca.pem"), store() / "unknown-root-ca.pem");
    const ToolRun r = watch.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "notification 1: type 1, certificates added (opcode 8455), 1 record");
    EXPECT_NE(r.out.find("0  unknown-root-ca.pem  CN=Ostrel Demo Unknown CA,O=Ostrel Demo PKI,C=DE"),
              std::string::npos)
        << r.out;
}

TEST_F(ToolTest, WatchAsJsonLines) {
    ToolProcess watch({"--store", store().string(), "watch", "--count", "2", "--timeout", "120", "--json"});
    ASSERT_TRUE(watch.wait_for_err("for certificate notifications"));
    fs::remove(store() / "intermediate-ca.pem");
    fs::remove(store() / "issuing-ca.crl.pem");
    const ToolRun r = watch.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<json> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(json::parse(r.out.substr(at, nl - at)));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Both changes may come as one burst or as two; either way one
    // notification per kind, removals before revocation data.
    EXPECT_EQ(lines[0]["type"], 2);
    EXPECT_EQ(lines[0]["opcode"], 8456);
    EXPECT_EQ(lines[0]["meaning"], "certificates removed");
    EXPECT_EQ(lines[0]["records"][0]["mid_text_2"], "intermediate-ca.pem");
    EXPECT_EQ(lines[1]["type"], 4);
    EXPECT_EQ(lines[1]["records"][0]["mid_text_2"], "issuing-ca.pem");
}

TEST_F(ToolTest, WatchSaysWhenTheStoreIsGoneAndWhenItIsBack) {
    ToolProcess watch({"--store", store().string(), "watch", "--count", "3", "--timeout", "120"});
    ASSERT_TRUE(watch.wait_for_err("for certificate notifications"));
    fs::rename(store(), dir / "moved-away");
    ASSERT_TRUE(watch.wait_for_err(" is gone"));
    fs::create_directory(dir / "new-store");
    fs::copy_file(cert("unknown-root-ca.pem"), dir / "new-store" / "unknown-root-ca.pem");
    fs::rename(dir / "new-store", store());
    const ToolRun r = watch.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::string gone = "ostrel watch: the store " + store().string() + " is gone; waiting for it to come back\n";
    const std::string back = "ostrel watch: the store " + store().string() + " is back\n";
    EXPECT_NE(r.err.find(gone), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(back), std::string::npos) << r.err;
    EXPECT_LT(r.err.find(gone), r.err.find(back)) << r.err;
    std::vector<std::string> headings;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
        if (r.out.compare(at, 13, "notification ") == 0) headings.push_back(r.out.substr(at, nl - at));
    // Moved away and back whole: each in one burst.
    const std::vector<std::string> expected = {
        "notification 1: type 2, certificates removed (opcode 8456), 3 records",
        "notification 2: type 4, revocation data changed (opcode 8460), 0 records",
        "notification 3: type 1, certificates added (opcode 8455), 1 record",
    };
    EXPECT_EQ(headings, expected) << r.out;
}

TEST_F(ToolTest, WatchLimitsOfZeroSetNoLimit) {
    // --count 0: the timeout alone ends it, and nothing was too few.
    ToolRun r = ostrel({"watch", "--count", "0", "--timeout", "1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err.find("timed out"), std::string::npos) << r.err;
    // --timeout 0: the count alone ends it.
    ToolProcess watch({"--store", store().string(), "watch", "--count", "1", "--timeout", "0"});
    ASSERT_TRUE(watch.wait_for_err("for certificate notifications"));
    fs::copy_file(cert("unknown-root-ca.pem"), store() / "unknown-root-ca.pem");
    r = watch.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.rfind("notification 1: type 1", 0), 0u) << r.out;
}

TEST_F(ToolTest, WatchGivesUpAfterItsTimeout) {
    const ToolRun r = ostrel({"watch", "--count", "1", "--timeout", "1"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("timed out after 0 of 1 notifications"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace ostrel::test
