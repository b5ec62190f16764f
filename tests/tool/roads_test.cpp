// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// One simulator, one answer, whichever road: every subcommand that talks to
// the service, run with the simulator in process and over ostrel-simd on
// the same store, prints the same standard output, the same JSON but for
// the field that names the road, and exits with the same code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <ostrel/wire/replies.h>
#include <ostrel/wire/service.h>

#include "hub.h"
#include "run_tool.h"
#include "support/peer.h"
#include "tool_paths.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string joined(const std::vector<std::string> &args) {
    std::string line;
    for (const auto &a : args) line += (line.empty() ? "" : " ") + a;
    return line;
}

class RoadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = "/tmp/ostrel-roads-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        fs::copy(fs::path(kDemoDir) / "store", store(), fs::copy_options::recursive);
        bus = (dir / "run" / "bus").string();
        daemon.emplace(std::vector<std::string>{kSimdPath, "--store", store(), "--bus", bus, "--workers", "1"}, true);
        ASSERT_TRUE(daemon->line_starting("ostrel-simd: started").has_value());
    }
    void TearDown() override {
        daemon.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string store() const { return (dir / "store").string(); }
    static std::string cert(const std::string &name) { return (fs::path(kDemoDir) / "certs" / name).string(); }

    std::vector<std::string> in_process(const std::vector<std::string> &args) const {
        std::vector<std::string> out = {"--store", store()};
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    std::vector<std::string> over_bus(std::vector<std::string> args) const {
        args.insert(args.end(), {"--bus", bus});
        return args;
    }

    fs::path dir;
    std::string bus;
    std::optional<bus_test::Peer> daemon;
};

// The JSON of |out| (one value, or with |lines| one a line), each with its
// "road" checked and taken out.
std::vector<json> without_road(const std::string &out, const std::string &road, bool lines = false) {
    std::vector<json> values;
    for (size_t at = 0; at < out.size();) {
        const size_t end = lines ? out.find('\n', at) : out.size();
        json j = json::parse(out.substr(at, end - at));
        EXPECT_EQ(j.value("road", ""), road) << j.dump();
        j.erase("road");
        values.push_back(j);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return values;
}

// Under valgrind the tool in process runs plain (the tool tests check that
// road under memcheck), one JSON style is enough, and the cases are fewer.
const bool kUnderValgrind = kToolWrapper[0][0] != '\0';

TEST_F(RoadsTest, EverySubcommandAnswersTheSameInProcessAndOverTheBus) {
    std::vector<std::vector<std::string>> cases = {
        {"verify", cert("valid.pem")},
        {"verify", cert("valid.der"), "--async"},
        {"verify", cert("expired.pem")},
        {"verify", cert("unknown-ca.pem")},
        {"verify", cert("revoked.pem"), "--flags", "1"},
        {"verify", cert("revoked.pem"), "--remote", "a", "b", "--remote-flags", "1", "--async"},
        {"verify", (dir / "store" / "ldap-groups.txt").string()},  // no certificate: refused before it is sent
        {"revocation-check", cert("valid.pem")},
        {"revocation-check", cert("revoked.pem"), "--async"},
        {"revocation-check", cert("unknown-ca.pem")},
        {"certs"},
        {"certs", "--async"},
        {"ldap-group", "corp-directory"},
        {"ldap-group", "guests"},
    };
    if (kUnderValgrind) cases = {cases[2], cases[5], cases[6], cases[8], cases[9], cases[10], cases[13]};
    for (const auto &args : cases) {
        for (const char *json_style : {"", "--json=short", "--json"}) {
            if (kUnderValgrind && std::string(json_style) == "--json") continue;
            std::vector<std::string> a = args;
            if (*json_style != '\0') a.push_back(json_style);
            SCOPED_TRACE(joined(a));
            const ToolRun local = run_tool_plain(in_process(a)), remote = run_tool(over_bus(a));
            EXPECT_EQ(local.exit, remote.exit) << local.err << remote.err;
            EXPECT_EQ(local.err, remote.err);
            if (*json_style == '\0' || local.out.empty() || local.exit == 5) {
                EXPECT_EQ(local.out, remote.out);
                continue;
            }
            EXPECT_EQ(without_road(local.out, "in-process"), without_road(remote.out, "bus"));
        }
    }
    // The saved payload, byte for byte.
    const ToolRun local = run_tool_plain(in_process({"certs", "--save", "-"}));
    const ToolRun remote = run_tool(over_bus({"certs", "--save", "-"}));
    EXPECT_EQ(local.exit, 0);
    EXPECT_EQ(local.out, remote.out);
    // Revocation unknown exits 3 on both.
    EXPECT_EQ(run_tool(over_bus({"revocation-check", cert("unknown-ca.pem")})).exit, 3);
}

TEST_F(RoadsTest, WatchPrintsTheSameNotificationsInProcessAndOverTheBus) {
    std::vector<std::unique_ptr<ToolProcess>> watchers;
    for (const char *json_style : {"", "--json"}) {
        std::vector<std::string> a = {"watch", "--count", "1"};
        if (*json_style != '\0') a.push_back(json_style);
        watchers.push_back(std::make_unique<ToolProcess>(in_process(a), "", Redirect{}, !kUnderValgrind));
        watchers.push_back(std::make_unique<ToolProcess>(over_bus(a)));
    }
    for (auto &w : watchers) ASSERT_TRUE(w->wait_for_err("for certificate notifications"));
    fs::copy_file(cert("unknown-root-ca.pem"), dir / "new.pem");
    fs::rename(dir / "new.pem", dir / "store" / "unknown-root-ca.pem");
    std::vector<ToolRun> runs;
    for (auto &w : watchers) runs.push_back(w->finish());
    for (const ToolRun &r : runs) EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_NE(runs[0].out.find("notification 1: type 1, certificates added"), std::string::npos) << runs[0].out;
    EXPECT_EQ(without_road(runs[2].out, "in-process", true), without_road(runs[3].out, "bus", true));
}

// The bus going away ends watch with exit 4 and one line that names it,
// under --json with the error object, whatever its --count.
TEST_F(RoadsTest, WatchEndsWhenTheServiceGoes) {
    std::vector<std::unique_ptr<ToolProcess>> watchers;
    for (const std::vector<std::string> &a :
         std::vector<std::vector<std::string>>{{"watch"}, {"watch", "--json"}, {"watch", "--count", "3"}})
        watchers.push_back(std::make_unique<ToolProcess>(over_bus(a)));
    for (auto &w : watchers) ASSERT_TRUE(w->wait_for_err("for certificate notifications"));
    daemon->kill9();
    const std::string line = "ostrel watch: the bus at " + bus + " went away: Connection reset by peer\n";
    for (size_t i = 0; i < watchers.size(); ++i) {
        SCOPED_TRACE(i);
        const ToolRun r = watchers[i]->finish();
        EXPECT_EQ(r.exit, 4);
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), line);  // after the note that it watches
        if (i == 1)
            EXPECT_EQ(json::parse(r.out)["error"]["message"], line.substr(14, line.size() - 15));
        else
            EXPECT_EQ(r.out, "");
    }
}

// A bus whose service does not say who it is serves another service: its
// statuses are shown as the numbers they are, and a revocation status
// other than 0 exits 1.  The service here answers what the simulator
// would, from a hub of the test's own.
TEST_F(RoadsTest, AServiceThatDoesNotSayWhoItIsIsAnotherService) {
    const std::string other = (dir / "other" / "bus").string();
    std::string error;
    std::unique_ptr<mts_bus::Hub> hub = mts_bus::Hub::open(other, &error);
    ASSERT_TRUE(hub) << error;
    mts_bus::Hub &h = *hub;
    hub->attach_local(wire::kServiceAddress.bytes, [&h](const mts_bus::LocalRequest &r) {
        uint32_t type = 0;
        if (!wire::ReadCursor(r.payload, r.len).get_u32(&type)) type = 0;
        std::vector<uint8_t> out(type == CERT_REQ_VERIFY ? wire::kVerifyReplySize : wire::kRevocationReplySize);
        wire::WriteCursor w(out.data(), out.size());
        if (type == CERT_REQ_VERIFY) {
            wire::VerifyReply v{{CERT_REQ_VERIFY, 0, wire::kVerifyReplySize}, {10, {}}};
            std::memcpy(v.result.verify_detail, "expired", 7);
            wire::encode(w, v);
        } else {
            wire::encode(w, wire::RevocationReply{{CERT_REQ_REVOCATION_CHECK, 0, wire::kRevocationReplySize},
                                                  {0, 3}});  // no method, status unknown
        }
        h.reply(r.ref, out.data(), out.size(), true);
    });
    hub->start();
    ToolRun r = run_tool({"-v", "revocation-check", cert("unknown-ca.pem"), "--bus", other});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, cert("unknown-ca.pem") + ": revoke_status 0x00000003, revoke_info 0x00000000\n");
    EXPECT_EQ(r.err, "ostrel: using the bus at " + other + " (named by --bus): another service, which does not say "
                     "who it is\n");
    r = run_tool({"verify", cert("expired.pem"), "--bus", other});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, cert("expired.pem") + ": NOT valid (status 0x0000000A)\n  detail: expired\n");
    // The simulator's own answer to the same question, for comparison.
    EXPECT_EQ(run_tool(over_bus({"revocation-check", cert("unknown-ca.pem")})).exit, 3);
}

// A store that keeps its CAs in one bundle: the CA name lookup finds the
// right CA at every position on both roads, through the runtime store that
// the simulator keeps (ostrel-simd's, which it tells the tool of, or one in
// process).
TEST_F(RoadsTest, EveryCaOfABundleIsFoundOnBothRoads) {
    const auto read = [&](const char *name) {
        std::ifstream in(fs::path(store()) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string bundle = read("issuing-ca.pem") + read("intermediate-ca.pem") + read("root-ca.pem");
    {
        std::ofstream(dir / "bundle.pem", std::ios::binary) << bundle;
    }
    fs::rename(dir / "bundle.pem", fs::path(store()) / "bundle.pem");
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(fs::path(store()) / name);
    // The daemon's runtime store (beside its bus) follows the change.
    const fs::path runtime_store = bus + ".runtime-store";
    for (int i = 0; i < 1000 && !(fs::exists(runtime_store / ".bundle.pem.3") && !fs::exists(runtime_store / "root-ca.pem"));
         ++i)
        usleep(10000);
    ASSERT_TRUE(fs::exists(runtime_store / ".bundle.pem.3"));
    const std::string saved = (dir / "records.bin").string();
    ASSERT_EQ(run_tool(in_process({"certs", "--save", saved})).exit, 0);
    const json records = json::parse(run_tool({"decode", saved, "--json"}).out)["records"];
    size_t issuing = records.size();
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i]["long_text"] == "CN=Ostrel Demo Issuing CA,O=Ostrel Demo PKI,C=DE") issuing = i;
    ASSERT_LT(issuing, records.size());
    EXPECT_EQ(records[issuing]["ca_files"], json({".bundle.pem.2", ".bundle.pem.3"}));
    // --no-sim asks the service on the bus where it keeps its CA files, as
    // the road with the simulator does.
    std::vector<std::string> no_sim = over_bus({"ca-name", saved, "1", "--record", std::to_string(issuing)});
    no_sim.insert(no_sim.begin(), "--no-sim");
    for (const auto &args : {in_process({"ca-name", saved, "1", "--record", std::to_string(issuing)}),
                             over_bus({"ca-name", saved, "1", "--record", std::to_string(issuing)}), no_sim}) {
        SCOPED_TRACE(joined(args));
        const ToolRun r = run_tool(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE");
    }
}

// Every position of every record's CA list names the same CA on every road
// that reaches ostrel-simd: with the simulator's answers read as its own,
// and with --no-sim, where the tool only asks the service where its files
// are.
TEST_F(RoadsTest, CaNameFindsEveryPositionOnEveryRoad) {
    const std::string saved = (dir / "records.bin").string();
    ASSERT_EQ(run_tool(over_bus({"certs", "--save", saved})).exit, 0);
    const json records = json::parse(run_tool({"decode", saved, "--json"}).out)["records"];
    size_t positions = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        for (size_t k = 0; k < records[i]["ca_files"].size(); ++k) {
            const std::vector<std::string> args = {"ca-name", saved, std::to_string(k), "--record", std::to_string(i)};
            const ToolRun first = run_tool(in_process(args));
            std::vector<std::string> no_sim = over_bus(args);
            no_sim.insert(no_sim.begin(), "--no-sim");
            for (const auto &road : {over_bus(args), no_sim}) {
                SCOPED_TRACE(joined(road));
                const ToolRun r = run_tool(road);
                EXPECT_EQ(r.exit, first.exit) << r.err;
                EXPECT_EQ(r.out.substr(0, r.out.find('\n')), first.out.substr(0, first.out.find('\n')));
            }
            positions += k >= 1 && first.exit == 0;
        }
    }
    EXPECT_GT(positions, 0u);  // the demo store's chains reach past position 0
}

}  // namespace
}  // namespace ostrel::test
