// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Runs a piece of a test in a child process with a deadline, so a call that
// hangs, prompts or reads standard input fails the test instead of holding
// it or taking the test runner's input.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "support/certs.h"

namespace ostrel::test {

struct ChildRun {
    bool answered = false;    // the body returned within the deadline
    bool exited_clean = false;  // the child ended with status 0 (under valgrind: no error)
    Bytes answer;             // what the body returned
    std::string output;       // what the child wrote on its standard output and error
};

// Runs |body| in a child process that has no controlling terminal, has
// |stdin_fd| as its standard input (/dev/null when it is -1) and pipes for
// its standard output and error.  A child that gives no answer within
// |deadline| is killed.
ChildRun run_in_child(const std::function<Bytes()> &body, int stdin_fd,
                      std::chrono::seconds deadline = std::chrono::seconds(30));

}  // namespace ostrel::test
