// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What a store change is, told as the notifications that announce it.
#pragma once

#include <memory>
#include <vector>

#include "store.h"

namespace ostrel::sim::detail {

// One notification to send: its type and the records it carries, from the
// store they belong to.
struct Change {
    int type;
    std::shared_ptr<const Store> store;
    std::vector<CertId> which;
};

// What changed from |before| to |now|, one entry per kind of change:
// certificates added (records as now), removed (as they were), changed
// (as now), and revocation data (the CAs that issued a CRL that came,
// went or changed; none for a change of the LDAP group list alone).  A
// file that the load kept is the same object in both and is passed over,
// so the cost follows the files that changed.
std::vector<Change> changes(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now);

}  // namespace ostrel::sim::detail
