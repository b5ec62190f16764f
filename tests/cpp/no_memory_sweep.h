// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The allocation sweep for operations of the C++ interface: each run fails
// one more of the library's allocations, until a run in which none failed.
#pragma once

#include <cstddef>
#include <system_error>

#include <gtest/gtest.h>
#include <ostrel.hpp>

#include "support/alloc_probe.h"

namespace ostrel::test {

// Every run leaves no block behind; a run with a failed allocation gives
// errc::no_memory, and the last run, where none failed, succeeds.
template <typename Run>
void expect_no_memory_at_every_allocation(Run run) {
    std::error_code error;
    alloc::sweep([&] { error = run(); },
                 [&](unsigned k, bool failed, size_t live) {
                     EXPECT_EQ(live, 0u) << "k=" << k;
                     if (failed)
                         EXPECT_EQ(error, errc::no_memory) << "k=" << k;
                     else
                         EXPECT_FALSE(error) << error.message();
                 });
}

}  // namespace ostrel::test
