// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The sequence chart as SVG: lifelines headed by their names at the top
// of every screen of rows, one row per message.
//
// Geometry of a row (y grows downwards), from its top t:
//   t + 24   the arrow, its head 10 px long and 10 px high (y +- 5)
//   t + 13   the label's baseline: its glyphs stand between t + 1.6 and
//            t + 16 (ascent 0.95 em, descent 0.3 em), clear of the
//            arrowhead (t + 19) and of the row above (its arrow ends t - 5)
#include <algorithm>
#include <cstdio>
#include <string>

#include "chart.h"

namespace ostrel::tool::chart {

namespace {

// Turns a Picture into one SVG string. svg() builds a Layout, whose constructor measures names,
// title, foot lines and row labels to fix the column spacing and the width; draw() then works out
// the height and appends the elements. SVG paints in document order, so the background comes
// first, then the lifelines, then the heads and rows that lie over them. Measuring and drawing
// share x_of() and label_x(), so moving a label moves the measured width with it.
constexpr int kLeft = 170;      // the row numbers and times
constexpr int kTitleBand = 40;  // the title above the first heads
constexpr int kHeadBand = 44;   // a band of lifeline names
constexpr int kRow = 34;
constexpr int kArrowY = 24;      // within the row
constexpr int kLabelAbove = 11;  // the label's baseline above the arrow
constexpr int kFootLine = 18;
constexpr int kMinSpacing = 200;

const char *const kInk = "#333333";
const char *const kFault = "#c0392b";

std::string escaped(const std::string &s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else if (c < 0x20 || c >= 0x7F) out += '?';  // one glyph, plain text, whatever the capture holds
        else out += ch;
    }
    return out;
}

// The product is taken in double from the left, so the division by kFontSize keeps its fraction;
// the cast cuts it off and the + 1 makes up for that. An empty string measures 1.
int text_width(const std::string &s, int size = kFontSize) {
    return static_cast<int>(static_cast<double>(s.size()) * kCharWidth * size / kFontSize + 1);
}

std::string millis(uint64_t us) {
    char buf[32];
    // The unit changes at ten seconds: 304300 us gives "304.3 ms", 12500000 us gives "12.50 s".
    if (us >= 10000000) std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(us) / 1e6);
    else std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1e3);
    return buf;
}

const char *kind_name(RowKind k) {
    switch (k) {
    case RowKind::request: return "request";
    case RowKind::reply: return "reply";
    case RowKind::notification: return "notification";
    case RowKind::unreachable: return "unreachable";
    case RowKind::registration: return "registration";
    case RowKind::fault: return "fault";
    case RowKind::note: return "note";
    case RowKind::dropped: return "dropped";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn about a kind that was added but not handled.
    return "note";
}

// |s| is escaped, |attrs| is put in as it stands: it must be finished markup and begin with a
// space, since it follows the closing quote of y.
std::string text(int x, int y, const std::string &s, const std::string &attrs = "") {
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"" + attrs + ">" + escaped(s) +
           "</text>\n";
}

class Layout {
public:
    // The spacing must be settled before the rows are measured, because label_right() goes through
    // x_of(), which multiplies by spacing_.
    explicit Layout(const Picture &p) : p_(p) {
        size_t longest = 0;
        for (const std::string &l : p.lifelines) longest = std::max(longest, l.size());
        // heads() draws boxes of spacing_ - 30, so the 40 added here leaves the longest name 10 px
        // to spare inside its box.
        spacing_ = std::max(kMinSpacing, text_width(std::string(longest, 'x')) + 40);
        // Without lifelines one column is still reserved. Two lifelines at the minimum spacing
        // give 170 + 2 * 200 = 570.
        width_ = kLeft + static_cast<int>(std::max<size_t>(p.lifelines.size(), 1)) * spacing_;
        width_ = std::max(width_, text_width(p.title, 14) + 20);
        for (const std::string &f : p.foot) width_ = std::max(width_, text_width(f) + 20);
        for (const Row &r : p.rows) width_ = std::max(width_, label_right(r) + 20);
    }

    std::string draw() const {
        // Rounded up, so a last screen that is only partly filled counts. It must agree with the
        // number of heads() calls in the loop below, or the rows would not end at |bottom|.
        const int screens = static_cast<int>((p_.rows.size() + kRowsPerScreen - 1) / kRowsPerScreen);
        const int bottom = kTitleBand + std::max(screens, 1) * kHeadBand + static_cast<int>(p_.rows.size()) * kRow;
        // Foot baselines start at bottom + 20 and step by 18; with two lines the last is at bottom
        // + 38 and the height is bottom + 52.
        const int height = bottom + 16 + static_cast<int>(p_.foot.size()) * kFootLine;
        std::string s = head(height);
        for (size_t i = 0; i < p_.lifelines.size(); ++i) {
            const std::string x = std::to_string(x_of(static_cast<int>(i)));
            // Starts at the lower edge of the first head boxes (top + 8 + 26) and runs on through
            // later head bands, whose filled boxes cover it.
            s += "<line class=\"lifeline\" x1=\"" + x + "\" y1=\"" + std::to_string(kTitleBand + 34) + "\" x2=\"" + x +
                 "\" y2=\"" + std::to_string(bottom) + "\" stroke=\"#95a5a6\" stroke-dasharray=\"4,4\"/>\n";
        }
        int top = kTitleBand;
        // The r == 0 case lets a picture without rows through once, to draw its heads before the
        // break. With rows, a new band opens at each multiple of kRowsPerScreen that still has a
        // row to follow.
        for (size_t r = 0; r < p_.rows.size() || r == 0; ++r) {
            if (r % kRowsPerScreen == 0) s += heads(top), top += kHeadBand;
            if (r == p_.rows.size()) break;
            s += row(p_.rows[r], top);
            top += kRow;
        }
        int y = bottom + 20;
        for (const std::string &f : p_.foot) s += text(10, y, f, " fill=\"" + std::string(kFault) + "\""), y += kFootLine;
        return s + "</svg>\n";
    }

private:
    int x_of(int line) const { return kLeft + spacing_ / 2 + line * spacing_; }
    // Rows must use names that are in the lifelines: a name not found gets the index after the
    // last one, a column to the right of them all. Of equal names the first is taken.
    int x_of(const std::string &name) const {
        const auto it = std::find(p_.lifelines.begin(), p_.lifelines.end(), name);
        return x_of(static_cast<int>(it - p_.lifelines.begin()));
    }
    // A dropped row whose two ends are equal also passes this test, so label_x() and row() must
    // ask for RowKind::dropped first.
    bool self(const Row &r) const {
        return r.kind == RowKind::fault || r.kind == RowKind::note || r.from == r.to;
    }
    int label_x(const Row &r) const {
        if (r.kind == RowKind::dropped) return kLeft + 8;
        if (self(r)) return x_of(r.from) + 12;
        // From the left end of the arrow, whichever way it points.
        return std::min(x_of(r.from), x_of(r.to)) + 8;
    }
    int label_right(const Row &r) const { return label_x(r) + text_width(r.label); }

    std::string head(int height) const {
        const std::string w = std::to_string(width_), h = std::to_string(height);
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        // side_by_side() in diff_command.cpp finds the size with a regular expression that wants
        // width directly followed by height, and takes the first match; keep the two together and
        // in this element.
        s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w +
             " " + h + "\" font-family=\"monospace\" font-size=\"" + std::to_string(kFontSize) + "\">\n";
        s += "<title>" + escaped(p_.title) + "</title>\n<defs>\n";
        // A marker has its own fill and does not follow the line's stroke, hence one for each
        // colour. row() refers to them by these ids.
        for (const auto &[id, colour] : {std::pair{"arrow", kInk}, std::pair{"fault-arrow", kFault}})
            s += std::string("<marker id=\"") + id +
                 "\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerUnits=\"userSpaceOnUse\" markerWidth=\"10\" "
                 "markerHeight=\"10\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" fill=\"" +
                 colour + "\"/></marker>\n";
        s += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
        s += text(10, 24, p_.title, " class=\"title\" font-size=\"14\" font-weight=\"bold\"");
        return s;
    }

    // The lifelines' names in a band from |top|, over their dashed lines.
    std::string heads(int top) const {
        std::string s = "<g class=\"heads\">\n";
        s += text(10, top + 26, "row, time", " fill=\"#666666\"");
        for (size_t i = 0; i < p_.lifelines.size(); ++i) {
            const int x = x_of(static_cast<int>(i));
            // At a spacing of 200 the box is 170 wide, from x - 85 to x + 85, which leaves 30 px
            // between neighbours.
            s += "<rect x=\"" + std::to_string(x - (spacing_ - 30) / 2) + "\" y=\"" + std::to_string(top + 8) +
                 "\" width=\"" + std::to_string(spacing_ - 30) + "\" height=\"26\" rx=\"4\" fill=\"#eaf2f8\" " +
                 "stroke=\"#2c3e50\"/>\n";
            s += text(x, top + 26, p_.lifelines[i], " text-anchor=\"middle\" font-weight=\"bold\"");
        }
        return s + "</g>\n";
    }

    std::string row(const Row &r, int top) const {
        const int y = top + kArrowY;
        const std::string colour = r.marked ? kFault : kInk;
        std::string s = "<g class=\"" + std::string(kind_name(r.kind)) + "\">\n";
        s += text(10, y + 4, std::to_string(r.number) + " +" + millis(r.time_us), " fill=\"#666666\"");
        const std::string label_attrs = " class=\"label\" fill=\"" + colour + "\"";
        if (r.kind == RowKind::dropped) {
            s += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
                 std::to_string(width_ - 10) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + kFault +
                 "\" stroke-width=\"2\" stroke-dasharray=\"2,3\"/>\n";
            return s + text(label_x(r), y - kLabelAbove, r.label, label_attrs) + "</g>\n";
        }
        // No arrow here: a 12 px square on the lifeline, its label 6 px to the right of it. A mark
        // colours the label only; the square's colour depends on the kind.
        if (self(r)) {
            const int x = x_of(r.from);
            s += "<rect x=\"" + std::to_string(x - 6) + "\" y=\"" + std::to_string(y - 7) +
                 "\" width=\"12\" height=\"12\" fill=\"" + (r.kind == RowKind::fault ? kFault : "#f39c12") + "\"/>\n";
            return s + text(label_x(r), y + 4, r.label, label_attrs) + "</g>\n";
        }
        const bool dashed = r.kind == RowKind::reply || r.kind == RowKind::unreachable;
        const bool dotted = r.kind == RowKind::registration;
        s += "<line x1=\"" + std::to_string(x_of(r.from)) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
             std::to_string(x_of(r.to)) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"" + colour +
             "\" stroke-width=\"1.5\"" + (dashed ? " stroke-dasharray=\"6,3\"" : dotted ? " stroke-dasharray=\"1,3\"" : "") +
             " marker-end=\"url(#" + (r.marked ? "fault-arrow" : "arrow") + ")\"/>\n";
        return s + text(label_x(r), y - kLabelAbove, r.label, label_attrs) + "</g>\n";
    }

    // Held by reference, so the Picture must outlive the Layout; svg() uses the Layout up within
    // one expression.
    const Picture &p_;
    int spacing_ = kMinSpacing;
    int width_ = 0;
};

}  // namespace

std::string svg(const Picture &p) { return Layout(p).draw(); }

}  // namespace ostrel::tool::chart
