// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Operating ostrel-simd as an application's developer does: each injected
// fault as the application's call sees it, the faults changed at run time,
// the monitor beside the traffic, who may do either, and the start under
// systemd (socket activation, readiness) without a running systemd.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bus_frame.h"
#include "daemon_paths.h"
#include "daemon_fixture.h"
#include "support/peer.h"

namespace bus_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class OpsTest : public DaemonTest {
protected:
    // A daemon of one worker with |faults|.
    Peer daemon(const std::vector<std::string> &faults = {}) const { return DaemonTest::daemon(1, faults); }

    // One library call from a process of its own: its "result ..." line.
    static std::string call(const std::string &op, const std::string &arg, unsigned wait_ms) {
        Peer c({kFaultClientPath, op, arg, std::to_string(wait_ms)});
        std::string out = c.line_starting("result", 30).value_or("nothing");
        EXPECT_EQ(c.finish(), 0);
        return out;
    }

    static std::string cert(const char *name) { return (fs::path(kDemoDir) / "certs" / name).string(); }

};

std::string result_line(uint32_t rc) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "result 0x%08X", rc);
    return buf;
}

// The wait of a call that is answered: only a stalled machine reaches it.
// Calls whose answer never comes wait 300 ms.
constexpr unsigned kAnswered = 20000;

constexpr uint32_t kTimedOut = 0x80DB0000u | ETIMEDOUT;  // CERT_ERR_ERRNO(ETIMEDOUT)
constexpr uint32_t kNone = 0xFFFFFFFFu;                   // CERT_RESULT_NONE
constexpr uint32_t kBadData = 0x40DB0020u;                // CERT_ERR_BAD_DATA

TEST_F(OpsTest, EachFaultKindReachesTheApplicationAsExactlyThatFault) {
    struct Case {
        const char *fault, *op, *arg;
        unsigned wait_ms;
        uint32_t result;
    };
    // The log names the request by its opcode, and under 8438 by its type;
    // an LDAP query has no type word, its payload starts with the name.
    const auto about = [](const std::string &fault) {
        return fault.rfind("opcode=7950", 0) == 0 ? std::string("(opcode 7950, an LDAP group query)")
                                                  : "(opcode 8438, type " + fault.substr(fault.find("type=") + 5, 1) + ")";
    };
    const std::string valid = cert("valid.pem");
    const Case cases[] = {
        {"opcode=8438,type=3,action=drop", "verify", valid.c_str(), 300, kTimedOut},
        {"opcode=8438,type=3,action=delay:2s", "verify", valid.c_str(), 300, kTimedOut},
        {"opcode=8438,type=3,action=delay:300ms", "verify", valid.c_str(), kAnswered, 0},  // late, not lost
        {"opcode=8438,type=3,action=nopayload", "verify", valid.c_str(), kAnswered, kNone},
        {"opcode=8438,type=3,action=status:0x40DC0001", "verify", valid.c_str(), kAnswered, 0x40DC0001},
        {"opcode=8438,type=3,action=truncate:12", "verify", valid.c_str(), kAnswered, kNone},
        {"opcode=8438,type=2,action=status:0x00000007", "revocation", valid.c_str(), kAnswered, 7},
        {"opcode=8438,type=1,action=status:0x40DC0002", "certs", "-", kAnswered, 0x40DC0002},
        {"opcode=8438,type=1,action=truncate:20", "certs", "-", kAnswered, kBadData},
        {"opcode=7950,action=status:0", "ldap", "corp-directory", kAnswered, 0},  // "not in use"
        {"opcode=7950,action=drop", "ldap", "corp-directory", 300, kTimedOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Peer d = daemon({c.fault});
        EXPECT_EQ(call(c.op, c.arg, c.wait_ms), result_line(c.result));
        const std::string logged = d.line_starting("ostrel-simd: fault opcode=").value_or("");  // on standard error
        EXPECT_TRUE(logged.ends_with(about(c.fault))) << logged;
        EXPECT_EQ(d.stop(SIGTERM), 0);
    }
}

TEST_F(OpsTest, AFaultTakesOnlyItsOpcodeAndTypeAndItsTurn) {
    Peer d = daemon({"opcode=8438,type=3,action=drop,every=2"});
    const std::string valid = cert("valid.pem");
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(0));  // the first is not its turn
    EXPECT_EQ(call("verify", valid, 300), result_line(kTimedOut));
    EXPECT_EQ(call("certs", "-", kAnswered), result_line(0));  // another type
    EXPECT_EQ(call("ldap", "corp-directory", kAnswered), result_line(1));  // another opcode
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(0));
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

std::vector<json> monitor_lines(Peer &m, size_t n);

TEST_F(OpsTest, TheToolAddsListsAndClearsFaultsAtRunTime) {
    Peer d = daemon();
    const std::string valid = cert("valid.pem");
    // --all: the control traffic, which the monitor leaves out by default.
    Peer m({kToolPath, "-v", "monitor", "--all", "--json", "--count", "2"}, true);
    ASSERT_EQ(m.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");
    Peer add({kToolPath, "fault", "add", "opcode=0x20F6,type=3,action=status:7"});
    EXPECT_EQ(add.line(), "fault added: opcode=8438,type=3,action=status:0x00000007,every=1");
    EXPECT_EQ(add.finish(), 0);
    // The monitor names the control messages for what they ask.
    for (const json &j : monitor_lines(m, 2)) EXPECT_EQ(j["opcode_name"], "control:add-fault") << j.dump();
    EXPECT_EQ(m.finish(), 0);
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(7));
    Peer list({kToolPath, "fault", "list", "--json=short"});
    const json listed = json::parse(list.line().value_or("null"));
    EXPECT_EQ(list.finish(), 0);
    EXPECT_EQ(listed, json::parse(R"({"faults": [{"id": 1, "fault": "opcode=8438,type=3,action=status:0x00000007,every=1",
                                      "hit": 1, "matched": 1}]})"));
    Peer clear({kToolPath, "fault", "clear"});
    EXPECT_EQ(clear.line(), "cleared 1 fault(s)");
    EXPECT_EQ(clear.finish(), 0);
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(0));
    Peer bad({kToolPath, "fault", "add", "opcode=8438,action=explode"}, true);
    EXPECT_EQ(bad.line(), "ostrel fault: bad fault 'opcode=8438,action=explode': bad value for action: 'explode'");
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_EQ(d.stop(SIGTERM), 0);
    Peer gone({kToolPath, "fault", "list"}, true);  // nobody serves the bus now
    EXPECT_EQ(gone.line().value_or("").rfind("ostrel fault: cannot reach ostrel-simd on the bus at " + bus, 0), 0u);
    EXPECT_EQ(gone.finish(), 4);
    // Under --json the failure is the error object on standard output.
    Peer gone_json({kToolPath, "fault", "list", "--json=short", "--bus", (dir / "nobody" / "bus").string()});
    const json error = json::parse(gone_json.line().value_or("null"));
    EXPECT_EQ(error["error"]["message"].get<std::string>().rfind("cannot reach ostrel-simd on the bus at ", 0), 0u);
    EXPECT_EQ(gone_json.finish(), 4);
}

// The monitor's lines until |n| came, as JSON.
std::vector<json> monitor_lines(Peer &m, size_t n) {
    std::vector<json> out;
    while (out.size() < n) {
        const std::optional<std::string> l = m.line(20);
        if (!l) break;
        out.push_back(json::parse(*l));
    }
    return out;
}

TEST_F(OpsTest, TheMonitorShowsEachMessageDecodedAndTheInjectedFault) {
    Peer d = daemon({"opcode=8438,type=3,action=status:0x40DC0001,every=2"});
    Peer m({kToolPath, "-v", "monitor", "--json", "--count", "6"}, true);
    ASSERT_EQ(m.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");
    const std::string valid = cert("valid.pem");
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(0));
    EXPECT_EQ(call("verify", valid, kAnswered), result_line(0x40DC0001));
    EXPECT_EQ(call("ldap", "corp-directory", kAnswered), result_line(1));
    const std::vector<json> seen = monitor_lines(m, 6);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(m.finish(), 0);  // --count reached
    const json &req = seen[0];
    EXPECT_EQ(req["kind"], "request");
    EXPECT_EQ(req["opcode_name"], "CERT_OPC_APP_REQ");
    EXPECT_EQ(req["response"], false);
    EXPECT_EQ(req["from"]["command"], "fault_client");
    EXPECT_EQ(req["to"]["command"], "ostrel-simd");
    EXPECT_EQ(req["to"]["pid"], d.pid());
    EXPECT_EQ(req["decoded"], json::parse(R"({"request": "verify", "format": "PEM", "flags": 0,
                                               "subject": "CN=valid.demo.example,O=Ostrel Demo PKI,C=DE"})"));
    const json &rep = seen[1];
    EXPECT_EQ(rep["kind"], "response");
    EXPECT_EQ(rep["token"], req["token"]);
    EXPECT_EQ(rep["to"], req["from"]);
    EXPECT_EQ(rep["decoded"]["status"], 0);
    EXPECT_EQ(rep["decoded"]["verdict"], "valid");
    EXPECT_EQ(seen[2]["kind"], "request");
    EXPECT_EQ(seen[3]["kind"], "note");
    EXPECT_EQ(seen[3]["to"], seen[2]["from"]);
    EXPECT_EQ(seen[3]["text"].get<std::string>().rfind("fault opcode=8438,type=3,action=status:0x40DC0001,every=2", 0),
              0u);
    EXPECT_EQ(seen[4]["decoded"]["status"], 0x40DC0001u);
    EXPECT_EQ(seen[5]["decoded"], json::parse(R"({"request": "ldap-group", "group": "corp-directory"})"));
    for (const json &j : seen) EXPECT_EQ(j["dropped"], 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST_F(OpsTest, TheMonitorFiltersAndDecodesRecordsAndNotifications) {
    Peer d = daemon();
    Peer m({kToolPath, "-v", "monitor", "--opcode", "8438", "--endpoint", "ostrel", "--count", "2", "--hex"}, true);
    ASSERT_EQ(m.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");
    EXPECT_EQ(call("ldap", "corp-directory", kAnswered), result_line(1));  // another opcode and program: not shown
    Peer tool({kToolPath, "certs"});
    const pid_t tool_pid = tool.pid();
    EXPECT_EQ(tool.finish(), 0);
    const std::string request = m.line().value_or("");
    EXPECT_NE(request.find(" ostrel[" + std::to_string(tool_pid) + "] -> ostrel-simd["), std::string::npos)
        << request;
    // Token 1 asked who serves the bus.
    EXPECT_NE(request.find("CERT_OPC_APP_REQ request token 2: get-all"), std::string::npos) << request;
    EXPECT_EQ(m.line(), "  0000000100000008");  // --hex: the get-all request's bytes
    const std::string reply = m.line().value_or("");
    EXPECT_NE(reply.find("CERT_OPC_APP_REQ response token 2: get-all records=3"), std::string::npos) << reply;
    EXPECT_EQ(m.finish(), 0);

    // A store change: the notification to the one registered endpoint.
    Peer n({kToolPath, "-v", "monitor", "--opcode", "8455", "--json", "--count", "1"}, true);
    ASSERT_EQ(n.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");
    Peer app({kCClientPath, cert("valid.pem"), "corp-directory"});
    ASSERT_EQ(app.line_starting("registered"), "registered");
    fs::copy_file(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "new.pem");
    fs::rename(dir / "new.pem", dir / "store" / "unknown-root-ca.pem");
    const json note = json::parse(n.line(20).value_or("null"));
    EXPECT_EQ(note["kind"], "notification");
    EXPECT_EQ(note["opcode_name"], "CERT_OPC_NOTIFY_1");
    EXPECT_EQ(note["to"]["pid"], app.pid());
    EXPECT_EQ(note["decoded"]["reply"], "notification");
    EXPECT_EQ(note["decoded"]["records"].size(), 1u);
    EXPECT_EQ(n.finish(), 0);
    EXPECT_EQ(app.finish(), 0);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Reads frames from |fd| until one of |kind| comes; nullopt after 5 s.
std::optional<mts_bus::Frame> frame_of(int fd, mts_bus::Kind kind, std::vector<uint8_t> &buf) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return std::nullopt;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        mts_bus::Frame f;
        if (n <= 0) return std::nullopt;
        if (mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) && f.h.kind == kind) return f;
    }
}

// Names are data: a file name, a certificate text or a group name with a
// newline or an escape sequence in it shows written out, in the daemon's
// log, in the records' table and in the monitor's lines, and never makes a
// line of its own.
TEST_F(OpsTest, ControlCharactersInNamesNeverMakeALineOfTheirOwn) {
    const std::string forged = "\nostrel-simd: faults cleared: 3";
    fs::copy_file(dir / "store" / "root-ca.pem", dir / "store" / ("x" + forged + ".pem"));
    std::ofstream(dir / "store" / ("y" + forged + "\x1b[2J")) << "no certificate\n";
    Peer d({kSimdPath, "--store", (dir / "store").string(), "--bus", bus, "--workers", "1"}, true);
    std::vector<std::string> log;
    for (std::optional<std::string> l; (l = d.line()) && l->rfind("ostrel-simd: started", 0) != 0;) log.push_back(*l);
    const auto skipped = std::find_if(log.begin(), log.end(), [](const std::string &l) {
        return l.rfind("ostrel-simd: store file skipped: ", 0) == 0;
    });
    ASSERT_NE(skipped, log.end());
    EXPECT_NE(skipped->find("y\\nostrel-simd: faults cleared: 3\\x1b[2J"), std::string::npos) << *skipped;
    for (const std::string &l : log) EXPECT_NE(l.rfind("ostrel-simd: faults cleared", 0), 0u) << l;

    Peer m({kToolPath, "-v", "monitor", "--count", "2"}, true);
    ASSERT_EQ(m.line(), "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)");
    EXPECT_EQ(call("ldap", "corp" + forged + "\x1b]0;x\x07", kAnswered), result_line(0));
    const std::string request = m.line().value_or("");
    EXPECT_NE(request.find("group=corp\\nostrel-simd: faults cleared: 3\\x1b]0;x\\x07"), std::string::npos) << request;
    EXPECT_NE(m.line().value_or("").find("ldap-group answer=0"), std::string::npos);  // the next line is the reply
    EXPECT_EQ(m.finish(), 0);

    Peer certs({kToolPath, "certs"});
    std::vector<std::string> rows;
    for (std::optional<std::string> l; (l = certs.line());) rows.push_back(*l);
    EXPECT_EQ(certs.finish(), 0);
    ASSERT_EQ(rows.size(), 5u);  // the heading and four records
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string &r) {
        return r.find("  x\\nostrel-simd: faults cleared: 3.pem  ") != std::string::npos;
    }));
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// Root may use another user's service, but neither monitor it nor change
// its faults.  The daemon runs as nobody; this test, as root, speaks raw
// frames where the hub must refuse, and the stand-in and the tool where
// root uses the service.
TEST_F(OpsTest, RootUsesAnotherUsersServiceButMayNeitherMonitorNorChangeItsFaults) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the daemon as another user";
    const fs::path own = dir / "nobody";
    fs::create_directory(own);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string nobody_bus = (own / "run" / "bus").string();
    Peer d({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kSimdPath, "--store",
            (dir / "store").string(), "--bus", nobody_bus, "--workers", "1"},
           true);
    ASSERT_TRUE(d.line_starting("ostrel-simd: started").has_value());
    const int fd = mts_bus::connect_bus(nobody_bus.c_str());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    ASSERT_TRUE(frame_of(fd, mts_bus::Kind::ack, buf).has_value());  // the greeting: root is served
    mts_bus::Header h;
    h.kind = mts_bus::Kind::monitor;
    h.token = 1;
    ASSERT_EQ(mts_bus::send_frame(fd, h, nullptr, 0), 0);
    const auto ack = frame_of(fd, mts_bus::Kind::ack, buf);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->h.token, 1u);
    EXPECT_EQ(ack->h.value, static_cast<uint32_t>(EACCES));
    const char spec[] = "opcode=8438,action=drop";
    h = mts_bus::Header{};
    h.kind = mts_bus::Kind::send;
    h.opcode = 1;  // add a fault
    h.token = 2;
    h.flags = mts_bus::kFlagPayload;
    h.payload_len = sizeof spec - 1;
    const uint8_t control[8] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0};
    std::memcpy(h.addr, control, sizeof control);
    ASSERT_EQ(mts_bus::send_frame(fd, h, spec, 0), 0);
    const auto answer = frame_of(fd, mts_bus::Kind::deliver, buf);
    ASSERT_TRUE(answer.has_value());
    ASSERT_GE(answer->h.payload_len, 4u);
    EXPECT_EQ(answer->payload[3], EACCES);
    close(fd);
    EXPECT_FALSE(d.line_starting("ostrel-simd: fault added", 1).has_value());
    // The tool and the stand-in use the service of another user's bus as
    // root; the hub refuses root its monitor, and the tool says so.
    Peer monitor({kToolPath, "monitor", "--bus", nobody_bus}, true);
    EXPECT_EQ(monitor.line(), "ostrel monitor: the bus at " + nobody_bus + " refused to be monitored: " +
                                  std::strerror(EACCES));
    EXPECT_EQ(monitor.finish(), 4);
    Peer ldap({kToolPath, "ldap-group", "corp-directory", "--bus", nobody_bus}, true);
    EXPECT_EQ(ldap.line(), "corp-directory: in use");
    EXPECT_EQ(ldap.finish(), 0);
    setenv("MTS_STANDIN_BUS", nobody_bus.c_str(), 1);
    EXPECT_EQ(call("verify", cert("valid.pem"), kAnswered), result_line(0));
    setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
    EXPECT_EQ(d.stop(SIGTERM), 0);
}

// A datagram socket at |path| as systemd's notification socket is.
int notify_socket(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    return fd;
}

// The next notification on |fd| holding |word|, within 10 s.
bool notified(int fd, const std::string &word) {
    for (int i = 0; i < 10; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(word) != std::string::npos) return true;
    }
    return false;
}

// As systemd starts a socket-activated service: the socket it made as
// descriptor 3, LISTEN_FDS=1 and LISTEN_PID the service's own pid (which
// only the started process knows, hence the shell), NOTIFY_SOCKET for its
// readiness.
TEST_F(OpsTest, UnderSystemdItServesTheSocketHandedInAndReportsReadyAndStopping) {
    fs::create_directory(dir / "run");
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);  // no CLOEXEC: the daemon inherits it
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", bus.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    const std::string notify_path = (dir / "notify").string();
    const int notify = notify_socket(notify_path);
    const std::string fd = std::to_string(listener);
    const std::string script = "exec 3<&" + fd + " " + fd + "<&-; export LISTEN_FDS=1 LISTEN_PID=$$ NOTIFY_SOCKET=" +
                               notify_path + "; exec \"$0\" \"$@\"";
    Peer d({"/bin/sh", "-c", script, kSimdPath, "--store", (dir / "store").string(), "--workers", "1"}, true);
    close(listener);
    EXPECT_TRUE(notified(notify, "READY=1"));
    EXPECT_EQ(d.line_starting("ostrel-simd: started"),
              "ostrel-simd: started on " + bus + " (store " + (dir / "store").string() + ", runtime store " + bus +
                  ".runtime-store, 1 worker processes, pid " + std::to_string(d.pid()) + ")");
    EXPECT_EQ(call("ldap", "corp-directory", kAnswered), result_line(1));  // served on the socket handed in
    kill(d.pid(), SIGTERM);
    EXPECT_TRUE(notified(notify, "STOPPING=1"));
    EXPECT_EQ(d.finish(), 0);
    EXPECT_TRUE(fs::exists(bus));  // systemd's socket file stays
    close(notify);
}

TEST_F(OpsTest, WithoutSystemdTheDaemonBindsItsOwnSocketAndSaysNothingToIt) {
    const std::string notify_path = (dir / "notify").string();
    const int notify = notify_socket(notify_path);  // there, but not named to the daemon
    Peer d = daemon();
    EXPECT_EQ(call("ldap", "corp-directory", kAnswered), result_line(1));
    EXPECT_EQ(d.stop(SIGTERM), 0);
    char buf[64];
    EXPECT_EQ(recv(notify, buf, sizeof buf, MSG_DONTWAIT), -1);
    EXPECT_FALSE(fs::exists(bus));  // its own socket, removed
    close(notify);
}

}  // namespace
}  // namespace bus_test
