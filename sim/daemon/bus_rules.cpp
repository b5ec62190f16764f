// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "bus_rules.h"

#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/service.h>

namespace ostrel_simd {

mts_bus::NotifySenders certificate_notifications() {
    mts_bus::NotifySenders rule{};
    // The copy below takes its length from the destination, so this check keeps it from reading
    // past the end of the service's address or leaving part of it out.
    static_assert(sizeof rule.addr == sizeof ostrel::wire::kServiceAddress.bytes, "an address is 8 bytes");
    std::memcpy(rule.addr, ostrel::wire::kServiceAddress.bytes, sizeof rule.addr);
    rule.opcodes = {CERT_OPC_NOTIFY_1, CERT_OPC_NOTIFY_2, CERT_OPC_NOTIFY_3, CERT_OPC_NOTIFY_4};
    rule.sender = "the certificate service's peer";
    return rule;
}

}  // namespace ostrel_simd
