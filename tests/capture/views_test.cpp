// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The three views of the bus side by side: ostrel monitor, ostrel chart of
// a capture and the Wireshark dissector say the same of every reply, for
// every action a fault takes; the chart's options, and its geometry read
// back from the SVG and rendered by rsvg-convert; registrations in every
// view and the dissector's request/response links.
#include "capture_fixture.h"

namespace capture_test {
namespace {

// A call of the library from a process of its own (fault_client): verify,
// revocation, certs or ldap with its argument; waits at most 300 ms.
std::vector<std::string> client(const std::string &op, const std::string &arg) {
    return {kFaultClientPath, op, arg, "300"};
}

std::string unescaped(std::string s) {
    for (const auto &[from, to] : {std::pair{"&quot;", "\""}, std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                   std::pair{"&amp;", "&"}})
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
            s.replace(at, std::strlen(from), to);
    return s;
}

// The chart's labels (one per row), in order.
std::vector<std::string> chart_labels(const std::string &svg) {
    std::vector<std::string> out;
    const std::regex label("<text[^>]* class=\"label\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it)
        out.push_back(unescaped((*it)[1]));
    return out;
}

// The copies of a capture, in order.
Copies copies_in(const fs::path &file) {
    Copies out;
    const Capture c = read_capture(file);
    EXPECT_TRUE(c.ok) << c.why;
    for (const pcapng::Packet &p : c.packets)
        if (const std::optional<mts_bus::Copy> copy = copy_of(p)) out.push_back(*copy);
    return out;
}

class ViewsTest : public CaptureTest {
protected:
    int run(const std::vector<std::string> &argv) {
        Child c(argv, dir / "run.out", dir / "run.err");
        return c.wait();
    }
    // The dissector's Info column of each packet of |file|, with tshark's
    // two passes (requests learn their responses on the first).
    std::vector<std::string> infos(const std::string &file, const std::string &filter = "") {
        std::vector<std::string> argv = {kTshark, "-n", "-2", "-X", std::string("lua_script:") + kDissector, "-r", file,
                                         "-o", "gui.column.format:\"Info\",\"%i\""};
        if (!filter.empty()) argv.insert(argv.end(), {"-Y", filter});
        Child t(argv, dir / "tshark.out", dir / "tshark.err");
        EXPECT_EQ(t.wait(), 0) << slurp(dir / "tshark.err");
        std::vector<std::string> out;
        std::istringstream in(slurp(dir / "tshark.out"));
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find_first_not_of(' ')));
        return out;
    }
    std::string chart(const std::vector<std::string> &args, int *rc = nullptr) {
        std::vector<std::string> argv = {"chart"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(tool(argv), dir / "chart.svg", dir / "chart.err");
        const int code = c.wait();
        if (rc != nullptr) *rc = code;
        else EXPECT_EQ(code, 0) << slurp(dir / "chart.err");
        return slurp(dir / "chart.svg");
    }
};

// Each fault action on each kind of request, and what every view must say
// of its reply ("" for none: the request says it got no answer).
struct FaultCase {
    std::string op, arg;  // fault_client's, or "remote" for ostrel verify --remote
    std::string action;   // the fault's action, "" for none
    std::string says;     // {whole}: the length of a whole get-all reply
};

std::string fault_for(const FaultCase &c) {
    const std::string where = c.op == "verify"       ? "opcode=8438,type=3"
                              : c.op == "revocation" ? "opcode=8438,type=2"
                              : c.op == "certs"      ? "opcode=8438,type=1"
                              : c.op == "ldap"       ? "opcode=7950"
                                                     : "opcode=7946";
    return where + ",action=" + c.action;
}

TEST_F(ViewsTest, MonitorChartAndDissectorSayTheSameOfEveryFaultsReply) {
    if (*kTshark == '\0') GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
    const std::string valid = cert("valid.pem"), revoked = cert("revoked.pem");
    const std::vector<FaultCase> cases = {
        {"verify", valid, "", "status 0"},
        {"verify", valid, "status:0x40DC0004", "status 0x40DC0004"},
        {"verify", valid, "truncate:100", "cut short (100 bytes)"},
        {"verify", valid, "truncate:2", "cut short (2 bytes)"},
        {"verify", valid, "nopayload", "no payload"},
        {"verify", valid, "delay:20ms", "status 0"},
        {"verify", valid, "drop", ""},
        {"revocation", revoked, "", "revoke_status 1 (revoked)"},
        {"revocation", revoked, "status:0x40DC0004", "revoke_status 0x40DC0004"},
        {"revocation", revoked, "truncate:12", "cut short (12 bytes)"},
        {"revocation", revoked, "nopayload", "no payload"},
        {"revocation", revoked, "drop", ""},
        {"certs", "-", "", "16 records"},
        {"certs", "-", "status:0x40DC0004", "status 0x40DC0004"},
        {"certs", "-", "truncate:10", "cut short (10 bytes)"},
        {"certs", "-", "truncate:100", "cut short (100 of {whole} bytes)"},
        {"certs", "-", "nopayload", "no payload"},
        {"certs", "-", "delay:20ms", "16 records"},
        {"ldap", "corp-directory", "", "in use"},
        {"ldap", "corp-directory", "status:0x40DC0004", "answer 0x40DC0004"},
        {"ldap", "corp-directory", "truncate:2", "cut short (2 bytes)"},
        {"ldap", "corp-directory", "nopayload", "no payload"},
        {"ldap", "corp-directory", "drop", ""},
        {"remote", valid, "", "status 0"},
        {"remote", valid, "status:0x40DC0004", "status 0x40DC0004"},
        {"remote", valid, "truncate:100", "cut short (100 bytes)"},
        {"ldap", "the-end", "", "not in use"},  // the last: the capture is whole once its reply is in
    };
    const std::string file = (dir / "faults.pcapng").string();
    auto cap = capture({file});
    Child monitor(tool({"monitor", "--json"}), dir / "monitor.out", dir / "monitor.err");
    ASSERT_TRUE(wait_for_text(dir / "monitor.err", "monitoring the bus")) << slurp(dir / "monitor.err");
    for (const FaultCase &c : cases) {
        if (!c.action.empty()) {
            ASSERT_EQ(ostrel({"fault", "add", fault_for(c)}), 0) << slurp(dir / "run.err");
        }
        if (c.op == "remote") ostrel({"verify", c.arg, "--remote", "site-a", "site-b"});
        else run(client(c.op, c.arg));
        if (!c.action.empty()) {
            ASSERT_EQ(ostrel({"fault", "clear"}), 0);
        }
    }
    ASSERT_TRUE(wait_for_copies(file, [](const Copies &c) { return ldap_answered(c, "the-end"); }));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);
    const Copies copies = copies_in(file);
    // The monitor got the same copies in the same order: one line each.
    const auto monitor_lines = [&] {
        std::vector<json> out;
        std::istringstream in(slurp(dir / "monitor.out"));
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
        return out;
    };
    const auto end = std::chrono::steady_clock::now() + limit();
    while (monitor_lines().size() < copies.size() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    monitor.signal(SIGTERM);
    EXPECT_EQ(monitor.wait(), 0) << slurp(dir / "monitor.err");
    const std::vector<json> seen = monitor_lines();
    // A process per case: --merge-tools keeps them within the chart's 16 lifelines.
    const std::vector<std::string> labels = chart_labels(chart({"--merge-tools", file}));
    const std::vector<std::string> info = infos(file);
    ASSERT_EQ(seen.size(), copies.size());
    ASSERT_EQ(labels.size(), copies.size());  // a row per copy: no control traffic in either
    ASSERT_EQ(info.size(), copies.size());

    // The requests in the order the cases ran them, each with its reply.
    std::vector<size_t> requests;
    for (size_t i = 0; i < copies.size(); ++i) {
        const mts_bus::Copy &c = copies[i];
        if (c.head.what == mts_bus::kCopyFrame && c.frame.h.kind == mts_bus::Kind::send) requests.push_back(i);
        EXPECT_EQ(seen[i].value("kind", ""), c.head.what == mts_bus::kCopyNote ? "note"
                                             : c.frame.h.kind == mts_bus::Kind::send ? "request"
                                                                                     : "response")
            << i;
    }
    ASSERT_EQ(requests.size(), cases.size());
    std::string whole;
    for (size_t k = 0; k < cases.size(); ++k) {
        const FaultCase &c = cases[k];
        const size_t at = requests[k], next = k + 1 < requests.size() ? requests[k + 1] : copies.size();
        std::optional<size_t> reply;
        for (size_t i = at + 1; i < next; ++i)
            if (copies[i].head.what == mts_bus::kCopyFrame && copies[i].frame.h.token == copies[at].frame.h.token)
                reply = i;
        const std::string what = c.op + " " + (c.action.empty() ? "(no fault)" : c.action);
        if (c.says.empty()) {
            EXPECT_FALSE(reply) << what;
            EXPECT_TRUE(labels[at].ends_with(" (no answer)")) << what << ": " << labels[at];
            continue;
        }
        ASSERT_TRUE(reply) << what;
        if (c.op == "certs" && c.action.empty()) whole = std::to_string(copies[*reply].frame.h.payload_len);
        std::string says = c.says;
        if (const size_t w = says.find("{whole}"); w != std::string::npos) says.replace(w, 7, whole);
        EXPECT_EQ(seen[*reply].value("summary", ""), says) << what << ": " << seen[*reply].dump();
        EXPECT_NE(labels[*reply].find(" reply: " + says + ", "), std::string::npos) << what << ": " << labels[*reply];
        EXPECT_TRUE(std::regex_search(info[*reply], std::regex(": ([a-z-]+ )?" + std::regex_replace(says, std::regex("[()]"), "\\$&") + "( \\(| \\[|$)")))
            << what << ": " << info[*reply];
        if (c.action.starts_with("status:")) {
            EXPECT_FALSE(seen[*reply]["decoded"].contains("records")) << what;
        }
    }
    // The status is nowhere read as a count.
    for (const std::string &l : labels) EXPECT_EQ(l.find("1088159748"), std::string::npos) << l;
    for (const std::string &i : info) EXPECT_EQ(i.find("1088159748"), std::string::npos) << i;
}

// One label's box, one arrow's: what the SVG says, with the monospace
// font's advance (0.6 em, a little more here) and room for its ascent and
// descent.
struct Box {
    double x0, y0, x1, y1;
    bool touches(const Box &o) const { return x0 < o.x1 + 1 && o.x0 < x1 + 1 && y0 < o.y1 + 1 && o.y0 < y1 + 1; }
};

double number(const std::string &element, const std::string &attr) {
    std::smatch m;
    if (!std::regex_search(element, m, std::regex(" " + attr + "=\"([-0-9.]+)\""))) return -1;
    return std::stod(m[1]);
}

struct Geometry {
    double width = 0, height = 0;
    std::vector<Box> labels, arrows, heads;
    std::vector<std::string> label_texts;
    std::vector<double> head_bands;  // the top of each band of lifeline names
};

Geometry geometry(const std::string &svg) {
    Geometry g;
    std::smatch m;
    const std::string root = std::regex_search(svg, m, std::regex("<svg [^>]*>")) ? m.str() : "";
    g.width = number(root, "width"), g.height = number(root, "height");
    const double size = 12, advance = 0.61 * size;
    const std::regex label("<text ([^>]*class=\"label\"[^>]*)>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it) {
        const std::string attrs = " " + (*it)[1].str(), text = unescaped((*it)[2]);
        const double x = number(attrs, "x"), y = number(attrs, "y");
        g.labels.push_back({x, y - 0.95 * size, x + advance * static_cast<double>(text.size()), y + 0.3 * size});
        g.label_texts.push_back(text);
    }
    const std::regex line("<line ([^>]*marker-end[^>]*)/>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string a = " " + (*it)[1].str();
        const double x1 = number(a, "x1"), x2 = number(a, "x2"), y = number(a, "y1");
        g.arrows.push_back({std::min(x1, x2), y - 6, std::max(x1, x2), y + 6});  // the head is 10 high, the stroke 1.5
    }
    const std::regex band("<g class=\"heads\">\n<text [^>]*y=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band); it != std::sregex_iterator(); ++it)
        g.head_bands.push_back(std::stod((*it)[1]) - 26);
    const std::regex head("<rect x=\"([-0-9]+)\" y=\"([0-9]+)\" width=\"([0-9]+)\" height=\"26\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), head); it != std::sregex_iterator(); ++it) {
        const double x = std::stod((*it)[1]), y = std::stod((*it)[2]), w = std::stod((*it)[3]);
        g.heads.push_back({x, y, x + w, y + 26});
    }
    return g;
}

// The geometry holds: no label touches an arrow or a lifeline's name, each
// stands within the picture, and the names head every screen of rows.
void expect_clear(const std::string &svg, size_t rows) {
    const Geometry g = geometry(svg);
    ASSERT_EQ(g.labels.size(), rows);
    for (size_t i = 0; i < g.labels.size(); ++i) {
        const Box &l = g.labels[i];
        for (const Box &a : g.arrows) EXPECT_FALSE(l.touches(a)) << "label touches an arrow: " << g.label_texts[i];
        for (const Box &h : g.heads) EXPECT_FALSE(l.touches(h)) << "label touches a name: " << g.label_texts[i];
        EXPECT_GE(l.x0, 0) << g.label_texts[i];
        EXPECT_LE(l.x1, g.width) << g.label_texts[i];
        EXPECT_LE(l.y1, g.height) << g.label_texts[i];
    }
    for (const Box &a : g.arrows)
        for (const Box &b : g.arrows)
            if (&a != &b) {
                EXPECT_FALSE(a.touches(b)) << "two arrows touch at y " << a.y0;
            }
    ASSERT_EQ(g.head_bands.size(), std::max<size_t>(1, (rows + 19) / 20));
    for (size_t i = 1; i < g.head_bands.size(); ++i) EXPECT_LE(g.head_bands[i] - g.head_bands[i - 1], 20 * 34 + 44);
}

// The width and height of the PNG |bytes| (its IHDR).
std::pair<uint32_t, uint32_t> png_size(const std::string &bytes) {
    const auto be = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
        return v;
    };
    return bytes.size() < 24 ? std::pair<uint32_t, uint32_t>{0, 0} : std::pair{be(16), be(20)};
}

TEST_F(ViewsTest, TheChartsOptionsChooseItsRowsAndItsLabelsStandClearOfEveryArrow) {
    const std::string file = (dir / "session.pcapng").string();
    auto cap = capture({"--all", file});  // control traffic too: the chart leaves it out by itself
    Child watch(tool({"watch", "--count", "1", "--timeout", "60"}), dir / "watch.out", dir / "watch.err");
    ASSERT_TRUE(wait_for_text(dir / "watch.err", "watching"));
    ASSERT_EQ(ostrel({"fault", "add", "opcode=8438,type=3,action=delay:30ms,every=3"}), 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
        ASSERT_EQ(ostrel({"ldap-group", "corp-directory"}), 0);
    }
    ASSERT_EQ(ostrel({"verify", cert("valid.der"), "--format", "DER", "--remote", "a-rather-long-remote-site-name",
                      "another-long-remote-site-name"}),
              0);
    fs::copy(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "store" / "unknown-root-ca.pem");
    ASSERT_EQ(watch.wait(), 0) << slurp(dir / "watch.err");
    ASSERT_EQ(ostrel({"ldap-group", "the-end"}), 1);
    ASSERT_TRUE(wait_for_copies(file, [](const Copies &c) { return ldap_answered(c, "the-end"); }));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);

    // By default: no control traffic, a row per other copy, one lifeline per process.
    // Control messages go to the daemon's control address under opcodes 1
    // to 4, which no service message has.
    size_t service = 0, identify = 0;
    for (const mts_bus::Copy &c : copies_in(file)) {
        if (c.head.what == mts_bus::kCopyNote || c.frame.h.opcode > 4) ++service;
        if (c.head.what == mts_bus::kCopyFrame && c.frame.h.opcode == 4 && c.frame.h.kind == mts_bus::Kind::send)
            ++identify;
    }
    // 19 runs of the tool: more than the 16 lifelines a chart draws.
    const std::string crowded = chart({file});
    EXPECT_NE(crowded.find("endpoints not drawn"), std::string::npos);
    expect_clear(crowded, chart_labels(crowded).size());
    // --merge-tools: the runs on one lifeline.
    const std::string svg = chart({"--merge-tools", file});
    const std::vector<std::string> labels = chart_labels(svg);
    ASSERT_EQ(labels.size(), service);
    ASSERT_GT(labels.size(), 40u);  // three screens
    for (const std::string &l : labels) EXPECT_EQ(l.find("identify"), std::string::npos) << l;
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "CERT_OPC_NOTIFY_1: registered for 8455"), 1);
    expect_clear(svg, labels.size());
    if (!kUnderValgrind) {
        EXPECT_NE(svg.find(">ostrel[runs]</text>"), std::string::npos);
        EXPECT_NE(svg_texts(svg)[0].find(": " + std::to_string(labels.size()) + " messages, 2 endpoints"),
                  std::string::npos)
            << svg_texts(svg)[0];
    }
    if (*kRsvgConvert != '\0') {
        Child png({kRsvgConvert, (dir / "chart.svg").string(), "-o", (dir / "chart.png").string()}, dir / "png.out",
                  dir / "png.err");
        EXPECT_EQ(png.wait(), 0) << slurp(dir / "png.err");
        EXPECT_EQ(slurp(dir / "png.err"), "");
        const Geometry g = geometry(svg);
        EXPECT_EQ(png_size(slurp(dir / "chart.png")),
                  (std::pair{static_cast<uint32_t>(g.width), static_cast<uint32_t>(g.height)}));
    }

    // --all: the control traffic too, each run's question of who serves the bus.
    const std::vector<std::string> with_all = chart_labels(chart({"--all", "--merge-tools", file}));
    EXPECT_EQ(with_all.size(), copies_in(file).size());
    EXPECT_EQ(static_cast<size_t>(std::count(with_all.begin(), with_all.end(), "ostrel identify")), identify);
    EXPECT_GE(identify, 14u);
    expect_clear(slurp(dir / "chart.svg"), with_all.size());


    // --opcode: the LDAP queries and their replies, and no registration.
    const std::vector<std::string> ldap = chart_labels(chart({"--merge-tools", "--opcode", "7950", file}));
    EXPECT_EQ(ldap.size(), 18u);
    for (const std::string &l : ldap) EXPECT_TRUE(l.starts_with("CERT_OPC_LDAP_GROUP_IN_USE ldap-group ")) << l;

    // --from and --to: rows keep their numbers; a time counts from the first packet.
    const std::string window = chart({"--merge-tools", "--from", "5", "--to", "8", file});
    const std::vector<std::string> texts = svg_texts(window);
    EXPECT_EQ(chart_labels(window), std::vector<std::string>(labels.begin() + 4, labels.begin() + 8));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "rows 5 to 8 of " + std::to_string(labels.size())), texts.end());
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string &t) { return t.starts_with("5 +"); }));
    EXPECT_EQ(chart_labels(chart({"--merge-tools", "--from", "0us", "--to", "1000s", file})), labels);
    EXPECT_TRUE(chart_labels(chart({"--from", "1000s", file})).empty());
    for (const std::string bad : {"1.5x", "3.5", "ms", "1e3s5", "99999999999999999999"}) {
        int rc = 0;
        chart({"--from", bad, file}, &rc);
        EXPECT_EQ(rc, 2) << bad;
        EXPECT_NE(slurp(dir / "chart.err").find("is neither a row number"), std::string::npos) << slurp(dir / "chart.err");
    }
    int rc = 0;
    chart({"--all", "--hide-control", file}, &rc);
    EXPECT_EQ(rc, 2);
}

TEST_F(ViewsTest, RegistrationsAndResponseTimesShowInEveryView) {
    const std::string file = (dir / "links.pcapng").string();
    auto cap = capture({file});
    Child monitor(tool({"monitor", "--json", "--count", "4"}), dir / "monitor.out", dir / "monitor.err");
    ASSERT_TRUE(wait_for_text(dir / "monitor.err", "ostrel: monitoring the bus at " + bus + " (named by MTS_STANDIN_BUS)"));
    Child watch(tool({"watch", "--count", "1", "--timeout", "60"}), dir / "watch.out", dir / "watch.err");
    ASSERT_TRUE(wait_for_text(dir / "watch.err", "watching"));
    ASSERT_EQ(monitor.wait(), 0) << slurp(dir / "monitor.err");
    std::istringstream lines(slurp(dir / "monitor.out"));
    const uint32_t opcodes[] = {8455, 8456, 8459, 8460};
    for (const uint32_t opcode : opcodes) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const json j = json::parse(line);
        EXPECT_EQ(j["kind"], "registration") << line;
        EXPECT_EQ(j["opcode"], opcode) << line;
        EXPECT_EQ(j["registered"], true) << line;
        EXPECT_EQ(j["to"]["command"], "ostrel-simd") << line;
    }
    ASSERT_EQ(ostrel({"fault", "add", "opcode=8438,type=3,action=delay:300ms"}), 0);
    ASSERT_EQ(ostrel({"verify", cert("valid.pem")}), 0);
    ASSERT_EQ(ostrel({"fault", "clear"}), 0);
    ASSERT_EQ(ostrel({"certs"}), 0);
    fs::copy(fs::path(kDemoDir) / "certs" / "unknown-root-ca.pem", dir / "store" / "unknown-root-ca.pem");
    ASSERT_EQ(watch.wait(), 0) << slurp(dir / "watch.err");
    ASSERT_TRUE(wait_for_text(file, "unknown-root-ca.pem"));
    cap->signal(SIGTERM);
    ASSERT_EQ(cap->wait(), 0);

    const std::vector<std::string> labels = chart_labels(chart({file}));
    for (const uint32_t opcode : opcodes) {
        const std::string name = "CERT_OPC_NOTIFY_" + std::to_string(opcode == 8455 ? 1 : opcode == 8456 ? 2 : opcode == 8459 ? 3 : 4);
        EXPECT_EQ(std::count(labels.begin(), labels.end(), name + ": registered for " + std::to_string(opcode)), 1)
            << name;
    }
    if (*kTshark == '\0') GTEST_SKIP() << "tshark is not installed (tools/setup.sh installs it)";
    const std::vector<std::string> info = infos(file, "ostrel.registered == 1");
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0], "CERT_OPC_NOTIFY_1 registration token 1: registered for 8455");
    // Two requests and their responses, linked both ways, the delayed one
    // slower than 0.3 s; the notification is no response.
    EXPECT_EQ(infos(file, "ostrel.response_in").size(), 2u);
    EXPECT_EQ(infos(file, "ostrel.response_to").size(), 2u);
    EXPECT_EQ(infos(file, "ostrel.time").size(), 2u);
    const std::vector<std::string> slow = infos(file, "ostrel.time >= 0.29");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_TRUE(slow[0].starts_with("CERT_OPC_APP_REQ response token 2: verify status 0")) << slow[0];
    EXPECT_EQ(infos(file, "ostrel.response_to && ostrel.notify.type").size(), 0u);
    Child t({kTshark, "-n", "-2", "-X", std::string("lua_script:") + kDissector, "-r", file, "-Y", "ostrel.response_in",
             "-T", "fields", "-e", "frame.number", "-e", "ostrel.response_in"},
            dir / "pairs.out", dir / "pairs.err");
    ASSERT_EQ(t.wait(), 0) << slurp(dir / "pairs.err");
    std::istringstream pairs(slurp(dir / "pairs.out"));
    for (std::string line; std::getline(pairs, line);) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string request = line.substr(0, tab), response = line.substr(tab + 1);
        EXPECT_EQ(infos(file, "frame.number == " + response + " && ostrel.response_to == " + request).size(), 1u)
            << line;
    }
}

TEST_F(ViewsTest, QuietSilencesWhatMonitorAndCaptureSayButNotTheCapture) {
    const std::string file = (dir / "quiet.pcapng").string();
    Child cap(tool({"capture", "--quiet", "--count", "2", file}), dir / "capture.out", dir / "capture.err");
    Child mon(tool({"monitor", "--quiet", "--count", "2"}), dir / "monitor.out", dir / "monitor.err");
    // Neither says when it listens: calls until both have stopped, each
    // after a call and its answer (the exit status is left to wait()).
    const auto running = [](const Child &c) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(c.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    const auto end = std::chrono::steady_clock::now() + limit();
    while ((running(cap) || running(mon)) && std::chrono::steady_clock::now() < end) run(client("ldap", "corp-directory"));
    EXPECT_EQ(cap.wait(), 0);
    EXPECT_EQ(mon.wait(), 0);
    EXPECT_EQ(read_capture(file).packets.size(), 2u);
    EXPECT_EQ(slurp(dir / "capture.err"), "");
    EXPECT_EQ(slurp(dir / "monitor.err"), "");
    EXPECT_EQ(slurp(dir / "monitor.out"), "");  // --quiet: nothing on standard output
}

}  // namespace
}  // namespace capture_test
