// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/standin_fixture.h"

#include <cstring>

namespace ostrel::test {

const uint8_t kServiceAddr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};

Bytes be_words(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        // Most significant byte first: 0x01020304 becomes 01 02 03 04.
        out.push_back(static_cast<uint8_t>(w >> 24));
        out.push_back(static_cast<uint8_t>(w >> 16));
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes cert_of(size_t n) {
    Bytes c(n);
    // Runs 1, 8, 15 and so on modulo 256. As 7 is odd, every byte value occurs once in 256 bytes,
    // so shifted or missing data shows.
    for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i * 7 + 1);
    return c;
}

kiv_remote_names names_of(const std::string &a, const std::string &b) {
    kiv_remote_names n;
    std::memset(&n, 0, sizeof n);
    // The texts must be shorter than their fields; the zero behind them comes from the memset.
    std::memcpy(n.remote_name_1, a.data(), a.size());
    std::memcpy(n.remote_name_2, b.data(), b.size());
    return n;
}

void StandinTest::expect_reply_released() const {
    auto recvs = calls("mts_recv");
    auto drops = calls("mts_drop");
    // A failed ASSERT leaves the method, so the indexing below never goes past the end.
    ASSERT_EQ(recvs.size(), 1u);
    ASSERT_EQ(drops.size(), 2u);  // the sent message, then the reply
    EXPECT_EQ(drops[1].msg, recvs[0].msg);
    EXPECT_EQ(drops[1].ep, ep);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

void StandinTest::SetUp() {
    mts_standin_reset();
    mts_standin_set_wait_cap_ms(0);  // a missing response fails at once
    callbacks() = {};
    ep = mts_standin_open();
    mts_standin_attach(kServiceAddr, &StandinTest::handle, this);
}

void StandinTest::TearDown() {
    mts_standin_reset();
    callbacks() = {};
}

void StandinTest::handle(void *ctx, const mts_standin_request *req) {
    auto *self = static_cast<StandinTest *>(ctx);
    // Recorded before the hook runs, so the hook finds its own request last in served.
    self->served.push_back({req->opcode, req->token, Bytes(req->payload, req->payload + req->payload_len)});
    if (self->on_request) self->on_request(*req);
}

void StandinTest::reply(const mts_standin_request &req, const Bytes &payload) {
    mts_standin_reply(&req, payload.data(), static_cast<uint32_t>(payload.size()));
}

void StandinTest::reply_without_payload(const mts_standin_request &req) { mts_standin_reply_without_payload(&req); }

std::vector<mts_standin_call> StandinTest::calls() {
    std::vector<mts_standin_call> out(mts_standin_log_size());
    for (size_t i = 0; i < out.size(); ++i) mts_standin_log_get(i, &out[i]);
    return out;
}

// Keeps the order of the log, on which expect_reply_released relies when it takes drops[1] for the
// later drop.
std::vector<mts_standin_call> StandinTest::calls(const std::string &function) {
    std::vector<mts_standin_call> out;
    for (const auto &c : calls())
        if (function == c.function) out.push_back(c);
    return out;
}

}  // namespace ostrel::test
