// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Runs the built ostrel binary as a child process (under valgrind in the
// valgrind build), with bounded waits, and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

struct ToolRun {
    int exit = -1;  // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

// Files that stand for the child's standard input or output instead of the
// harness's pipes (empty: the pipe).
struct Redirect {
    std::string stdin_path;   // then the |input| of a run is not used
    std::string stdout_path;  // then ToolRun::out stays empty
};

// Runs ostrel with |args|, feeding |input| to its standard input.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "", const Redirect &redirect = {});
// The same, never under the valgrind wrapper: for a run whose output only
// stands to be compared with, when a checked run covers the same road.
ToolRun run_tool_plain(const std::vector<std::string> &args);

// A running ostrel, for subcommands that wait (watch).
class ToolProcess {
public:
    // Starts ostrel with |args|; |input| is all its standard input.
    // |wrapped|: under the wrapper, in the valgrind build.
    explicit ToolProcess(const std::vector<std::string> &args, const std::string &input = "",
                         const Redirect &redirect = {}, bool wrapped = true);
    ~ToolProcess();
    // Reads standard error until a line holding |text| came; false when the
    // process ended or the wait ran out first.
    bool wait_for_err(const std::string &text);
    // Waits for the end and returns everything it printed; a tool that
    // outlives wait_limit() is killed.
    ToolRun finish();

private:
    bool pump(int timeout_ms);
    void feed();
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string input_;
    size_t fed_ = 0;
    ToolRun run_;
};

// How long a wait may last: long enough for the slowest build (valgrind).
std::chrono::milliseconds wait_limit();

// A pseudo-terminal, raw (no line feeds made into CR LF), |columns| wide (0:
// a terminal that does not tell its width), to stand for the tool's
// standard output through Redirect::stdout_path = path().
class Terminal {
public:
    explicit Terminal(unsigned short columns);
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    bool ok() const { return slave_ >= 0; }
    const std::string &path() const { return path_; }
    // What was written to the terminal since the last call.
    std::string drain();

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

}  // namespace ostrel::test
