// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel diff EXPECTED ACTUAL: two conversations with the service compared
// message by message, each a capture of ostrel capture or a journal of
// ostrel calls --json.  What changes from run to run is left out first:
// times, latencies, pids, tokens and sequence numbers, and the tool's own
// control traffic (who serves the bus); each endpoint is named by its role
// (the service, or its command and the order in which it first spoke), and
// --mask takes out more.  With --svg both sequence charts are drawn side by
// side (the chart of ostrel chart), the first difference marked.
#include <fstream>
#include <regex>
#include <sstream>

#include "capture_commands.h"
#include "chart.h"
#include "evidence_commands.h"

namespace ostrel::tool {

namespace {

// One message as compared, and the row drawn for it (captures only).
struct Message {
    std::string text;
    std::optional<chart::Row> row;
};

struct Conversation {
    std::vector<Message> messages;
    bool capture = false;
    std::string daemon;  // a capture's daemon lifeline
};

const char *kind_name(chart::RowKind k) {
    switch (k) {
    case chart::RowKind::request: return "request";
    case chart::RowKind::reply: return "reply";
    case chart::RowKind::notification: return "notification";
    case chart::RowKind::unreachable: return "unreachable";
    case chart::RowKind::registration: return "registration";
    case chart::RowKind::fault: return "fault";
    case chart::RowKind::note: return "note";
    case chart::RowKind::dropped: return "dropped";
    }
    return "?";
}

// The roles of the sides: the daemon is "service", every other side its
// command and the order in which that command first spoke ("ostrel#2").
class Roles {
public:
    explicit Roles(std::string daemon) : daemon_(std::move(daemon)) {}
    std::string of(const std::string &side) {
        if (side.empty()) return "";
        if (side == daemon_) return "service";
        const auto it = named_.find(side);
        if (it != named_.end()) return it->second;
        const std::string comm = side.substr(0, side.rfind('['));
        return named_[side] = comm + "#" + std::to_string(++count_[comm]);
    }

private:
    std::string daemon_;
    std::map<std::string, std::string> named_;
    std::map<std::string, int> count_;
};

// A row's label without what changes from run to run: the time an answer
// took (", 304.3 ms"), pids in brackets.
std::string steady_label(std::string label) {
    static const std::regex took(", [0-9]+(\\.[0-9]+)? ms"), pid("\\[[0-9]+\\]"), pid_text("pid [0-9]+");
    label = std::regex_replace(label, took, "");
    label = std::regex_replace(label, pid, "");
    return std::regex_replace(label, pid_text, "pid *");
}

std::optional<Conversation> read_capture_conversation(const std::string &path, std::string *why) {
    std::string daemon;
    const ChartArgs a;
    std::optional<std::vector<chart::Row>> rows = chart_rows(a, path, &daemon, why);
    if (!rows) return std::nullopt;
    Conversation c;
    c.capture = true;
    c.daemon = daemon;
    Roles roles(daemon);
    for (chart::Row &r : *rows) {
        const std::string from = roles.of(r.from), to = roles.of(r.to);
        c.messages.push_back({from + " -> " + to + " " + kind_name(r.kind) + ": " + steady_label(r.label), r});
    }
    return c;
}

// A journal of ostrel calls --json: one object a call, in either style.
std::optional<Conversation> read_journal(const Bytes &bytes, std::string *why) {
    Conversation c;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    Roles roles("");
    std::map<uint32_t, std::string> pid_role;
    for (;;) {
        in >> std::ws;
        if (in.eof()) break;
        json j;
        try {
            in >> j;
        } catch (const json::exception &e) {
            *why = std::string("not a capture, nor a journal of ostrel calls --json: ") + e.what();
            return std::nullopt;
        }
        if (!j.is_object() || !j.contains("call") || !j.contains("pid")) {
            *why = "not a capture, nor a journal of ostrel calls --json: a line is no call";
            return std::nullopt;
        }
        const uint32_t pid = j.value("pid", 0u);
        std::string &role = pid_role[pid];
        if (role.empty()) role = roles.of(j.value("comm", std::string("?")) + "[" + std::to_string(pid) + "]");
        for (const char *k : {"seq", "time", "pid", "latency_us", "comm"}) j.erase(k);
        j["client"] = role;
        c.messages.push_back({j.dump(), std::nullopt});
    }
    return c;
}

std::optional<Conversation> read_conversation(const std::string &path, std::string *why) {
    const std::optional<Bytes> bytes = read_input(path, why);
    if (!bytes) return std::nullopt;
    static const uint8_t kPcapng[] = {0x0A, 0x0D, 0x0D, 0x0A};
    if (bytes->size() >= 4 && std::equal(kPcapng, kPcapng + 4, bytes->begin())) {
        if (path == "-") return *why = "a capture is read from a file, not standard input", std::nullopt;
        return read_capture_conversation(path, why);
    }
    return read_journal(*bytes, why);
}

// The two charts side by side, the first difference (row |at| of each,
// when it has one) marked.
std::string side_by_side(Conversation e, Conversation a, size_t at, const std::string &title) {
    const auto picture = [&](Conversation &c, const std::string &name) {
        chart::Picture p;
        p.title = name;
        if (!c.daemon.empty()) p.lifelines.push_back(c.daemon);
        for (size_t i = 0; i < c.messages.size(); ++i) {
            chart::Row r = *c.messages[i].row;
            for (const std::string *side : {&r.from, &r.to})
                if (!side->empty() && std::find(p.lifelines.begin(), p.lifelines.end(), *side) == p.lifelines.end())
                    p.lifelines.push_back(*side);
            if (i == at) {
                r.marked = true;
                r.label = "FIRST DIFFERENCE: " + r.label;
            }
            p.rows.push_back(std::move(r));
        }
        if (at >= c.messages.size()) p.foot.push_back("message " + std::to_string(at + 1) + " is not in this one");
        return chart::svg(p);
    };
    std::string left = picture(e, "expected"), right = picture(a, "actual");
    const auto strip = [](std::string s, int *w, int *h) {
        if (s.rfind("<?xml", 0) == 0) s.erase(0, s.find('\n') + 1);
        std::smatch m;
        static const std::regex size("width=\"([0-9]+)\" height=\"([0-9]+)\"");
        if (std::regex_search(s, m, size)) *w = std::stoi(m[1]), *h = std::stoi(m[2]);
        return s;
    };
    int lw = 800, lh = 600, rw = 800, rh = 600;
    left = strip(left, &lw, &lh);
    right = strip(right, &rw, &rh);
    right.insert(right.find("<svg") + 4, " x=\"" + std::to_string(lw + 20) + "\" y=\"40\"");
    left.insert(left.find("<svg") + 4, " x=\"0\" y=\"40\"");
    const int width = lw + 20 + rw, height = 40 + std::max(lh, rh);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                    std::to_string(width) + " " + std::to_string(height) + "\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string t = title;
    for (const auto &[from, to] : {std::pair<const char *, const char *>{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}})
        for (size_t p = t.find(from); p != std::string::npos; p = t.find(from, p + std::strlen(to)))
            t.replace(p, 1, to);
    s += "<text x=\"10\" y=\"24\" font-family=\"monospace\" font-size=\"14\" font-weight=\"bold\" fill=\"#c0392b\">" + t +
         "</text>\n";
    return s + left + right + "</svg>\n";
}

}  // namespace

int run_diff(const Globals &g, const DiffArgs &a) {
    const char *cmd = "diff";
    std::vector<std::regex> masks;
    for (const std::string &m : a.masks) {
        try {
            masks.emplace_back(m);
        } catch (const std::regex_error &) {
            return fail(*g.out, cmd, plain_failure(kExitUsage, "--mask '" + m + "' is no regular expression"));
        }
    }
    std::string why;
    std::optional<Conversation> e = read_conversation(a.expected, &why);
    if (!e) return fail(*g.out, cmd, plain_failure(kExitInput, input_name(a.expected) + ": " + why));
    std::optional<Conversation> c = read_conversation(a.actual, &why);
    if (!c) return fail(*g.out, cmd, plain_failure(kExitInput, input_name(a.actual) + ": " + why));
    if (e->capture != c->capture)
        return fail(*g.out, cmd, plain_failure(kExitUsage, "a capture is compared with a capture, a journal with a journal"));
    if (!a.svg.empty() && !e->capture)
        return fail(*g.out, cmd, plain_failure(kExitUsage, "--svg draws captures, not journals"));
    for (Conversation *conv : {&*e, &*c})
        for (Message &m : conv->messages)
            for (const std::regex &r : masks) m.text = std::regex_replace(m.text, r, "*");
    size_t at = 0;
    while (at < e->messages.size() && at < c->messages.size() && e->messages[at].text == c->messages[at].text) ++at;
    const bool same = at == e->messages.size() && at == c->messages.size();
    const auto side = [&](const Conversation &v) {
        return at < v.messages.size() ? json(v.messages[at].text) : json(nullptr);
    };
    std::string title = same ? "ostrel diff: alike, " + std::to_string(at) + " messages"
                             : "ostrel diff: the first difference is message " + std::to_string(at + 1);
    if (!a.svg.empty()) {
        const std::string svg = side_by_side(*e, *c, same ? SIZE_MAX : at, title);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(svg.data()), svg.size());
        if (std::optional<Failure> f = write_output(*g.out, a.svg, bytes, false)) return fail(*g.out, cmd, *f);
    }
    if (g.json()) {
        g.out->json_line({{"same", same},
                          {"messages", {{"expected", e->messages.size()}, {"actual", c->messages.size()}}},
                          {"first_difference", same ? json(nullptr) : json(at + 1)},
                          {"expected", same ? json(nullptr) : side(*e)},
                          {"actual", same ? json(nullptr) : side(*c)}});
    } else if (same) {
        g.out->write("alike: " + std::to_string(at) + " messages\n");
    } else {
        const auto text = [&](const Conversation &v) {
            return at < v.messages.size() ? v.messages[at].text : std::string("(nothing: it ends before)");
        };
        g.out->write("the first difference is message " + std::to_string(at + 1) + " (of " +
                     std::to_string(e->messages.size()) + " expected, " + std::to_string(c->messages.size()) +
                     " actual)\n  expected: " + text(*e) + "\n  actual:   " + text(*c) + "\n");
    }
    return same ? kExitOk : kExitNo;
}

}  // namespace ostrel::tool
