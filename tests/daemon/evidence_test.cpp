// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Time and evidence under a test's control, as a test of an application
// uses them: ostrel-simd's journal of calls (ostrel calls, its --expect,
// its bounds) and its clock (ostrel clock, --time), which every answer
// follows as openssl verify -attime does, with the statuses it changes
// announced once.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "daemon_paths.h"
#include "support/peer.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs ostrel-simd as a daemon and checks it from outside. Each helper starts a separate process,
// which finds the daemon through the MTS_STANDIN_BUS that SetUp exports, and judges it by its
// printed lines and exit status. A test therefore starts its daemon first, makes library calls
// with call(), then reads back through tool() or calls() what the daemon recorded or how its clock
// stands. The clock test takes its expected statuses from the openssl command instead of fixed
// numbers.
class EvidenceTest : public DaemonTest {
protected:
    static std::string cert(const char *name) { return (fs::path(kDemoDir) / "certs" / name).string(); }

    // One library call from a process of its own: its "result ..." line.
    static std::string call(const std::string &op, const std::string &arg) {
        Peer c({kFaultClientPath, op, arg, "10000"});
        // A client that prints no result line yields "nothing", which equals no result_line(), so
        // the caller's comparison fails with readable text.
        std::string out = c.line_starting("result", 30).value_or("nothing");
        // The client exits 0 whatever the result was: a verification that ends in status 7 or 10
        // still has to pass here.
        EXPECT_EQ(c.finish(), 0);
        return out;
    }

    // What the tool prints, one line at a time, and its exit status.
    struct Run {
        std::vector<std::string> lines;
        // Stays -1 until the process has been waited for, so an unset status matches none of the
        // expected 0, 1 or 2.
        int status = -1;
    };
    // With |with_stderr| the lines of standard error are among those returned, which the tests of
    // refusals and mismatches need. It is off by default so that JSON output can be parsed line by
    // line.
    static Run tool(std::vector<std::string> args, bool with_stderr = false) {
        args.insert(args.begin(), kToolPath);
        Peer p(args, with_stderr);
        Run r;
        while (const std::optional<std::string> l = p.line(30)) r.lines.push_back(*l);
        // Taken after the loop has read the output until no further line came.
        r.status = p.finish();
        return r;
    }
    static std::vector<json> calls(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"calls", "--json=short"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Run r = tool(args);
        EXPECT_EQ(r.status, 0);
        std::vector<json> out;
        // The short form prints one object per line, so each line is parsed alone; one that is not
        // JSON throws and fails the test.
        for (const std::string &l : r.lines) out.push_back(json::parse(l));
        return out;
    }
};

// The line the client prints for |rc|, in eight upper-case hex digits: 10 becomes "result
// 0x0000000A".
std::string result_line(uint32_t rc) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "result 0x%08X", rc);
    return buf;
}

TEST_F(EvidenceTest, TheJournalListsEveryCallWithItsAnswerAndLatencyAndStartsAgainAfterAReset) {
    // The fault matches the verify calls and acts on every second one, so the first verification
    // below gets its true answer and the second gets 7.
    Peer d = daemon(1, {"opcode=8438,type=3,action=status:7,every=2"});
    EXPECT_EQ(call("verify", cert("valid.pem")), result_line(0));
    EXPECT_EQ(call("verify", cert("valid.pem")), result_line(7));  // the fault's turn
    EXPECT_EQ(call("certs", "-"), result_line(0));
    EXPECT_EQ(call("ldap", "corp-directory"), result_line(1));
    EXPECT_EQ(call("revocation", cert("revoked.pem")), result_line(1));

    const std::vector<json> all = calls();
    ASSERT_EQ(all.size(), 5u);
    const char *kinds[] = {"verify", "verify", "get-all", "ldap", "revocation"};
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].dump());
        EXPECT_EQ(all[i]["seq"], i + 1);
        EXPECT_EQ(all[i]["call"], kinds[i]);
        // A call answered by the status fault counts as answered too; only its "fault" and
        // "verdict" entries tell it apart.
        EXPECT_EQ(all[i]["outcome"], "answered");
        EXPECT_EQ(all[i]["comm"], "fault_client");  // the command name, as the kernel keeps it
        EXPECT_GT(all[i]["latency_us"].get<uint32_t>(), 0u);
    }
    EXPECT_EQ(all[0]["subject"], "CN=valid.demo.example,O=Ostrel Demo PKI,C=DE");
    EXPECT_EQ(all[0]["format"], "PEM");
    EXPECT_EQ(all[0]["verdict"], 0);
    EXPECT_EQ(all[0]["fault"], nullptr);
    EXPECT_EQ(all[1]["verdict"], 7);
    // The journal writes the fault in its own normal form: the status given as 7 comes back as
    // 0x00000007.
    EXPECT_EQ(all[1]["fault"], "opcode=8438,type=3,action=status:0x00000007,every=2");
    EXPECT_EQ(all[2]["records"], 3);
    EXPECT_EQ(all[3]["group"], "corp-directory");
    EXPECT_EQ(all[3]["verdict"], 1);
    EXPECT_EQ(all[4]["subject"], "CN=revoked.demo.example,O=Ostrel Demo PKI,C=DE");
    EXPECT_EQ(all[4]["verdict"], 1);  // revoked

    // The bound is inclusive: of the calls 1 to 5, "--since 4" gives 4 and 5.
    EXPECT_EQ(calls({"--since", "4"}).size(), 2u);
    const Run table = tool({"calls"});
    // A heading and one row for each of the five calls.
    ASSERT_EQ(table.lines.size(), 6u);
    EXPECT_EQ(table.lines[0].rfind("SEQ  TIME", 0), 0u) << table.lines[0];

    const Run reset = tool({"calls", "--reset"});
    EXPECT_EQ(reset.lines, std::vector<std::string>{"reset: 5 call(s) dropped"});
    EXPECT_EQ(tool({"calls"}).lines, std::vector<std::string>{"no calls"});
    EXPECT_EQ(call("certs", "-"), result_line(0));
    const std::vector<json> after = calls();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["seq"], 6);  // numbering goes on
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(EvidenceTest, AnExpectationHoldsExitsOneWithTheFirstMismatchOrIsRefusedWhenItDoesNotRead) {
    // This fault drops the get-all call and leaves verify and ldap alone, so the three calls that
    // follow are answered normally and the cases start from a journal without failures.
    Peer d = daemon(1, {"opcode=8438,type=1,action=drop"});
    EXPECT_EQ(call("verify", cert("valid.pem")), result_line(0));
    EXPECT_EQ(call("verify", cert("expired.pem")), result_line(10));
    EXPECT_EQ(call("ldap", "corp-directory"), result_line(1));
    struct Case {
        const char *spec;
        int status;
        const char *said;  // the line on standard error, or the one of success
    };
    // The journal holds verify (0), verify (10) and ldap (1), in that order. "verify:10=1" counts
    // the verifications whose verdict was 10. "order=ldap,verify" fails because the only ldap is
    // call 3 and no verify follows it. Exit status 1 means that the expectation was read but does
    // not hold, 2 that it could not be read.
    const Case cases[] = {
        {"verify=2 ldap>=1 order=verify,ldap max-latency=20s", 0,
         "as expected: verify=2 ldap>=1 order=verify,ldap max-latency=20s (3 call(s))"},
        {"verify:10=1 verify:0=1 calls=3 failed=0 faulted=0", 0, nullptr},
        {"verify=3", 1, "ostrel calls: not as expected: verify=3: 2 calls"},
        {"verify=2 get-all>=1", 1, "ostrel calls: not as expected: get-all>=1: 0 calls"},
        {"order=ldap,verify", 1, "ostrel calls: not as expected: order=ldap,verify: no verify call after the ldap of call 3"},
        {"max-latency=0us", 1, nullptr},
        {"verify=two", 2, "ostrel calls: bad expectation 'verify=two': a count is a number"},
        {"verfy=1", 2, "ostrel calls: bad expectation 'verfy=1': no such kind of call 'verfy'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.spec);
        const Run r = tool({"calls", "--expect", c.spec}, true);
        EXPECT_EQ(r.status, c.status);
        if (c.said != nullptr) {
            ASSERT_FALSE(r.lines.empty());
            EXPECT_EQ(r.lines.back(), c.said);
        }
    }
    // A dropped call is failed, and faulted; it was never answered.
    Peer dropped({kFaultClientPath, "certs", "-", "300"});
    (void)dropped.line_starting("result", 30);
    EXPECT_EQ(dropped.finish(), 0);
    EXPECT_EQ(tool({"calls", "--expect", "failed=1 faulted=1 get-all:0=0"}).status, 0);
    // A call without an answer breaks any latency bound, however generous, so a dropped call
    // cannot slip through a check of latency alone.
    const Run latency = tool({"calls", "--expect", "max-latency=10s"}, true);
    EXPECT_EQ(latency.status, 1);
    EXPECT_EQ(latency.lines.back(), "ostrel calls: not as expected: max-latency=10s: call 4 (get-all) was never answered");
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(EvidenceTest, AJournalKeepsOnlyTheNewestOfItsBoundAndNoneAtZero) {
    for (const char *keep : {"0", "2"}) {
        SCOPED_TRACE(keep);
        // Started by hand because daemon() has no way to pass --journal. Both rounds use the same
        // bus path, so the daemon of one round is stopped before the next starts.
        Peer d({kSimdPath, "--store", (dir / "store").string(), "--bus", bus, "--workers", "1", "--journal", keep}, true);
        ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(call("certs", "-"), result_line(0));
        std::vector<uint64_t> seqs;
        for (const json &c : calls()) seqs.push_back(c["seq"].get<uint64_t>());
        // Three calls against a bound of 2 push out the oldest, leaving 2 and 3: numbers are not
        // reassigned when an entry goes.
        const std::vector<uint64_t> want = std::string(keep) == "0" ? std::vector<uint64_t>{} : std::vector<uint64_t>({2, 3});
        EXPECT_EQ(seqs, want);
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
    Peer bad({kSimdPath, "--journal", "-1"}, true);
    EXPECT_EQ(bad.line(), "ostrel-simd: --journal '-1': not a number from 0 to 1000000");
    EXPECT_EQ(bad.finish(), 2);
}

// What openssl verify says of a demo certificate against the demo store at
// |at| (seconds since 1970): its status, 0 for OK.
int openssl_attime(const fs::path &store, const std::string &cert, int64_t at, bool crl_check) {
    // Beside the store, not in it, so that neither the loop below nor the daemon takes the bundle
    // for a store file.
    const fs::path bundle = store.parent_path() / "bundle.pem";
    {
        // The inner block closes the stream, which flushes it, before openssl reads the file.
        std::ofstream out(bundle, std::ios::binary);
        for (const auto &e : fs::directory_iterator(store))
            if (e.path().extension() == ".pem") out << std::ifstream(e.path(), std::ios::binary).rdbuf();
    }
    // openssl reports errors on standard error and "OK" on standard output; 2>&1 brings both into
    // the pipe.
    const std::string cmd = std::string("openssl verify -attime ") + std::to_string(at) +
                            (crl_check ? " -crl_check" : "") + " -CAfile '" + bundle.string() + "' '" + cert + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    // Remains -1 when openssl printed neither an OK nor an error line.
    int status = -1;
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        int err = 0, depth = 0;
        if (std::string(line).find(": OK") != std::string::npos && status < 0) status = 0;
        // The first finding wins, since openssl can report several errors for one chain: "error 10
        // at 0 depth lookup" gives 10, and later lines leave it so.
        if (std::sscanf(line, "error %d at %d depth lookup", &err, &depth) == 2 && status < 0) status = err;
    }
    pclose(p);
    return status;
}

TEST_F(EvidenceTest, TheClockSetsAdvancesAndResetsAndEveryAnswerFollowsItAsOpensslAttime) {
    // valid.pem ends five years on: in the store, it is a record whose
    // status the clock changes.
    fs::copy_file(cert("valid.pem"), dir / "store" / "valid.pem");
    // The clock is frozen so that the daemon and openssl -attime judge at exactly the same second.
    // With two workers, a change of the clock has to reach both.
    Peer d({kSimdPath, "--store", (dir / "store").string(), "--bus", bus, "--workers", "2", "--time",
            "2028-06-01T00:00:00Z", "--frozen"},
           true);
    ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
    EXPECT_EQ(d.line_starting("ostrel-simd: clock"), "ostrel-simd: clock frozen at 2028-06-01T00:00:00Z");
    const Run shown = tool({"clock", "show", "--json=short"});
    ASSERT_EQ(shown.lines.size(), 1u);
    EXPECT_EQ(json::parse(shown.lines[0]),
              json::parse(R"({"mode": "frozen", "now": "2028-06-01T00:00:00Z", "now_seconds": 1843430400,
                              "frozen": true, "offset_seconds": null})"));
    const Run who = tool({"-v", "certs", "--json"}, true);
    ASSERT_FALSE(who.lines.empty());
    EXPECT_NE(who.lines[0].find(", clock frozen at 2028-06-01T00:00:00Z"), std::string::npos) << who.lines[0];

    Peer watch({kToolPath, "watch", "--json=short", "--count", "2", "--timeout", "60"});
    Peer monitor({kToolPath, "-v", "monitor", "--json", "--timeout", "60"}, true);
    // The monitor must be attached before the first move of the clock, or its note could be
    // missed.
    ASSERT_TRUE(monitor.line_starting("ostrel: monitoring").has_value());
    struct Step {
        std::vector<std::string> args;
        const char *now;
        int64_t at;
    };
    // The first step crosses the end of valid.pem and the second crosses back, so each changes
    // that record's status and causes one notification. 1000 days are 86400000 seconds: 1988150400
    // - 86400000 = 1901750400.
    const Step steps[] = {
        {{"clock", "set", "2033-01-01T00:00:00Z", "--frozen"}, "2033-01-01T00:00:00Z", 1988150400},  // past valid.pem's end
        {{"clock", "advance", "-1000d"}, "2030-04-07T00:00:00Z", 1901750400},  // back within it
    };
    for (const Step &s : steps) {
        std::vector<std::string> args = s.args;
        const Run r = tool(args);
        EXPECT_EQ(r.status, 0);
        ASSERT_EQ(r.lines.size(), 1u);
        EXPECT_EQ(r.lines[0], std::string("clock: frozen, now ") + s.now);
        // Each move is announced once, with the record as it now is.
        const json n = json::parse(watch.line(30).value_or("null"));
        EXPECT_EQ(n["type"], 3) << n.dump();
        ASSERT_EQ(n["records"].size(), 1u) << n.dump();
        // Without the CRL check: a record's status in the store is compared with the plain
        // verification.
        const int want = openssl_attime(dir / "store", cert("valid.pem"), s.at, false);
        EXPECT_EQ(n["records"][0]["info_word_1"].get<uint32_t>(), static_cast<uint32_t>(want)) << n.dump();
        for (const char *name : {"valid.pem", "revoked.pem", "expired.pem"}) {
            for (const bool crl : {false, true}) {
                SCOPED_TRACE(std::string(name) + " at " + s.now + (crl ? " with -crl_check" : ""));
                // The last argument turns the CRL check on or off, matching -crl_check in the
                // openssl run it is compared with.
                Peer c({kFaultClientPath, "verify", cert(name), "10000", crl ? "1" : "0"});
                const int expect = openssl_attime(dir / "store", cert(name), s.at, crl);
                EXPECT_EQ(c.line_starting("result", 30), result_line(static_cast<uint32_t>(expect)));
                EXPECT_EQ(c.finish(), 0);
            }
        }
    }
    EXPECT_EQ(watch.finish(30), 0);
    // The monitor shows each move beside its request, as the log does.
    std::vector<std::string> notes;
    // The monitor also prints lines that are not notes, so these are skipped. The loop ends at two
    // notes, at a missing line or after 400 lines, and cannot run forever.
    for (int i = 0; i < 400 && notes.size() < 2; ++i) {
        const std::optional<std::string> l = monitor.line(30);
        if (!l) break;
        const json j = json::parse(*l);
        if (j["kind"] == "note") notes.push_back(j["text"]);
    }
    (void)monitor.stop(SIGTERM);
    EXPECT_EQ(notes, (std::vector<std::string>{"clock now frozen at 2033-01-01T00:00:00Z",
                                               "clock advanced by -1000d, now frozen at 2030-04-07T00:00:00Z"}));

    const Run real = tool({"clock", "real"});
    ASSERT_EQ(real.lines.size(), 1u);
    // Only the beginning is compared, as the time after it is the real one.
    EXPECT_EQ(real.lines[0].rfind("clock: real, now ", 0), 0u);
    const Run bad = tool({"clock", "set", "tomorrow"}, true);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace bus_test
