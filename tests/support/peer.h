// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A child process for the bus tests: started with pipes on its standard
// input and output, talked to line by line, and always ended when the Peer
// goes (SIGTERM, then SIGKILL if it must be).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bus_test {

class Peer {
public:
    // Starts |argv| (argv[0] is the program's path) with the environment of
    // the test; false in ok() when it could not start.
    // |with_stderr|: its standard error comes on the same pipe.
    explicit Peer(const std::vector<std::string> &argv, bool with_stderr = false);
    ~Peer();
    Peer(Peer &&other) noexcept;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Writes |text| and a newline to its standard input.
    void say(const std::string &text);
    // The next line of its standard output, waiting at most |seconds|.
    std::optional<std::string> line(double seconds = 10);
    // The next line that starts with |prefix|, skipping others.
    std::optional<std::string> line_starting(const std::string &prefix, double seconds = 10);
    // Sends |text| and returns the answering line ("" when none came).
    std::string ask(const std::string &text, double seconds = 10);
    // Closes its standard input (the peer ends) and waits for its exit
    // status, killing it after |seconds|.  -1 when killed.
    int finish(double seconds = 10);
    void kill9();
    // Sends |sig| and waits for the exit status (-1: ended by a signal).
    int stop(int sig, double seconds = 10);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

}  // namespace bus_test
