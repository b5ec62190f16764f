// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel chart: a capture of ostrel capture drawn as a sequence chart in
// plain SVG.  One lifeline per endpoint (command name and pid), one row per
// message in the order the bus routed them: an arrow per request, reply
// and notification with its opcode's name, the time each answer took on
// its reply, the faults that the daemon injected, requests that got no
// answer and copies that the bus dropped.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ostrel/wire/be32.h>
#include <ostrel_sim_control.hpp>

#include "bus_frame.h"
#include "capture_commands.h"
#include "capture_file.h"
#include "monitor_decode.h"

namespace ostrel::tool {

namespace {

using mts_bus::Kind;

// What one chart shows at most; the rest is counted at its foot.
constexpr size_t kMostPackets = 100000;
constexpr size_t kMostRows = 2000;
constexpr size_t kMostLifelines = 16;

constexpr int kLeft = 110;     // the time column
constexpr int kSpacing = 230;  // between lifelines
constexpr int kTop = 80;       // the lifelines' heads
constexpr int kRow = 30;

enum class RowKind { request, reply, notification, unreachable, fault, dropped, note };

struct Row {
    RowKind kind;
    uint64_t time_us = 0;
    int from = -1, to = -1;  // lifelines
    std::string label;
    bool marked = false;  // drawn in the fault colour
};

std::string escaped(const std::string &s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c < 0x20 || c >= 0x7F) out += '?';  // plain text, whatever the capture holds
        else out += ch;
    }
    return out;
}

std::string millis(uint64_t us) {
    char buf[32];
    if (us >= 10000000) std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(us) / 1e6);
    else std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1e3);
    return buf;
}

std::string opcode_text(uint32_t opcode) {
    const char *name = opcode_name(opcode);
    return name != nullptr ? name : "opcode " + std::to_string(opcode);
}

uint32_t first_word(const mts_bus::Frame &f) {
    return f.h.payload_len >= 4 ? ostrel::wire::load_be32(f.payload) : 0;
}

// "verify", "get-all", "ldap-group corp-directory", ...
std::string request_text(const mts_bus::Frame &f) {
    if (f.h.opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        const auto *p = reinterpret_cast<const char *>(f.payload);
        const size_t n = f.payload != nullptr ? strnlen(p, std::min<size_t>(f.h.payload_len, 40)) : 0;
        return "ldap-group " + std::string(p != nullptr ? p : "", n);
    }
    if (f.h.opcode == CERT_OPC_APP_REQ_REMOTE) return "remote-verify";
    if (f.h.opcode != CERT_OPC_APP_REQ) return "";
    switch (first_word(f)) {
    case CERT_REQ_GET_ALL_CERT_INFO: return "get-all";
    case CERT_REQ_REVOCATION_CHECK: return "revocation-check";
    case CERT_REQ_VERIFY: return "verify";
    default: return "request type " + std::to_string(first_word(f));
    }
}

const char *control_text(uint32_t opcode) {
    switch (opcode) {
    case ostrel::wire::kControlAddFault: return "fault add";
    case ostrel::wire::kControlListFaults: return "fault list";
    case ostrel::wire::kControlClearFaults: return "fault clear";
    case ostrel::wire::kControlIdentify: return "identify";
    default: return "control";
    }
}

// The reply's gist: "status 0", "16 records", "in use", ...
std::string reply_text(uint32_t opcode, const std::string &request, const mts_bus::Frame &f) {
    if ((f.h.flags & mts_bus::kFlagPayload) == 0) return "no payload";
    const uint32_t len = f.h.payload_len;
    const auto word = [&](size_t at) { return len >= at + 4 ? ostrel::wire::load_be32(f.payload + at) : 0; };
    if (opcode == CERT_OPC_LDAP_GROUP_IN_USE) return len < 4 ? "cut short" : word(0) != 0 ? "in use" : "not in use";
    if (request == "get-all") return len < 16 ? "cut short" : std::to_string(word(12)) + " records";
    if (request == "revocation-check") return len < 20 ? "cut short" : "revoke_status " + std::to_string(word(16));
    if (request == "verify" || request == "remote-verify") {
        if (len < 16) return "cut short";
        if (word(4) != 0) return "request status " + std::to_string(word(4));
        return "status " + std::to_string(word(12)) + (len < 1040 ? ", cut short" : "");
    }
    return std::to_string(len) + " bytes";
}

class Chart {
public:
    // The lifeline of one side of |c|; -1 past the most lifelines.
    int lifeline(uint32_t pid, const char *comm) {
        const std::string name = std::string(comm, strnlen(comm, mts_bus::kCommSize)) + "[" + std::to_string(pid) + "]";
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == name) return static_cast<int>(i);
        if (lines_.size() == kMostLifelines) return -1;
        lines_.push_back(name);
        return static_cast<int>(lines_.size() - 1);
    }

    void add(const CapturedPacket &p) {
        if (start_ == 0) start_ = p.time_us;
        if (p.dropped != 0)
            push({RowKind::dropped, p.time_us, -1, -1,
                  std::to_string(p.dropped) + (p.dropped == 1 ? " copy" : " copies") + " dropped by the bus here",
                  true});
        mts_bus::Copy c;
        if (!mts_bus::parse_copy(p.data.data(), p.data.size(), &c)) return void(++unreadable_);
        const int from = lifeline(c.head.from_pid, c.head.from_comm), to = lifeline(c.head.to_pid, c.head.to_comm);
        if (from < 0 || to < 0) return void(++hidden_);
        if (c.head.what == mts_bus::kCopyNote) return note(p, c, from, to);
        const mts_bus::Frame &f = c.frame;
        const std::string op = opcode_text(f.h.opcode);
        if (f.h.kind == Kind::send) {
            const bool control = std::memcmp(f.h.addr, ostrel::wire::kControlAddress.bytes, mts_bus::kAddrSize) == 0;
            const std::string what = control ? control_text(f.h.opcode) : request_text(f);
            open_[{c.head.from_conn, f.h.token}] = Open{rows_.size(), p.time_us, what, control, {}};
            push({RowKind::request, p.time_us, from, to, control ? "ostrel " + what : op + (what.empty() ? "" : " " + what)});
        } else if (f.h.kind == Kind::deliver && (f.h.flags & mts_bus::kFlagResponse) != 0) {
            reply(p, c, from, to, op);
        } else if (f.h.kind == Kind::deliver) {
            push({RowKind::notification, p.time_us, from, to, op + " notification"});
        } else if (f.h.kind == Kind::unreachable) {
            const auto it = open_.find({c.head.to_conn, f.h.token});
            if (it != open_.end()) open_.erase(it);
            push({RowKind::unreachable, p.time_us, from, to,
                  "unreachable: " + std::string(std::strerror(static_cast<int>(f.h.value))), true});
        }
    }

    std::string svg(const std::string &title, bool more) {
        for (const auto &[key, o] : open_)
            if (o.row < rows_.size()) rows_[o.row].label += " (no answer)", rows_[o.row].marked = true;
        const size_t lines = std::max<size_t>(lines_.size(), 1);
        const int width = kLeft + static_cast<int>(lines) * kSpacing;
        const size_t foot_lines = size_t{hidden_ != 0} + size_t{unreadable_ != 0} + size_t{more || cut_ != 0};
        const int height = kTop + 30 + static_cast<int>(rows_.size()) * kRow + 20 + static_cast<int>(foot_lines) * 18;
        std::string s;
        s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
             std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
             "\" font-family=\"sans-serif\" font-size=\"12\">\n";
        s += "<title>" + escaped(title) + "</title>\n";
        s += "<defs>\n"
             "<marker id=\"arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" markerHeight=\"8\" "
             "orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#333333\"/></marker>\n"
             "<marker id=\"fault-arrow\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
             "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"#c0392b\"/></marker>\n"
             "</defs>\n";
        s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
        s += "<text x=\"10\" y=\"22\" font-size=\"14\" font-weight=\"bold\">" + escaped(title) + "</text>\n";
        s += "<text x=\"10\" y=\"" + std::to_string(kTop - 8) + "\" fill=\"#666666\">time</text>\n";
        const int bottom = kTop + 30 + static_cast<int>(rows_.size()) * kRow;
        for (size_t i = 0; i < lines_.size(); ++i) {
            const int x = x_of(static_cast<int>(i));
            s += "<g class=\"lifeline\">\n<rect x=\"" + std::to_string(x - 95) + "\" y=\"" + std::to_string(kTop - 26) +
                 "\" width=\"190\" height=\"26\" rx=\"4\" fill=\"#eaf2f8\" stroke=\"#2c3e50\"/>\n";
            s += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(kTop - 8) +
                 "\" text-anchor=\"middle\" font-weight=\"bold\">" + escaped(lines_[i]) + "</text>\n";
            s += "<line x1=\"" + std::to_string(x) + "\" y1=\"" + std::to_string(kTop) + "\" x2=\"" +
                 std::to_string(x) + "\" y2=\"" + std::to_string(bottom) +
                 "\" stroke=\"#95a5a6\" stroke-dasharray=\"4,4\"/>\n</g>\n";
        }
        for (size_t r = 0; r < rows_.size(); ++r) s += row_svg(rows_[r], kTop + 30 + static_cast<int>(r) * kRow);
        int y = bottom + 24;
        const auto foot = [&](const std::string &text) {
            s += "<text x=\"10\" y=\"" + std::to_string(y) + "\" fill=\"#c0392b\">" + escaped(text) + "</text>\n";
            y += 18;
        };
        if (hidden_ != 0) foot(std::to_string(hidden_) + " messages between more than " + std::to_string(kMostLifelines) + " endpoints not drawn");
        if (unreadable_ != 0) foot(std::to_string(unreadable_) + " packets that are no copy of the bus not drawn");
        if (more || cut_ != 0) foot("the chart ends here: the capture holds more messages than the " + std::to_string(kMostRows) + " it draws");
        s += "</svg>\n";
        return s;
    }

    size_t rows() const { return rows_.size(); }
    size_t lifelines() const { return lines_.size(); }

private:
    struct Open {
        size_t row;
        uint64_t time_us;
        std::string what;
        bool control;
        std::string fault;
    };

    static int x_of(int line) { return kLeft + kSpacing / 2 + line * kSpacing; }

    void push(Row r) {
        if (rows_.size() == kMostRows) return void(++cut_);
        rows_.push_back(std::move(r));
    }

    // A note of the daemon: a fault it injected, on the request the client
    // |to| has open (the daemon notes it as the request comes in).
    void note(const CapturedPacket &p, const mts_bus::Copy &c, int from, int to) {
        const std::string text(c.note, c.note_len);
        const bool fault = text.rfind("fault ", 0) == 0;
        Open *latest = nullptr;
        for (auto &[key, o] : open_)
            if (key.first == c.head.to_conn && (latest == nullptr || o.row > latest->row)) latest = &o;
        if (fault && latest != nullptr) {
            // "fault opcode=8438,type=3,action=delay:300ms,every=1 on a ...": the action is what tells.
            const size_t at = text.find("action=");
            const size_t end = at == std::string::npos ? at : text.find_first_of(", ", at);
            latest->fault = at == std::string::npos ? "injected" : text.substr(at + 7, end - at - 7);
            if (latest->row < rows_.size()) rows_[latest->row].marked = true;
        }
        push({fault ? RowKind::fault : RowKind::note, p.time_us, from, to, text, fault});
    }

    void reply(const CapturedPacket &p, const mts_bus::Copy &c, int from, int to, const std::string &op) {
        const mts_bus::Frame &f = c.frame;
        const auto it = open_.find({c.head.to_conn, f.h.token});
        if (it == open_.end()) return push({RowKind::reply, p.time_us, from, to, op + " reply"});
        const Open o = it->second;
        open_.erase(it);
        std::string label = o.control ? std::string("answer") : op + " " + o.what + " reply";
        if (!o.control) label += ": " + reply_text(f.h.opcode, o.what, f);
        label += ", " + millis(p.time_us >= o.time_us ? p.time_us - o.time_us : 0);
        if (!o.fault.empty()) label += ", fault " + o.fault;
        push({RowKind::reply, p.time_us, from, to, label, !o.fault.empty()});
    }

    std::string row_svg(const Row &r, int y) const {
        std::string s = "<g class=\"" + std::string(kind_name(r.kind)) + "\">\n";
        s += "<text x=\"10\" y=\"" + std::to_string(y + 4) + "\" fill=\"#666666\">+" +
             millis(r.time_us >= start_ ? r.time_us - start_ : 0) + "</text>\n";
        const std::string colour = r.marked ? "#c0392b" : "#333333";
        if (r.kind == RowKind::dropped) {
            s += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
                 std::to_string(kLeft + static_cast<int>(std::max<size_t>(lines_.size(), 1)) * kSpacing) + "\" y2=\"" +
                 std::to_string(y) + "\" stroke=\"#c0392b\" stroke-width=\"2\" stroke-dasharray=\"2,3\"/>\n";
            s += "<text x=\"" + std::to_string(kLeft + 8) + "\" y=\"" + std::to_string(y - 5) +
                 "\" fill=\"#c0392b\">" + escaped(r.label) + "</text>\n</g>\n";
            return s;
        }
        const int x1 = x_of(r.from), x2 = x_of(r.to);
        if (r.kind == RowKind::fault || r.kind == RowKind::note || x1 == x2) {
            const int x = x_of(r.from);
            s += "<rect x=\"" + std::to_string(x - 6) + "\" y=\"" + std::to_string(y - 7) +
                 "\" width=\"12\" height=\"12\" fill=\"" + (r.kind == RowKind::fault ? "#c0392b" : "#f39c12") + "\"/>\n";
            s += "<text x=\"" + std::to_string(x + 12) + "\" y=\"" + std::to_string(y + 4) + "\" fill=\"" +
                 (r.kind == RowKind::fault ? "#c0392b" : "#333333") + "\">" + escaped(r.label) + "</text>\n</g>\n";
            return s;
        }
        const bool dashed = r.kind == RowKind::reply || r.kind == RowKind::unreachable;
        s += "<line x1=\"" + std::to_string(x1) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" + std::to_string(x2) +
             "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"" +
             (dashed ? " stroke-dasharray=\"6,3\"" : "") + " marker-end=\"url(#" + (r.marked ? "fault-arrow" : "arrow") +
             ")\"/>\n";
        s += "<text x=\"" + std::to_string(std::min(x1, x2) + 8) + "\" y=\"" + std::to_string(y - 5) + "\" fill=\"" +
             colour + "\">" + escaped(r.label) + "</text>\n</g>\n";
        return s;
    }

    static const char *kind_name(RowKind k) {
        switch (k) {
        case RowKind::request: return "request";
        case RowKind::reply: return "reply";
        case RowKind::notification: return "notification";
        case RowKind::unreachable: return "unreachable";
        case RowKind::fault: return "fault";
        case RowKind::dropped: return "dropped";
        case RowKind::note: return "note";
        }
        return "note";
    }

    std::vector<std::string> lines_;
    std::vector<Row> rows_;
    std::map<std::pair<uint32_t, uint32_t>, Open> open_;  // requests by the client's connection and token
    uint64_t start_ = 0;
    size_t hidden_ = 0, unreadable_ = 0, cut_ = 0;
};

}  // namespace

int run_chart(const Globals &g, const ChartArgs &a) {
    const char *cmd = "chart";
    std::string why;
    bool more = false;
    const std::optional<std::vector<CapturedPacket>> packets = read_capture(a.file, kMostPackets, &more, &why);
    if (!packets) return fail(*g.out, cmd, plain_failure(kExitInput, why));
    Chart chart;
    // The daemon's process comes first, left of its clients.
    for (const CapturedPacket &p : *packets) {
        mts_bus::Copy c;
        if (!mts_bus::parse_copy(p.data.data(), p.data.size(), &c)) continue;
        if (c.head.from_conn == 0) chart.lifeline(c.head.from_pid, c.head.from_comm);
        if (c.head.to_conn == 0) chart.lifeline(c.head.to_pid, c.head.to_comm);
    }
    for (const CapturedPacket &p : *packets) chart.add(p);
    const std::string name = a.file == "-" ? "standard input" : a.file.substr(a.file.find_last_of('/') + 1);
    const std::string title = "ostrel chart of " + name + ": " + std::to_string(chart.rows()) + " messages, " +
                              std::to_string(chart.lifelines()) + " endpoints";
    g.out->write(chart.svg(title, more));
    return kExitOk;
}

}  // namespace ostrel::tool
