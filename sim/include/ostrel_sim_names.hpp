// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_names.hpp - X.509 names as text, in the one form that the
// simulator writes into records and details and its users print them in:
// RFC 2253, with the characters outside ASCII kept as UTF-8 (as `openssl
// x509 -nameopt RFC2253,-esc_msb` prints them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/x509.h>

namespace ostrel::sim {

// |name| as RFC 2253 text; nullopt when it cannot be rendered.
std::optional<std::string> name_text(const X509_NAME *name);
// The DER-encoded name at the start of the |len| bytes at |der| as RFC 2253
// text; nullopt when they do not start with a name.
std::optional<std::string> der_name_text(const uint8_t *der, size_t len);

}  // namespace ostrel::sim
