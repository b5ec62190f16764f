// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A test fixture over the messaging stand-in: a fresh stand-in with one open
// endpoint and a scripted certificate service at the service address.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mts_standin.h>
#include <ostrel.h>

#include "support/callbacks.h"

namespace ostrel::test {

using Bytes = std::vector<uint8_t>;

// Big-endian words as bytes, for literal payloads in tests.
Bytes be_words(std::initializer_list<uint32_t> words);
Bytes concat(std::initializer_list<Bytes> parts);
// |n| certificate bytes of a known pattern (the library never parses them).
Bytes cert_of(size_t n);
// A zeroed names block holding |a| and |b| (each at most 63 characters).
kiv_remote_names names_of(const std::string &a, const std::string &b);

// One request as the service received it.
struct ServedRequest {
    uint32_t opcode;
    uint32_t token;
    Bytes payload;
};

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The service's answer to each request; by default none.
    std::function<void(const mts_standin_request &)> on_request;
    // Every request the service received, in order.
    std::vector<ServedRequest> served;
    endpoint ep = 0;

    // Convenience answers for on_request.
    static void reply(const mts_standin_request &req, const Bytes &payload);
    static void reply_without_payload(const mts_standin_request &req);

    // After one blocking call: the reply it received is the one it released,
    // on the caller's endpoint, after the sent message, and nothing is live.
    void expect_reply_released() const;

    // The logged mts calls, in order.
    static std::vector<mts_standin_call> calls();
    static std::vector<mts_standin_call> calls(const std::string &function);

private:
    static void handle(void *ctx, const mts_standin_request *req);
};

// The certificate service's address.
extern const uint8_t kServiceAddr[8];

}  // namespace ostrel::test
