// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's control answers on arbitrary bytes, as the tool reads them
// from whoever serves a bus: an identity with the store's state after it,
// a fault list and a sync's store state.  What decodes encodes back to the
// very bytes it was read from.
#include <cstring>
#include <vector>

#include <ostrel_sim_control.hpp>

#include "fuzz_support.h"

namespace {

using namespace ostrel::wire;

void identity(const uint8_t *data, size_t size) {
    ReadCursor r(data, size);
    Identity id{};
    if (!decode(r, &id)) {
        FUZZ_CHECK(r.remaining() == size);
        return;
    }
    FUZZ_CHECK(size - r.remaining() == kIdentitySize);
    std::vector<uint8_t> out(kIdentitySize + kStoreStateSize);
    WriteCursor w(out.data(), out.size());
    encode(w, id);
    FUZZ_CHECK(w.ok() && std::memcmp(out.data(), data, kIdentitySize) == 0);
    StoreState state{};
    if (!decode(r, &state)) {
        FUZZ_CHECK(r.remaining() < kStoreStateSize);  // an identity of an older daemon, without it
        return;
    }
    encode(w, state);
    FUZZ_CHECK(w.ok() && std::memcmp(out.data(), data, out.size()) == 0);
}

void store_state(const uint8_t *data, size_t size) {
    ReadCursor r(data, size);
    StoreState state{};
    if (!decode(r, &state)) {
        FUZZ_CHECK(size < kStoreStateSize && r.remaining() == size);
        return;
    }
    uint8_t out[kStoreStateSize];
    WriteCursor w(out, sizeof out);
    encode(w, state);
    FUZZ_CHECK(w.ok() && std::memcmp(out, data, sizeof out) == 0);
}

void fault_list(const uint8_t *data, size_t size) {
    ReadCursor r(data, size);
    FaultListHead head{};
    if (!decode_fault_list(r, &head)) {
        FUZZ_CHECK(r.remaining() == size);
        return;
    }
    std::vector<uint8_t> out(size);
    WriteCursor w(out.data(), out.size());
    encode(w, head);
    for (uint32_t i = 0; i < head.count; ++i) {
        FaultEntry e{};
        if (!decode(r, &e)) return;  // a text without its NUL: the list does not read
        encode(w, e);
    }
    FUZZ_CHECK(r.remaining() == 0 && w.ok() && w.offset() == size && out == std::vector<uint8_t>(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    identity(data, size);
    fault_list(data, size);
    store_state(data, size);
    return 0;
}
