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

// Runs ostrel with |args|, feeding |input| to its standard input.
ToolRun run_tool(const std::vector<std::string> &args, const std::string &input = "");

// A running ostrel, for subcommands that wait (watch).
class ToolProcess {
public:
    // Starts ostrel with |args|; |input| is all its standard input.
    explicit ToolProcess(const std::vector<std::string> &args, const std::string &input = "");
    ~ToolProcess();
    // Reads standard error until a line holding |text| came; false when the
    // process ended or the wait ran out first.
    bool wait_for_err(const std::string &text);
    // Waits for the end and returns everything it printed.
    ToolRun finish();

private:
    bool pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    ToolRun run_;
};

// How long a wait may last: long enough for the slowest build (valgrind).
std::chrono::milliseconds wait_limit();

}  // namespace ostrel::test
