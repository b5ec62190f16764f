// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The receive block of mts_recv as the stand-in reads and writes it: the
// layout that the library sends, from the wire module, in one place for the
// in-process endpoints, the bus endpoints and mts_standin_recv_opts.
#pragma once

#include <cstring>

#include <mts_standin.h>
#include <ostrel/wire/service.h>

namespace mts_standin {

using RecvBlock = ostrel::wire::RecvOpts;
static_assert(sizeof(RecvBlock) == MTS_STANDIN_RECV_OPTS_SIZE, "the stand-in's receive block is the library's");

// The block at |opts| (40 bytes, possibly unaligned).
inline RecvBlock read_recv_block(const void *opts) {
    RecvBlock block;
    std::memcpy(&block, opts, sizeof block);
    return block;
}

// Whether |block| asks only for the response that carries its token.
inline bool matches_token(const RecvBlock &block) { return block.match == ostrel::wire::kRecvMatchToken; }

}  // namespace mts_standin
