// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A test's own directory, made fresh under the caller's TMPDIR (or /tmp
// when it names none), so that a test writes only where it may.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace ostrel::test {

// The path of a new directory "ostrel-NAME-XXXXXX" that only this user may
// enter; "" when none could be made.
inline std::string make_temp_dir(const std::string &name) {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrel-" + name + "-XXXXXX";
    return mkdtemp(templ.data()) != nullptr ? templ : std::string();
}

}  // namespace ostrel::test
