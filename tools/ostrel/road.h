// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Which certificate service a run talks to, and why: the order of choice
// that ostrel(1) documents under ENVIRONMENT.
#pragma once

#include <optional>
#include <string>

#include "app.h"

namespace ostrel::tool {

// Where the requests go.
struct Road {
    std::string bus;  // the bus socket; empty: in process
    std::string why;  // what chose it, as --verbose says: "named by --bus", ...
    bool on_bus() const { return !bus.empty(); }
};

// The road of a subcommand that talks to the service: --store or --bus on
// the command line (both: a usage failure), then MTS_STANDIN_BUS, then
// OSTREL_STORE, then the default bus while a hub serves it, then the
// simulator in process on the demo store.  With |bus_only| (monitor,
// fault): --bus, then MTS_STANDIN_BUS, then the default bus.  A default bus
// that is there but cannot be used gets a note on standard error before
// the fall back to the demo store.
std::optional<Road> choose_road(const Globals &g, bool bus_only, Failure *failure);

// The environment's MTS_STANDIN_BUS; "" when it is unset or empty.
std::string named_bus();

// A connection to the bus at |path| that its hub greeted: the descriptor,
// or -1 with |*err| saying why not: ENOENT (no socket there), ECONNREFUSED
// (nothing serves it), EPERM (a hub or a directory on the way of another
// user), ELOOP (a link among those directories), EACCES (the hub
// refused us), ETIMEDOUT (no greeting within 2 s), EPROTO (not a hub).
int greeted_connection(const std::string &path, int *err);

// Why the bus at |path| cannot be used, in words: "its hub runs as another
// user", "/tmp/ostrel-1000 is a symbolic link, which the bus does not
// follow", ...
std::string bus_problem(int err, const std::string &path);

}  // namespace ostrel::tool
