// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A bus hub of the test's own on a socket in a temporary directory, and
// peers in processes of their own (bus_peer) on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts.h>
#include <mts_standin.h>

#include "bus_paths.h"
#include "hub.h"
#include "support/peer.h"

namespace bus_test {

inline constexpr const char *kAddrA = "A100000000000000";
inline constexpr const char *kAddrB = "B200000000000000";
inline const uint8_t kAddrABytes[8] = {0xA1, 0, 0, 0, 0, 0, 0, 0};
inline const uint8_t kAddrBBytes[8] = {0xB2, 0, 0, 0, 0, 0, 0, 0};
// The certificate service's address, whose peer alone sends its notifications.
inline constexpr const char *kServiceAddr = "FE00000000000000";
inline const uint8_t kServiceAddrBytes[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};

class BusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // (Re)starts the hub on the socket path.
    void start_hub(const mts_bus::HubLimits &limits = {});
    Peer client(const std::vector<std::string> &pre = {});
    // A service peer at |addr|, ready when this returns.
    Peer service(const std::string &addr, const std::vector<std::string> &options = {});

    // Sends |text| from |ep| to |addr| and receives the response by token,
    // waiting |wait| seconds: the response's text, or "errno E".
    std::string request(endpoint ep, const uint8_t addr[8], const std::string &text, uint32_t wait = 5);

    // A raw connection that the hub greeted, for peers that break the rules.
    int raw_peer() const;
    // Whether the hub closed |fd| within a few seconds.
    static bool closed_by_hub(int fd);

    std::string dir;
    std::string path;  // the bus socket
    std::unique_ptr<mts_bus::Hub> hub;
    std::vector<std::string> log;
};

}  // namespace bus_test
