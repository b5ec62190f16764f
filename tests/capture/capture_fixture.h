// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What the capture tests share: ostrel-simd on a bus of the test's own,
// whose store holds 16 certificates (a get-all reply of 16 records), the
// tool and Wireshark's tools run as children, and readers of what they
// write (pcapng, tshark's JSON, SVG).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "pcapng.h"

#include "bus_frame.h"
#include "capture_paths.h"

namespace capture_test {

namespace fs = std::filesystem;
namespace pcapng = ostrel::wire::pcapng;
using json = nlohmann::json;
using namespace std::string_literals;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// How long a wait may take before the test calls it a hang: long enough
// for the slowest build (the tool under valgrind) on a loaded machine.
inline std::chrono::milliseconds limit() { return std::chrono::milliseconds(kUnderValgrind ? 120000 : 60000); }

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

inline bool wait_for_text(const fs::path &file, const std::string &text) {
    const auto end = std::chrono::steady_clock::now() + limit();
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::vector<std::string> tool(std::vector<std::string> args) {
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
    // The file's bytes, which the packets point into: shared by every copy
    // of the Capture, so that a copy's packets point at bytes that live
    // (a returned Capture is copied, not moved, on the early returns).
    std::shared_ptr<const std::string> bytes;
};

inline Capture read_capture(const fs::path &p) {
    Capture c;
    c.bytes = std::make_shared<const std::string>(slurp(p));
    const std::string &all = *c.bytes;
    const auto *b = reinterpret_cast<const uint8_t *>(all.data());
    pcapng::ByteOrder order;
    for (size_t at = 0; at < all.size();) {
        if (all.size() - at < 12) return c.why = "a block cut short at " + std::to_string(at), c;
        const uint32_t total = order.u32(b + at + 4);
        if (total < 12 || total % 4 != 0 || total > all.size() - at || order.u32(b + at + total - 4) != total)
            return c.why = "a block's lengths are wrong at " + std::to_string(at), c;
        const uint32_t type = order.u32(b + at);
        if (at == 0 && (type != pcapng::kSectionHeaderType || !pcapng::section_order(b, total, &order)))
            return c.why = "no section header first", c;
        if (type == pcapng::kSectionHeaderType) {
            for (size_t o = pcapng::kSectionHeaderFixed; o + 4 <= total - 4;) {
                const uint16_t code = order.u16(b + at + o), len = order.u16(b + at + o + 2);
                if (code == pcapng::kOptEnd) break;
                if (code == pcapng::kOptShbUserAppl) c.user_appl.assign(all, at + o + 4, len);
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

// The command name that the bus gives the tool: valgrind's own under it.
inline const char *tool_comm() { return kUnderValgrind ? "memcheck-amd64-" : "ostrel"; }

// A packet's copy, parsed.
inline std::optional<mts_bus::Copy> copy_of(const pcapng::Packet &p) {
    mts_bus::Copy c;
    if (!mts_bus::parse_copy(p.data, p.captured, &c)) return std::nullopt;
    return c;
}

using Copies = std::vector<mts_bus::Copy>;

// Waits until the copies in the capture |file|, as far as it is written,
// satisfy |done|, at most |within|.
inline bool wait_for_copies(const fs::path &file, const std::function<bool(const Copies &)> &done,
                            std::chrono::milliseconds within = limit()) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        const Capture c = read_capture(file);  // a block being written ends it early
        Copies copies;
        for (const pcapng::Packet &p : c.packets)
            if (const std::optional<mts_bus::Copy> copy = copy_of(p)) copies.push_back(*copy);
        if (done(copies)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether |c| is a copy of a reply of |opcode|.
inline bool is_reply(const mts_bus::Copy &c, uint32_t opcode) {
    return c.head.what == mts_bus::kCopyFrame && c.frame.h.kind == mts_bus::Kind::deliver &&
           (c.frame.h.flags & mts_bus::kFlagResponse) != 0 && c.frame.h.opcode == opcode;
}

// Whether |copies| hold the LDAP query of |group| and after it a reply to
// an LDAP query: the last two copies of a run of ostrel ldap-group GROUP.
inline bool ldap_answered(const Copies &copies, const std::string &group) {
    const std::string query = group + '\0';
    const auto asked = std::find_if(copies.begin(), copies.end(), [&](const mts_bus::Copy &c) {
        return c.head.what == mts_bus::kCopyFrame && c.frame.h.kind == mts_bus::Kind::send &&
               c.frame.h.opcode == 7950 && c.frame.h.payload_len >= query.size() &&
               std::memcmp(c.frame.payload, query.data(), query.size()) == 0;
    });
    return std::any_of(asked, copies.end(), [](const mts_bus::Copy &c) { return is_reply(c, 7950); });
}


// Every "ostrel.*" and expert field of a tshark JSON tree, by name, in
// order (subtrees and repeated fields flattened).
using Fields = std::multimap<std::string, std::string>;
inline void flatten(const json &j, Fields &out) {
    if (!j.is_object()) return;
    for (const auto &[key, value] : j.items()) {
        if (value.is_string()) out.emplace(key, value.get<std::string>());
        if (value.is_object()) flatten(value, out);
        if (!value.is_array()) continue;
        for (const json &e : value) {
            if (e.is_string()) out.emplace(key, e.get<std::string>());
            else flatten(e, out);
        }
    }
}

inline std::vector<std::string> all(const Fields &f, const std::string &key) {
    std::vector<std::string> out;
    for (auto [it, end] = f.equal_range(key); it != end; ++it) out.push_back(it->second);
    return out;
}
inline std::string one(const Fields &f, const std::string &key) {
    const auto v = all(f, key);
    return v.size() == 1 ? v[0] : "(" + std::to_string(v.size()) + " values)";
}

// The texts of an SVG's <text> elements, in order, entities left as they are.
inline std::vector<std::string> svg_texts(const std::string &svg) {
    std::vector<std::string> out;
    const std::regex text("<text[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

// The answer time in milliseconds that the chart's text |t| gives.
inline double answer_ms(const std::string &t) {
    std::smatch m;
    return std::regex_search(t, m, std::regex(", ([0-9]+\\.[0-9]) ms")) ? std::stod(m[1]) : -1;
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
        // Wireshark's tools read no profile of the user's own.
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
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
    // ostrel capture ARGS, once it captures; its output goes to NAME.out
    // and NAME.err.
    std::unique_ptr<Child> capture(std::vector<std::string> args, int stdout_fd = -1,
                                   const std::string &name = "capture") {
        args.insert(args.begin(), {"-v", "capture"});
        const fs::path err = dir / (name + ".err");
        auto c = std::make_unique<Child>(tool(args), dir / (name + ".out"), err, stdout_fd);
        EXPECT_TRUE(wait_for_text(err, "capturing the bus")) << slurp(err);
        return c;
    }
    // tshark with the dissector on |file|, each packet's fields; empty, with
    // a failure, when tshark fails.
    std::vector<Fields> dissected(const std::string &file) {
        Child t({kTshark, "-n", "-X", std::string("lua_script:") + kDissector, "-r", file, "-T", "json",
                 "--no-duplicate-keys"},
                dir / "tshark.out", dir / "tshark.err");
        EXPECT_EQ(t.wait(), 0) << slurp(dir / "tshark.err");
        std::vector<Fields> out;
        const json j = json::parse(slurp(dir / "tshark.out"), nullptr, false);
        EXPECT_TRUE(j.is_array()) << slurp(dir / "tshark.out").substr(0, 2000);
        if (!j.is_array()) return out;
        for (const json &packet : j) {
            Fields f;
            flatten(packet["_source"]["layers"].value("ostrel", json::object()), f);
            out.push_back(std::move(f));
        }
        return out;
    }
    // How many packets of |file| pass the display filter |filter|.
    size_t passing(const std::string &file, const std::string &filter) {
        Child t({kTshark, "-n", "-X", std::string("lua_script:") + kDissector, "-r", file, "-Y", filter, "-T",
                 "fields", "-e", "frame.number"},
                dir / "tshark.out", dir / "tshark.err");
        EXPECT_EQ(t.wait(), 0) << filter << ": " << slurp(dir / "tshark.err");
        const std::string out = slurp(dir / "tshark.out");
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    }
    std::string cert(const std::string &name) const { return (fs::path(kDemoDir) / "certs" / name).string(); }

    fs::path dir;
    std::string bus;
    std::optional<Child> simd;
};

}  // namespace capture_test
