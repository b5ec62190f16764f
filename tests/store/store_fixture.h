// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A fixture for the store tests: a fresh temporary root under which the
// runtime store's directories lie, VDC 1, the remote lookup flag 0, and
// clean seams.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <ostrel.h>

#include "support/certs.h"
#include "support/store_seams.h"

namespace ostrel::test {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The VDC number that the system manager stand-in reports from now on.
    static void set_vdc(int32_t vdc);
    // Writes |bytes| to the file that the absolute store path |store_path|
    // (e.g. "/kesp/etc/certstore/ca.pem") names, creating its directories.
    void put_file(const std::string &store_path, const Bytes &bytes) const;

    std::string root;
};

}  // namespace ostrel::test
