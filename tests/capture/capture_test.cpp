// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel capture and ostrel chart against ostrel-simd on a bus of the
// test's own, whose store holds 16 certificates (a get-all reply of 16
// records): the capture is pcapng that our reader and Wireshark's tools
// take, whole after SIGTERM, with the traffic as it crossed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostrel/wire/pcapng.h>

#include "bus_frame.h"
#include "capture_paths.h"

namespace {

namespace fs = std::filesystem;
namespace pcapng = ostrel::wire::pcapng;
using json = nlohmann::json;
using namespace std::string_literals;

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Long enough for the slowest build (the tool under valgrind).
std::chrono::milliseconds limit() { return std::chrono::milliseconds(kUnderValgrind ? 120000 : 20000); }

// A child process whose standard output and error go to files.
class Child {
public:
    Child(const std::vector<std::string> &argv, const fs::path &out, const fs::path &err, int stdout_fd = -1) {
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0) return;
        const int o = stdout_fd >= 0 ? stdout_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        dup2(in, 0), dup2(o, 1), dup2(e, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    Child(const Child &) = delete;
    ~Child() {
        if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }
    // The exit code, or 128 + the signal that ended it; a child that
    // outlives the limit is killed.
    int wait() {
        const auto end = std::chrono::steady_clock::now() + limit();
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) kill(pid_, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

bool wait_for_text(const fs::path &file, const std::string &text) {
    const auto end = std::chrono::steady_clock::now() + limit();
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> tool(std::vector<std::string> args) {
    std::vector<std::string> argv;
    for (const char *w : kToolWrapper)
        if (*w != '\0') argv.push_back(w);
    argv.push_back(kToolPath);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// What a capture file holds, read with the pcapng layouts.
struct Capture {
    bool ok = false;
    std::string why;
    std::string user_appl;
    std::vector<uint16_t> link_types;
    std::vector<pcapng::Packet> packets;
    std::string bytes;  // the packets point into these
};

Capture read_capture(const fs::path &p) {
    Capture c;
    c.bytes = slurp(p);
    const auto *b = reinterpret_cast<const uint8_t *>(c.bytes.data());
    pcapng::ByteOrder order;
    for (size_t at = 0; at < c.bytes.size();) {
        if (c.bytes.size() - at < 12) return c.why = "a block cut short at " + std::to_string(at), c;
        const uint32_t total = order.u32(b + at + 4);
        if (total < 12 || total % 4 != 0 || total > c.bytes.size() - at || order.u32(b + at + total - 4) != total)
            return c.why = "a block's lengths are wrong at " + std::to_string(at), c;
        const uint32_t type = order.u32(b + at);
        if (at == 0 && (type != pcapng::kSectionHeaderType || !pcapng::section_order(b, total, &order)))
            return c.why = "no section header first", c;
        if (type == pcapng::kSectionHeaderType) {
            for (size_t o = pcapng::kSectionHeaderFixed; o + 4 <= total - 4;) {
                const uint16_t code = order.u16(b + at + o), len = order.u16(b + at + o + 2);
                if (code == pcapng::kOptEnd) break;
                if (code == pcapng::kOptShbUserAppl) c.user_appl.assign(c.bytes, at + o + 4, len);
                o += 4 + pcapng::padded(len);
            }
        } else if (type == pcapng::kInterfaceType) {
            c.link_types.push_back(order.u16(b + at + pcapng::kOffLinkType));
        } else if (type == pcapng::kEnhancedPacketType) {
            pcapng::Packet pk;
            if (!pcapng::parse_packet(b + at, total, order, &pk)) return c.why = "a malformed packet", c;
            c.packets.push_back(pk);
        }
        at += total;
    }
    c.ok = true;
    return c;
}

// A packet's copy, parsed.
std::optional<mts_bus::Copy> copy_of(const pcapng::Packet &p) {
    mts_bus::Copy c;
    if (!mts_bus::parse_copy(p.data, p.captured, &c)) return std::nullopt;
    return c;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/capture-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        const fs::path demo(kDemoDir);
        fs::copy(demo / "store", dir / "store");
        // The store's three CAs and 13 more certificates: 16 records.
        for (int i = 1; i <= 13; ++i) fs::copy(demo / "certs" / "valid.pem", dir / "store" / ("extra-" + std::to_string(i) + ".pem"));
        bus = (dir / "bus").string();
        setenv("MTS_STANDIN_BUS", bus.c_str(), 1);
        unsetenv("OSTREL_STORE");
        simd.emplace(std::vector<std::string>{kSimdPath, "--store", (dir / "store").string(), "--bus", bus},
                     dir / "simd.out", dir / "simd.err");
        ASSERT_TRUE(wait_for_text(dir / "simd.err", "ostrel-simd: started")) << slurp(dir / "simd.err");
    }
    void TearDown() override {
        if (simd) simd->signal(SIGTERM), simd->wait();
        unsetenv("MTS_STANDIN_BUS");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    int ostrel(const std::vector<std::string> &args) {
        Child c(tool(args), dir / "run.out", dir / "run.err");
        return c.wait();
    }
    // ostrel capture ARGS, once it captures.
    std::unique_ptr<Child> capture(std::vector<std::string> args, int stdout_fd = -1) {
        args.insert(args.begin(), {"-v", "capture"});
        auto c = std::make_unique<Child>(tool(args), dir / "capture.out", dir / "capture.err", stdout_fd);
        EXPECT_TRUE(wait_for_text(dir / "capture.err", "capturing the bus")) << slurp(dir / "capture.err");
        return c;
    }
    std::string cert(const std::string &name) const { return (fs::path(kDemoDir) / "certs" / name).string(); }

    fs::path dir;
    std::string bus;
    std::optional<Child> simd;
};

TEST_F(CaptureTest, TrafficGoesIntoPcapngThatIsWholeAfterSigterm) {
    const std::string file = (dir / "cap.pcapng").string();
    // Only the service's opcodes: each run of the tool first asks on the
    // control address who serves the bus.
    auto cap = capture({"--opcode", "8438", "--opcode", "7950", file});
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
    ASSERT_EQ(ostrel({"certs"}), 0);
    ASSERT_TRUE(wait_for_text(file, "extra-13.pem"));  // the records' reply is in
    cap->signal(SIGTERM);
    EXPECT_EQ(cap->wait(), 0) << slurp(dir / "capture.err");

    const Capture c = read_capture(file);
    ASSERT_TRUE(c.ok) << c.why;
    EXPECT_EQ(c.user_appl, "ostrel " + std::string(kVersion));
    EXPECT_EQ(c.link_types, std::vector<uint16_t>{pcapng::kLinkTypeUser0});
    ASSERT_EQ(c.packets.size(), 6u);  // three requests, three replies
    const uint32_t opcodes[] = {8438, 8438, 7950, 7950, 8438, 8438};
    uint64_t last = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
        const pcapng::Packet &p = c.packets[i];
        const std::optional<mts_bus::Copy> copy = copy_of(p);
        ASSERT_TRUE(copy) << i;
        EXPECT_EQ(copy->frame.h.opcode, opcodes[i]) << i;
        EXPECT_EQ(copy->frame.h.kind, i % 2 == 0 ? mts_bus::Kind::send : mts_bus::Kind::deliver) << i;
        EXPECT_EQ(p.time, copy->head.time_ns / 1000) << i;  // microseconds, the hub's time
        EXPECT_GE(p.time, last);
        last = p.time;
        EXPECT_EQ(p.captured, mts_bus::kCopyHeadSize + mts_bus::kHeaderSize + copy->frame.h.payload_len);
        EXPECT_STREQ(i % 2 == 0 ? copy->head.from_comm : copy->head.to_comm, "ostrel");
        EXPECT_EQ(i % 2 == 0 ? copy->head.to_pid : copy->head.from_pid, static_cast<uint32_t>(simd->pid()));
    }
    if (*kCapinfos == '\0') GTEST_SKIP() << "capinfos is not installed (tools/setup.sh installs it)";
    Child info({kCapinfos, "-c", "-M", file}, dir / "capinfos.out", dir / "capinfos.err");
    EXPECT_EQ(info.wait(), 0) << slurp(dir / "capinfos.err");
    EXPECT_NE(slurp(dir / "capinfos.out").find("Number of packets:   6"), std::string::npos)
        << slurp(dir / "capinfos.out");
}

TEST_F(CaptureTest, OpcodeAndCountLimitWhatGoesToStandardOutput) {
    const int out = open((dir / "ldap.pcapng").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    auto cap = capture({"--opcode", "7950", "--count", "2", "-"}, out);
    close(out);
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"ldap-group", "guests"}), 1);
    EXPECT_EQ(cap->wait(), 0) << slurp(dir / "capture.err");  // it stops by itself
    const Capture c = read_capture(dir / "ldap.pcapng");
    ASSERT_TRUE(c.ok) << c.why;
    ASSERT_EQ(c.packets.size(), 2u);
    for (const pcapng::Packet &p : c.packets) EXPECT_EQ(copy_of(p)->frame.h.opcode, 7950u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy_of(c.packets[0])->frame.payload), 7), "guests\0"s);
}

TEST_F(CaptureTest, RefusesATerminalAndAFileItCannotWrite) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    Child on_tty(tool({"capture", "-"}), "", dir / "tty.err", slave);
    close(slave);
    EXPECT_EQ(on_tty.wait(), 2);
    EXPECT_NE(slurp(dir / "tty.err").find("will not write a capture to a terminal"), std::string::npos)
        << slurp(dir / "tty.err");
    close(master);

    EXPECT_EQ(ostrel({"capture", (dir / "no" / "such" / "dir.pcapng").string()}), 5);
    EXPECT_NE(slurp(dir / "run.err").find("cannot write"), std::string::npos) << slurp(dir / "run.err");
    EXPECT_EQ(ostrel({"capture", "--bus", (dir / "nobody").string(), (dir / "x.pcapng").string()}), 4);
}

TEST_F(CaptureTest, CopiesTheBusDroppedAreCountedOnTheNextPacket) {
    if (kUnderValgrind) GTEST_SKIP() << "needs more traffic than memcheck runs in time";
    const std::string file = (dir / "drops.pcapng").string();
    auto cap = capture({file});
    cap->signal(SIGSTOP);  // reads nothing: the hub's queue for it fills (1 MiB), then copies drop
    const std::string long_name(60000, 'g');  // a request of some 60 KB
    for (int i = 0; i < 30; ++i) ASSERT_EQ(ostrel({"ldap-group", long_name}), 1);
    cap->signal(SIGCONT);
    ASSERT_EQ(ostrel({"ldap-group", "guests"}), 1);
    ASSERT_TRUE(wait_for_text(file, "guests"));
    cap->signal(SIGTERM);
    EXPECT_EQ(cap->wait(), 0);
    const Capture c = read_capture(file);
    ASSERT_TRUE(c.ok) << c.why;
    uint64_t dropped = 0;
    for (const pcapng::Packet &p : c.packets) {
        if (p.dropped == 0) continue;
        dropped += p.dropped;
        EXPECT_EQ(std::string(p.comment, p.comment_len),
                  std::to_string(p.dropped) + (p.dropped == 1 ? " copy" : " copies") +
                      " dropped by the bus before this one");
    }
    EXPECT_GT(dropped, 0u);
    // Every copy is in the file or counted: per run of the tool its request,
    // its reply, and the question of who serves the bus with its answer.
    EXPECT_EQ(c.packets.size() + dropped, 31u * 4);
}

}  // namespace
