// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "faults.h"

#include <cstring>

namespace mts_standin {

namespace {

const char *const kFunctions[] = {"mts_send",        "mts_rr_token_get", "mts_drop",
                                  "mts_recv",        "mts_payload_get",  "mts_payload_size",
                                  "mts_opc_get",     "mts_is_response",  "mts_options_set"};

}  // namespace

bool Faults::known_function(const char *name) {
    for (const char *f : kFunctions)
        if (std::strcmp(f, name) == 0) return true;
    return false;
}

bool Faults::take(const char *function, Fault *out) {
    bool fired = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->function == function && --it->remaining == 0) {
            if (!fired) {
                *out = *it;
                fired = true;
                it = pending_.erase(it);
                continue;
            }
            it->remaining = 1;  // two faults on one call: the later one waits a call
        }
        ++it;
    }
    return fired;
}

}  // namespace mts_standin
