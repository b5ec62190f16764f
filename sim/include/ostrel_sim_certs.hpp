// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim_certs.hpp - certificate bytes as the simulator reads the
// certificate of a request, for a program that checks a file before it
// sends it (and says what the file holds instead); and which of OpenSSL's
// verification errors are about CRLs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::sim {

// True when the |len| bytes at |data| are exactly one DER certificate: what
// the simulator accepts with the DER format code.
bool reads_as_der_certificate(const uint8_t *data, size_t len);
// True when the first PEM certificate block ("CERTIFICATE" or "X509
// CERTIFICATE") among the bytes parses: what it accepts with the PEM code.
bool reads_as_pem_certificate(const uint8_t *data, size_t len);
// True when the bytes are exactly one DER CRL.
bool reads_as_der_crl(const uint8_t *data, size_t len);
// The type of every PEM block among the bytes ("CERTIFICATE", "X509 CRL",
// "PRIVATE KEY", ...), in order; none for bytes without PEM.
std::vector<std::string> pem_block_types(const uint8_t *data, size_t len);
// The subject (RFC 2253) of the certificate in |len| bytes, DER or PEM as
// |pem| says; "" when they hold none.
std::string certificate_subject(const uint8_t *data, size_t len, bool pem);

// True when |verify_status|, an X509_V_ERR_* code, says a CRL could not be
// had or used (missing, badly signed, out of date, out of scope...): why a
// revocation check with the CRL checks on ends unknown.
bool is_crl_error(int verify_status);

}  // namespace ostrel::sim
