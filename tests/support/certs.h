// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Certificates made at test time with OpenSSL: self-signed, with known
// subjects, as PEM and DER bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

using Bytes = std::vector<uint8_t>;

// Name entries in order, e.g. {{"C", "DE"}, {"O", "Example"}, {"CN", "Root"}}.
using NameEntries = std::vector<std::pair<std::string, std::string>>;

struct TestCert {
    Bytes pem;
    Bytes der;
};

// A self-signed certificate whose subject (and issuer) is |subject|, valid
// from now for a year, or from |not_before| to |not_after| seconds from now.
TestCert make_cert(const NameEntries &subject);
TestCert make_cert(const NameEntries &subject, long not_before, long not_after);
// OpenSSL's DER encoding of the name built from |entries|, made apart from
// any certificate.
Bytes name_der(const NameEntries &entries);
// |cert| as a PEM "CERTIFICATE" block encrypted with AES-128-CBC under
// |pass_phrase| (with its Proc-Type and DEK-Info headers), the kind of block
// whose reading asks for a pass phrase.
Bytes encrypted_pem(const TestCert &cert, const std::string &pass_phrase);

}  // namespace ostrel::test
