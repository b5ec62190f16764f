// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The receive block of mts_recv as the stand-in reads and writes it: the
// messaging layer's layout (mts.h), in one place for the in-process
// endpoints, the bus endpoints and mts_standin_recv_opts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>

#include <mts.h>
#include <mts_standin.h>

namespace mts_standin {

using RecvBlock = ::mts_recv_opts;
static_assert(sizeof(RecvBlock) == MTS_STANDIN_RECV_OPTS_SIZE, "the stand-in's receive block is mts_recv's");
static_assert(offsetof(RecvBlock, match) == 0 && offsetof(RecvBlock, reserved) == 4 &&
                  offsetof(RecvBlock, wait_seconds) == 8 && offsetof(RecvBlock, token) == 12 &&
                  offsetof(RecvBlock, zero) == 16,
              "the receive block's words");

// The block at |opts| (40 bytes, possibly unaligned).
inline RecvBlock read_recv_block(const void *opts) {
    RecvBlock block;
    std::memcpy(&block, opts, sizeof block);
    return block;
}

// Whether |block| asks only for the response that carries its token.
inline bool matches_token(const RecvBlock &block) { return block.match == MTS_RECV_MATCH_TOKEN; }

// Whether a receive that ran out of time with |block| gives its response
// up: it asked for one token and meant to wait (a wait of 0 only looks).
inline bool gives_up(const RecvBlock &block) { return matches_token(block) && block.wait_seconds != 0; }

// The tokens of an endpoint whose waiters gave up: their responses are
// dropped when they come, never handed to a later receive.  The latest
// kHeld are kept; a response later than that many others is not expected.
class GivenUp {
public:
    static constexpr size_t kHeld = 1024;

    void add(uint32_t token) {
        if (!tokens_.insert(token).second) return;
        order_.push_back(token);
        if (order_.size() > kHeld) {
            tokens_.erase(order_.front());
            order_.pop_front();
        }
    }
    // Whether the response carrying |token| is one to drop (it is then
    // forgotten: a token is given up once).
    bool take(uint32_t token) {
        if (tokens_.erase(token) == 0) return false;
        for (auto it = order_.begin(); it != order_.end(); ++it)
            if (*it == token) {
                order_.erase(it);
                break;
            }
        return true;
    }

private:
    std::set<uint32_t> tokens_;
    std::deque<uint32_t> order_;
};

}  // namespace mts_standin
