// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The stand-in as a process finds it after loading, with one open endpoint;
// reset again after the test.
#pragma once

#include <gtest/gtest.h>

#include <mts_standin.h>

class FreshStandin : public ::testing::Test {
protected:
    void SetUp() override {
        mts_standin_reset();
        ep = mts_standin_open();
    }
    void TearDown() override { mts_standin_reset(); }

    endpoint ep = 0;
};
