// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel chart: a capture of ostrel capture drawn as a sequence chart in
// plain SVG (chart.h).  One lifeline per endpoint (command name and pid),
// or one per command for all its runs with --merge-tools; one row per message
// in the order the bus routed them: an arrow per request, reply,
// notification and registration with its opcode's name, the time each
// answer took on its reply, the faults that the daemon injected, requests
// that got no answer and copies that the bus dropped.  The tool's own
// control traffic is left out unless --all; --opcode, --from and --to
// choose what is drawn.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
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
#include "chart.h"
#include "control_traffic.h"
#include "monitor_decode.h"

namespace ostrel::tool {

namespace {

using chart::Row;
using chart::RowKind;
using mts_bus::Kind;

// What one chart reads and draws at most; the rest is counted at its foot.
constexpr size_t kMostPackets = 100000;
// Rows past this are counted in cut_ instead of kept, so an index taken for such a row lies
// outside rows_ and has to be tested before use.
constexpr size_t kMostRows = 2000;
constexpr size_t kMostLifelines = 16;

// Below ten seconds the unit is milliseconds: 1234 gives "1.2 ms", while 12345678 gives "12.35 s".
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

// A payload shorter than four bytes reads as 0, so a cut request is labelled "request type 0".
uint32_t first_word(const mts_bus::Frame &f) {
    return f.h.payload_len >= 4 ? ostrel::wire::load_be32(f.payload) : 0;
}

// "verify", "get-all", "ldap-group corp-directory", ...
std::string request_text(const mts_bus::Frame &f) {
    // The text returned is more than a label: it is kept with the open request, and reply_text()
    // compares it to choose how the answer is read. Change a word here and it must change there
    // too. The group's name ends at its first NUL or after 40 bytes.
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

// The rows of a capture, each message once, with the requests' answers
// matched to them.
class Rows {
public:
    explicit Rows(const ChartArgs &a) : a_(a) {}

    void add(const CapturedPacket &p) {
        if (start_ == 0) start_ = p.time_us;
        if (p.dropped != 0)
            push({RowKind::dropped, 0, p.time_us, "", "",
                  std::to_string(p.dropped) + (p.dropped == 1 ? " copy" : " copies") + " dropped by the bus here",
                  true});
        mts_bus::Copy c;
        if (!mts_bus::parse_copy(p.data.data(), p.data.size(), &c)) return void(++unreadable_);
        const bool control = controls_.take(c);
        if (control && !a_.all) return;
        const std::string from = side(c.head.from_conn, c.head.from_pid, c.head.from_comm),
                          to = side(c.head.to_conn, c.head.to_pid, c.head.to_comm);
        if (c.head.what == mts_bus::kCopyNote) return note(p, c, from, to);
        const mts_bus::Frame &f = c.frame;
        const std::string op = opcode_text(f.h.opcode);
        if (f.h.kind == Kind::send) {
            const std::string what = control ? control_text(f.h.opcode) : request_text(f);
            const bool drawn = shows(f.h.opcode);
            open_[{c.head.from_conn, f.h.token}] = Open{rows_.size(), p.time_us, what, control, drawn, {}};
            if (drawn)
                push({RowKind::request, 0, p.time_us, from, to,
                      control ? "ostrel " + what : op + (what.empty() ? "" : " " + what)});
        } else if (f.h.kind == Kind::deliver && (f.h.flags & mts_bus::kFlagResponse) != 0) {
            reply(p, c, from, to, op);
        } else if (f.h.kind == Kind::deliver) {
            if (shows(f.h.opcode)) push({RowKind::notification, 0, p.time_us, from, to, op + " notification: " + delivered_gist(f)});
        } else if (f.h.kind == Kind::option) {
            if (a_.opcodes.empty()) push({RowKind::registration, 0, p.time_us, from, to, registration_text(f.h)});
        } else if (f.h.kind == Kind::unreachable) {
            const auto it = open_.find({c.head.to_conn, f.h.token});
            const bool drawn = it != open_.end() ? it->second.drawn : a_.opcodes.empty();
            if (it != open_.end()) open_.erase(it);
            if (drawn)
                push({RowKind::unreachable, 0, p.time_us, from, to,
                      "unreachable: " + std::string(std::strerror(static_cast<int>(f.h.value))), true});
        }
    }

    // The rows, each request left without an answer saying so.
    std::vector<Row> &finish() {
        for (const auto &[key, o] : open_)
            if (o.drawn && o.row < rows_.size()) rows_[o.row].label += " (no answer)", rows_[o.row].marked = true;
        for (size_t i = 0; i < rows_.size(); ++i) rows_[i].number = i + 1;
        return rows_;
    }

    uint64_t start() const { return start_; }
    size_t unreadable() const { return unreadable_; }
    size_t cut() const { return cut_; }

private:
    struct Open {
        size_t row;  // where its row is, or would be
        uint64_t time_us;
        std::string what;
        bool control, drawn;
        std::string fault;
    };

    bool shows(uint32_t opcode) const {
        return a_.opcodes.empty() || std::find(a_.opcodes.begin(), a_.opcodes.end(), opcode) != a_.opcodes.end();
    }

    // The lifeline of one side: its command and pid, or with --merge-tools
    // every run of a client's command in one (ostrel[runs]).
    std::string side(uint32_t conn, uint32_t pid, const char *comm) const {
        const std::string name(comm, strnlen(comm, mts_bus::kCommSize));
        if (a_.merge_tools && conn != 0) return name + "[runs]";
        return name + "[" + std::to_string(pid) + "]";
    }

    void push(Row r) {
        if (rows_.size() == kMostRows) return void(++cut_);
        rows_.push_back(std::move(r));
    }

    static std::string registration_text(const mts_bus::Header &h) {
        return opcode_text(h.opcode) + ": " + (h.value != 0 ? "registered for " : "deregistered from ") +
               std::to_string(h.opcode);
    }

    // A note of the daemon: a fault it injected, on the request the client
    // |to| has open (the daemon notes it as the request comes in).
    void note(const CapturedPacket &p, const mts_bus::Copy &c, const std::string &from, const std::string &to) {
        const std::string text(c.note, c.note_len);
        const bool fault = text.rfind("fault ", 0) == 0;
        Open *latest = nullptr;
        for (auto &[key, o] : open_)
            if (key.first == c.head.to_conn && (latest == nullptr || o.row > latest->row)) latest = &o;
        if (latest != nullptr && !latest->drawn) return;  // the note of a request not drawn
        if (latest == nullptr && !a_.opcodes.empty()) return;
        if (fault && latest != nullptr) {
            // "fault opcode=8438,type=3,action=delay:300ms,every=1 on a ...": the action is what tells.
            const size_t at = text.find("action=");
            const size_t end = at == std::string::npos ? at : text.find_first_of(", ", at);
            latest->fault = at == std::string::npos ? "injected" : text.substr(at + 7, end - at - 7);
            if (latest->row < rows_.size()) rows_[latest->row].marked = true;
        }
        push({fault ? RowKind::fault : RowKind::note, 0, p.time_us, from, to, text, fault});
    }

    void reply(const CapturedPacket &p, const mts_bus::Copy &c, const std::string &from, const std::string &to,
               const std::string &op) {
        const mts_bus::Frame &f = c.frame;
        const auto it = open_.find({c.head.to_conn, f.h.token});
        if (it == open_.end()) {
            if (shows(f.h.opcode)) push({RowKind::reply, 0, p.time_us, from, to, op + " reply: " + delivered_gist(f)});
            return;
        }
        const Open o = it->second;
        open_.erase(it);
        if (!o.drawn) return;
        std::string label = o.control ? std::string("answer") : op + " " + o.what + " reply";
        if (!o.control) label += ": " + delivered_gist(f);
        label += ", " + millis(p.time_us >= o.time_us ? p.time_us - o.time_us : 0);
        if (!o.fault.empty()) label += ", fault " + o.fault;
        push({RowKind::reply, 0, p.time_us, from, to, label, !o.fault.empty()});
    }

    const ChartArgs &a_;
    ControlTraffic controls_;
    std::vector<Row> rows_;
    std::map<std::pair<uint32_t, uint32_t>, Open> open_;  // requests by the client's connection and token
    uint64_t start_ = 0;
    size_t unreadable_ = 0, cut_ = 0;
};

// Whether row |r| lies within --from and --to.
bool in_window(const ChartArgs &a, const Row &r) {
    const auto at = [&](const ChartMark &m) { return m.is_row ? r.number : r.time_us; };
    return (!a.from || at(*a.from) >= a.from->value) && (!a.to || at(*a.to) <= a.to->value);
}

// The picture of |rows|: the window's rows between at most kMostLifelines
// lifelines, the daemon's first.
chart::Picture picture(const ChartArgs &a, std::vector<Row> &rows, const std::string &daemon, size_t *hidden) {
    chart::Picture p;
    const auto line = [&](const std::string &name) {
        if (name.empty() || std::find(p.lifelines.begin(), p.lifelines.end(), name) != p.lifelines.end()) return true;
        if (p.lifelines.size() == kMostLifelines) return false;
        p.lifelines.push_back(name);
        return true;
    };
    if (!daemon.empty()) line(daemon);
    for (Row &r : rows) {
        if (!in_window(a, r)) continue;
        if (!line(r.from) || !line(r.to)) {
            ++*hidden;
            continue;
        }
        p.rows.push_back(std::move(r));
    }
    return p;
}

// The daemon's lifeline: the side whose connection is the hub's process.
std::string daemon_side(const std::vector<CapturedPacket> &packets) {
    for (const CapturedPacket &p : packets) {
        mts_bus::Copy c;
        if (!mts_bus::parse_copy(p.data.data(), p.data.size(), &c)) continue;
        const bool from = c.head.from_conn == 0;
        if (!from && c.head.to_conn != 0) continue;
        const char *comm = from ? c.head.from_comm : c.head.to_comm;
        return std::string(comm, strnlen(comm, mts_bus::kCommSize)) + "[" +
               std::to_string(from ? c.head.from_pid : c.head.to_pid) + "]";
    }
    return "";
}

}  // namespace

std::optional<ChartMark> parse_chart_mark(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno != 0 || v < 0 || v > 1e15 || text[0] == '+' || text[0] == '-') return std::nullopt;
    const std::string unit(end);
    if (unit.empty()) {
        if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return ChartMark{true, static_cast<uint64_t>(v)};
    }
    const double scale = unit == "s" ? 1e6 : unit == "ms" ? 1e3 : unit == "us" ? 1 : 0;
    if (scale == 0 || v * scale > 1e18) return std::nullopt;  // within uint64_t microseconds
    return ChartMark{false, static_cast<uint64_t>(v * scale)};
}

std::optional<std::vector<chart::Row>> chart_rows(const ChartArgs &a, const std::string &path, std::string *daemon,
                                                  std::string *why) {
    bool more = false;
    const std::optional<std::vector<CapturedPacket>> packets = read_capture(path, kMostPackets, &more, why);
    if (!packets) return std::nullopt;
    Rows rows(a);
    for (const CapturedPacket &p : *packets) rows.add(p);
    std::vector<Row> all = rows.finish();
    for (Row &r : all) r.time_us = r.time_us >= rows.start() ? r.time_us - rows.start() : 0;
    *daemon = daemon_side(*packets);
    return all;
}

int run_chart(const Globals &g, const ChartArgs &a) {
    const char *cmd = "chart";
    std::string why;
    bool more = false;
    const std::optional<std::vector<CapturedPacket>> packets = read_capture(a.file, kMostPackets, &more, &why);
    if (!packets) return fail(*g.out, cmd, plain_failure(kExitInput, why));
    Rows rows(a);
    for (const CapturedPacket &p : *packets) rows.add(p);
    std::vector<Row> &all = rows.finish();
    const size_t total = all.size();
    for (Row &r : all) r.time_us = r.time_us >= rows.start() ? r.time_us - rows.start() : 0;
    size_t hidden = 0;
    chart::Picture p = picture(a, all, daemon_side(*packets), &hidden);
    const std::string name = a.file == "-" ? "standard input" : a.file.substr(a.file.find_last_of('/') + 1);
    p.title = "ostrel chart of " + name + ": " + std::to_string(p.rows.size()) + " messages, " +
              std::to_string(p.lifelines.size()) + " endpoints";
    if ((a.from || a.to) && !p.rows.empty())
        p.foot.push_back("rows " + std::to_string(p.rows.front().number) + " to " +
                         std::to_string(p.rows.back().number) + " of " + std::to_string(total));
    if (hidden != 0)
        p.foot.push_back(std::to_string(hidden) + " messages between more than " + std::to_string(kMostLifelines) +
                         " endpoints not drawn");
    if (rows.unreadable() != 0)
        p.foot.push_back(std::to_string(rows.unreadable()) + " packets that are no copy of the bus not drawn");
    if (more || rows.cut() != 0)
        p.foot.push_back("the chart ends here: the capture holds more messages than the " +
                         std::to_string(kMostRows) + " it draws");
    g.out->write(chart::svg(p));
    return kExitOk;
}

}  // namespace ostrel::tool
