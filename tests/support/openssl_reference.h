// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What OpenSSL answers on a store's files, to hold the simulator to: the
// simulator's flag bits as `openssl verify` options (written down here
// apart from the simulator's own table), OpenSSL's verdict computed in
// process the way `openssl verify` computes it, and `openssl verify` itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

// A store as `openssl verify` takes it: -CAfile the trust anchors (the
// self-signed CAs and those with trust settings), -untrusted the other
// CAs, -CRLfile every CRL, each in the order of the store's file names.
// An empty path: none of that kind.
struct VerifyFiles {
    std::filesystem::path anchors, untrusted, crls;
};

// The PEM blocks of |text|, each whole from its BEGIN line to its END
// line, in order.
std::vector<std::string> pem_blocks_of(const std::string &text);
// The DER body of one PEM block (empty when it cannot be decoded).
std::vector<uint8_t> pem_der(const std::string &block);

// Writes the three files of |store| (its PEM files, in name order) into
// |out_dir| and names them.
VerifyFiles verify_files_of(const std::filesystem::path &store, const std::filesystem::path &out_dir);

// The OpenSSL verification flags (X509_V_FLAG_*) of the simulator's flag
// bits.
unsigned long openssl_flags(uint32_t bits);
// The `openssl verify` options of the simulator's flag bits, each with a
// space before it; with both purpose bits, |purpose| picks which (0 the
// server's, 1 the client's).
std::string cli_options(uint32_t bits, int purpose = 0);
// How many runs of `openssl verify` the bits take: one per purpose asked.
int purpose_runs(uint32_t bits);

// OpenSSL's status for the certificate in |leaf_pem| over |files| with
// |bits|, computed in process as `openssl verify` does: the first error, or
// 0; with both purposes, the first purpose that fails answers.  With |at|,
// at that verification time (seconds since 1970), as -attime sets it.
int reference_status(const VerifyFiles &files, const std::string &leaf_pem, uint32_t bits,
                     std::optional<int64_t> at = std::nullopt);
// What the certificate's own CRL check decides in that verification, going
// on past every other error: 0 (good: no revocation or CRL error came),
// 23 (revoked), another CRL error (ostrel::sim::is_crl_error), or -1 when
// the verification broke off.
int reference_crl_check(const VerifyFiles &files, const std::string &leaf_pem, uint32_t bits,
                        std::optional<int64_t> at = std::nullopt);

// The chain that OpenSSL builds for the certificate in |leaf_pem| over
// |files| with no flags, as `openssl verify -show_chain` prints it, without
// the certificate itself: the DER of each CA, issuer first, into |*chain|
// (left empty when the verification fails).  Returns its status.
int reference_chain(const VerifyFiles &files, const std::string &leaf_pem, std::vector<std::vector<uint8_t>> *chain);

// `openssl verify` run by |openssl| on |leaf| over |files|: the first
// error it prints, 0 for "OK", -1 when it printed neither.  With both
// purposes, one run per purpose, the first that fails answers.
int cli_status(const std::string &openssl, const VerifyFiles &files, const std::filesystem::path &leaf, uint32_t bits,
               std::optional<int64_t> at = std::nullopt);

}  // namespace ostrel::test
