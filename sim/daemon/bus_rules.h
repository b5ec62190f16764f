// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What ostrel-simd tells the bus it hosts about the certificate service: the
// bus itself knows no service, so its host names who may send what.
#pragma once

#include "hub.h"

namespace ostrel_simd {

// The certificate notifications come only from the peer that serves the
// certificate service's address.
mts_bus::NotifySenders certificate_notifications();

}  // namespace ostrel_simd
