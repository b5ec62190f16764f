// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A large certificate store for the benchmarks: one CA and many distinct
// leaves, each in a file of its own.
#pragma once

#include <filesystem>
#include <string>

namespace bench {

// Fills |dir| (made when missing) with "ca.pem", "ldap-groups.txt" naming
// "corp-directory", and |n| leaves "leaf-NNNNNNN.pem" that the CA issued,
// each with a subject and serial of its own.  The PEM text of the first
// leaf (a certificate that verifies against the store).
std::string make_big_store(const std::filesystem::path &dir, long n);

}  // namespace bench
