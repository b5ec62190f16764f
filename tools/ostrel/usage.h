// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Command lines that do not parse, told in the tool's own one-line form.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "app.h"

namespace ostrel::tool {

// The subcommands of |app|, as a message lists them: "verify, certs, ...".
std::string subcommand_list(const CLI::App &app);

// The failure of a command line that |app| could not parse (|err|), naming
// what was not understood; |*command| is the subcommand it was for, if any.
Failure usage_failure(const CLI::App &app, const CLI::ParseError &err, std::string *command);

// What the words of a command line that did not parse ask of the output:
// --quiet, and the style of --json.
bool quiet_in(int argc, char **argv);
JsonStyle json_style_in(int argc, char **argv);

}  // namespace ostrel::tool
