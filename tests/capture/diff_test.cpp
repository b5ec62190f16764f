// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel diff: two runs of the same program are alike, as captures and as
// journals, whatever their pids, tokens and times; a run with one call
// added differs at that call, named on both sides; --mask takes out what a
// test does not hold; --svg draws both charts with the difference marked.
#include "capture_fixture.h"

namespace capture_test {
namespace {

class DiffTest : public CaptureTest {
protected:
    // One run of the program under test, captured into |name|.pcapng and
    // its journal into |name|.json; |extra| adds an LDAP query before the
    // revocation check.
    void run_program(const std::string &name, bool extra) {
        ASSERT_EQ(ostrel({"calls", "--reset"}), 0);
        const std::string file = (dir / (name + ".pcapng")).string();
        auto cap = capture({file}, -1, name);
        ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
        ASSERT_EQ(ostrel({"certs"}), 0);
        if (extra) {
            ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
        }
        ASSERT_EQ(ostrel({"revocation-check", cert("revoked.pem")}), 1);
        cap->signal(SIGTERM);  // the copies that reached it are in the file
        ASSERT_EQ(cap->wait(), 0) << slurp(dir / (name + ".err"));
        ASSERT_EQ(ostrel({"calls", "--json=short"}), 0);
        fs::copy_file(dir / "run.out", dir / (name + ".json"), fs::copy_options::overwrite_existing);
    }
    std::string path(const std::string &name) const { return (dir / name).string(); }
    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir / "run.out"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

TEST_F(DiffTest, TwoRunsAreAlikeAndACallAddedIsTheFirstDifferenceOnBothKinds) {
    run_program("a", false);
    run_program("b", false);
    run_program("c", true);
    // Each run's pids, tokens and times differ; the tool's own questions to
    // the control address are left out.
    EXPECT_EQ(ostrel({"diff", path("a.pcapng"), path("b.pcapng")}), 0) << slurp(dir / "run.err");
    EXPECT_EQ(out_lines(), std::vector<std::string>{"alike: 6 messages"});
    EXPECT_EQ(ostrel({"diff", path("a.json"), path("b.json")}), 0) << slurp(dir / "run.err");
    EXPECT_EQ(out_lines(), std::vector<std::string>{"alike: 3 messages"});

    EXPECT_EQ(ostrel({"diff", path("a.pcapng"), path("c.pcapng"), "--svg", path("diff.svg")}), 1);
    std::vector<std::string> lines = out_lines();
    ASSERT_EQ(lines.size(), 3u) << slurp(dir / "run.out");
    EXPECT_EQ(lines[0], "the first difference is message 5 (of 6 expected, 8 actual)");
    const std::string tool = tool_comm() + std::string("#3");
    EXPECT_EQ(lines[1], "  expected: " + tool + " -> service request: CERT_OPC_APP_REQ revocation-check");
    EXPECT_EQ(lines[2], "  actual:   " + tool + " -> service request: CERT_OPC_LDAP_GROUP_IN_USE ldap-group corp-directory");
    const std::string svg = slurp(dir / "diff.svg");
    EXPECT_NE(svg.find("FIRST DIFFERENCE: CERT_OPC_APP_REQ revocation-check"), std::string::npos);
    EXPECT_NE(svg.find("FIRST DIFFERENCE: CERT_OPC_LDAP_GROUP_IN_USE ldap-group corp-directory"), std::string::npos);

    EXPECT_EQ(ostrel({"diff", "--json=short", path("a.json"), path("c.json")}), 1);
    const json j = json::parse(slurp(dir / "run.out"));
    EXPECT_EQ(j["same"], false);
    EXPECT_EQ(j["first_difference"], 3);
    EXPECT_EQ(j["messages"], json::parse(R"({"expected": 3, "actual": 4})"));
    EXPECT_NE(j["actual"].get<std::string>().find("\"call\":\"ldap\""), std::string::npos) << j.dump();

    if (*kRsvgConvert == '\0') GTEST_SKIP() << "rsvg-convert is not installed (tools/setup.sh installs it)";
    Child render({kRsvgConvert, "-o", path("diff.png"), path("diff.svg")}, dir / "rsvg.out", dir / "rsvg.err");
    EXPECT_EQ(render.wait(), 0) << slurp(dir / "rsvg.err");
    EXPECT_GT(fs::file_size(dir / "diff.png"), 1000u);
}

TEST_F(DiffTest, AMaskTakesOutWhatATestDoesNotHoldAndInputsOfTwoKindsAreRefused) {
    ASSERT_EQ(ostrel({"calls", "--reset"}), 0);
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"calls", "--json=short"}), 0);
    fs::copy_file(dir / "run.out", dir / "valid.json");
    ASSERT_EQ(ostrel({"calls", "--reset"}), 0);
    ASSERT_EQ(ostrel({"verify", cert("expired.pem")}), 1);
    ASSERT_EQ(ostrel({"calls", "--json=short"}), 0);
    fs::copy_file(dir / "run.out", dir / "expired.json");
    EXPECT_EQ(ostrel({"diff", path("valid.json"), path("expired.json")}), 1);
    EXPECT_EQ(ostrel({"diff", path("valid.json"), path("expired.json"), "--mask", "\"(subject|detail)\":\"[^\"]*\"",
                      "--mask", "\"verdict\":[0-9]+"}),
              0)
        << slurp(dir / "run.out");
    EXPECT_EQ(ostrel({"diff", path("valid.json"), path("valid.json"), "--mask", "("}), 2);
    std::ofstream(dir / "junk.txt") << "not a conversation\n";
    EXPECT_EQ(ostrel({"diff", path("valid.json"), path("junk.txt")}), 5);
    EXPECT_EQ(ostrel({"diff", path("valid.json"), path("valid.json"), "--svg", path("x.svg")}), 2);  // journals draw no chart
}

}  // namespace
}  // namespace capture_test
