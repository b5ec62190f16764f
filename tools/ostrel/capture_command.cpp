// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel capture: every copy that the bus hub sends a monitor, written as
// it comes into a pcapng file that Wireshark reads (capture_file.h).  The
// file is whole once the bus has been quiet a moment, and after SIGINT or
// SIGTERM the tool takes in what has reached it, writes it out and stops.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "bus_frame.h"
#include "capture_commands.h"
#include "capture_file.h"
#include "control_traffic.h"
#include "ops_commands.h"
#include "options.h"
#include "road.h"

namespace ostrel::tool {

namespace {

volatile sig_atomic_t stop_capture = 0;
extern "C" void on_capture_signal(int) { stop_capture = 1; }

// How long the bus stays quiet before what has come is written out, and how
// much may wait in memory.
constexpr int kQuietMs = 100;
constexpr size_t kMostWaiting = size_t{1} << 20;

int ms_until(std::chrono::steady_clock::time_point end, bool limited) {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Whether the copy |c| goes into the capture: notes always (they tell of
// injected faults), the service's messages of the opcodes asked for (no
// registrations then), control traffic only with --all.
bool wanted(const CaptureArgs &a, const mts_bus::Copy &c, ControlTraffic &controls) {
    if (controls.take(c) && !a.all) return false;
    if (a.opcodes.empty() || c.head.what != mts_bus::kCopyFrame) return true;
    if (c.frame.h.kind == mts_bus::Kind::option) return false;
    return std::find(a.opcodes.begin(), a.opcodes.end(), c.frame.h.opcode) != a.opcodes.end();
}

// One capture from the monitor connection |fd| into |writer|: the copies
// as they come, written out once the bus is quiet or much waits.
class CaptureRun {
public:
    CaptureRun(const CaptureArgs &a, CaptureWriter &writer, int fd) : a_(a), writer_(writer), fd_(fd) {}

    // Takes copies until a signal, --count or --timeout ends the capture:
    // kExitOk, or the failure said when the bus went away.
    int follow(const Globals &g, const std::string &path) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(a_.timeout);
        while (!stop_capture && room()) {
            mts_bus::Frame f;
            // Packets are written out once the bus has been quiet a moment, or
            // once many have come: a write per message would cost the
            // machine's time while the traffic runs.
            const int ms = ms_until(end, a_.timeout != 0);
            const bool flush_first = waiting_ && (ms < 0 || ms > kQuietMs);
            if (!next_frame(fd_, buf_, flush_first ? kQuietMs : ms, &f)) {
                if (flush_first && errno == ETIMEDOUT) {
                    if (!writer_.flush()) {
                        write_errno_ = errno;
                        break;
                    }
                    waiting_ = false;
                    continue;
                }
                if (errno == EINTR || errno == ETIMEDOUT) break;
                return fail(*g.out, "capture",
                            plain_failure(kExitFailed, "the bus at " + path + " went away: " + std::strerror(errno)));
            }
            if (!take(f)) break;
        }
        return kExitOk;
    }

    // Stopped by a signal: the copies that have reached the socket go in
    // too (1 MiB of them at most), so that a call answered just before the
    // signal is in the capture whole.
    void take_what_reached() {
        mts_bus::Frame f;
        for (size_t bytes = 0; stop_capture && room() && bytes < kMostWaiting && next_frame(fd_, buf_, 0, &f);) {
            bytes += mts_bus::kHeaderSize + f.h.payload_len;
            if (!take(f)) break;
        }
    }

    unsigned written() const { return written_; }
    int write_errno() const { return write_errno_; }

private:
    bool room() const { return write_errno_ == 0 && (a_.count == 0 || written_ < a_.count); }

    // Puts the copy in |f| into the capture; false when a write failed.
    bool take(const mts_bus::Frame &f) {
        mts_bus::Copy c;
        if (f.h.kind != mts_bus::Kind::copy || !mts_bus::parse_copy(f.payload, f.h.payload_len, &c)) return true;
        if (f.h.value > dropped_seen_) dropped_unsaid_ += f.h.value - dropped_seen_, dropped_seen_ = f.h.value;
        if (!wanted(a_, c, controls_)) return true;
        writer_.packet(c.head.time_ns, f.payload, f.h.payload_len, dropped_unsaid_);
        dropped_unsaid_ = 0;
        waiting_ = true;
        ++written_;
        if (writer_.waiting_bytes() >= kMostWaiting && !writer_.flush()) return write_errno_ = errno, false;
        return true;
    }

    const CaptureArgs &a_;
    CaptureWriter &writer_;
    const int fd_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(mts_bus::kMaxFrame);
    unsigned written_ = 0;
    uint32_t dropped_seen_ = 0;  // the hub's count so far
    uint64_t dropped_unsaid_ = 0;
    bool waiting_ = false;  // packets wait in memory
    int write_errno_ = 0;
    ControlTraffic controls_;
};

}  // namespace

int run_capture(const Globals &g, const CaptureArgs &a) {
    const char *cmd = "capture";
    // --quiet silences what it says, not the capture on standard output.
    const bool quiet = g.out->quiet();
    g.out->configure(false, g.out->json_style());
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    const std::string &path = road->bus;
    CaptureWriter writer(*g.out);
    // The terminal is refused before anything else happens.
    if (a.file == "-" && g.out->is_terminal()) return fail(*g.out, cmd, *writer.open(a.file, path));
    const int fd = connect_monitor(path, &failure);
    if (fd < 0) return fail(*g.out, cmd, failure);
    if (std::optional<Failure> f = writer.open(a.file, path)) {
        close(fd);
        return fail(*g.out, cmd, *f);
    }
    // From the line that says it captures on, a signal ends the capture whole.
    struct sigaction sa {};
    sa.sa_handler = on_capture_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // What it listens to, as watch says it: --quiet alone silences the line.
    if (!quiet) error(*g.out, "", "capturing the bus at " + path + " into " + input_name(a.file) + " (" + road->why + ")");
    CaptureRun run(a, writer, fd);
    int rc = run.follow(g, path);
    run.take_what_reached();
    close(fd);
    const std::string name = a.file == "-" ? "standard output" : a.file;
    int write_errno = run.write_errno();
    if (!writer.close() && write_errno == 0) write_errno = errno;
    if (write_errno != 0)
        return fail(*g.out, cmd, plain_failure(kExitInput, name + ": cannot write: " + std::strerror(write_errno)));
    if (rc == kExitOk && a.count != 0 && run.written() < a.count) rc = kExitNo;
    return rc;
}

void add_capture_commands(CLI::App &app, Globals &g, std::function<int()> *run) {
    static CaptureArgs c;
    auto *cap = app.add_subcommand("capture", "Write every message that crosses ostrel-simd's bus into a pcapng file");
    cap->add_option("FILE", c.file, "The capture file ('-': standard output, not a terminal)")->required();
    add_shared_options(cap, g, kBusOption);
    cap->add_option("--opcode", c.opcodes, "Capture only messages of this opcode, and the bus's notes (repeatable)");
    cap->add_option("--count", c.count, "Stop after this many packets");
    cap->add_option("--timeout", c.timeout, "Stop after this many seconds");
    cap->add_flag("--all", c.all, "Also capture the control traffic of ostrel runs (who serves the bus, ostrel fault)");
    cap->footer("Exit codes:\n"
                "  0  stopped by a signal, after --count packets or after --timeout\n"
                "  1  fewer packets than --count came before --timeout\n"
                "  2  the command line is wrong, or FILE is '-' and standard output a terminal\n"
                "  4  the bus cannot be reached, refuses to be monitored or goes away\n"
                "  5  FILE cannot be written");
    cap->callback([run, &g] { *run = [&g] { return run_capture(g, c); }; });

    static ChartArgs ch;
    auto *chart = app.add_subcommand("chart", "Draw a capture as a sequence chart of calls and answers, in SVG");
    chart->add_option("CAPTURE", ch.file, "A capture of ostrel capture ('-': standard input)")->required();
    chart->add_option("--opcode", ch.opcodes, "Draw only messages of this opcode, and the faults on them (repeatable)");
    const auto mark = [](std::optional<ChartMark> *to) {
        return [to](const std::string &text) {
            *to = parse_chart_mark(text);
            if (!*to) throw CLI::ValidationError("'" + text + "' is neither a row number (12) nor a time (1.5s, 300ms, 250us)");
        };
    };
    chart->add_option_function<std::string>("--from", mark(&ch.from), "Draw from this row, or this time since the first packet (1.5s, 300ms)");
    chart->add_option_function<std::string>("--to", mark(&ch.to), "Draw up to this row, or this time since the first packet");
    auto *all = chart->add_flag("--all", ch.all, "Also draw the control traffic of ostrel runs (who serves the bus, ostrel fault)");
    static bool hide_control = true;  // the default, said for scripts that want to say it
    chart->add_flag("--hide-control", hide_control, "Leave the control traffic of ostrel runs out (the default)")->excludes(all);
    chart->add_flag("--merge-tools", ch.merge_tools, "Draw all runs of a command (ostrel, a test client) on one lifeline, ostrel[runs]");
    chart->footer("Exit codes:\n"
                  "  0  the chart is written\n"
                  "  2  the command line is wrong (a --from or --to that is no row or time)\n"
                  "  5  CAPTURE cannot be read or is no capture; standard output cannot be written\n"
                  "\n"
                  "CAPTURE is a regular file or a pipe, or '-' for standard input.");
    chart->callback([run, &g] { *run = [&g] { return run_chart(g, ch); }; });
}

}  // namespace ostrel::tool
