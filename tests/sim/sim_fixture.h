// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A fixture over the simulator: a copy of the demo store in a temporary
// directory, served by a simulator attached to a fresh messaging stand-in,
// and one open endpoint to talk to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>

namespace ostrel::test {

using Bytes = std::vector<uint8_t>;

// The bytes of a file.
Bytes file_bytes(const std::filesystem::path &path);
// A certificate of the demo PKI (valid.pem, revoked.pem, ...), and its path.
Bytes demo_cert(const std::string &name);
std::filesystem::path demo_cert_path(const std::string &name);
// The DER encoding of the subject of the first PEM certificate in |pem|.
Bytes subject_der(const Bytes &pem);

class SimTest : public ::testing::Test {
protected:
    // |watch|: whether the simulator sends notifications.
    explicit SimTest(bool watch = false) : watch_(watch) {}
    void SetUp() override;
    void TearDown() override;
    // Changes the simulator's options before it starts.
    virtual void configure(sim::Options *) {}

    // Where the store copy lives, and a path inside it.
    std::filesystem::path store() const { return dir_ / "store"; }
    std::filesystem::path store_file(const std::string &name) const { return store() / name; }
    // A scratch directory beside the store (same file system, for renames).
    std::filesystem::path scratch() const { return dir_ / "scratch"; }

    // Writes |bytes| into store file |name| in one go.
    void write_store_file(const std::string &name, const Bytes &bytes) const;

    // The next message waiting at |at| (default: the fixture's endpoint),
    // waiting at most |seconds|; false when none came.
    bool receive(msg_handle *msg, uint32_t seconds = 10, endpoint at = 0) const;

    endpoint ep = 0;
    std::unique_ptr<sim::Simulator> simulator;

private:
    bool watch_;
    std::filesystem::path dir_;
};

}  // namespace ostrel::test
