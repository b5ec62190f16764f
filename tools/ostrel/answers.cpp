// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Result texts, and the certificate service's answers read in the terms of
// the peer that sent them.
#include "answers.h"

#include <openssl/x509_vfy.h>

#include <cstdio>

#include <ostrel_sim.hpp>

namespace ostrel::tool {

namespace {

// "CERT_ERR_BAD_INDEX (0x40DB0026)", or "status (0x00001234)" for a
// service status.
std::string result_label(uint32_t code) {
    const std::string_view name = ostrel::result_name(code);
    return (name.empty() ? std::string("status") : std::string(name)) + " (" + hex32(code) + ")";
}

// The simulator's own text for a status it refused a request with.
const char *simulator_refusal(Peer peer, uint32_t status) {
    // Null means "not a refusal", and refusal_text, tell_result and read_verify all branch on it.
    // Another peer's status gets null whatever its number, so it is not explained in the
    // simulator's words.
    return peer == Peer::simulator ? sim::status_text(status) : nullptr;
}

// A refusal as the simulator explains it: its detail starts with the
// refusal's own text, then says why.
std::string refusal_with_reason(uint32_t status, const std::string &detail) {
    // The status must be one the simulator refuses with, or there is no text to dereference;
    // read_verify checks that first.
    std::string text = *refusal_text(Peer::simulator, status);
    const std::string known = std::string(sim::status_text(status)) + ": ";
    // Looks for the known text at position 0 only, and cuts it so that it is not said twice:
    // "certificate cannot be read: REASON" adds just ": REASON". A detail that starts otherwise is
    // left out here but stays in the reading's own detail.
    if (detail.rfind(known, 0) == 0) text += ": " + detail.substr(known.size());
    return text;
}

// Null for a number outside the three, which simulator_revocation turns into a failure instead of
// a verdict.
const char *simulator_revocation_word(uint32_t status) {
    switch (status) {
    case sim::kRevokeGood: return "good";
    case sim::kRevokeRevoked: return "revoked";
    case sim::kRevokeUnknown: return "unknown";
    default: return nullptr;
    }
}

std::string simulator_method(uint32_t info) {
    switch (info) {
    case sim::kMethodCrl: return "CRL";
    case sim::kMethodNone: return "none";
    default: return std::to_string(info);
    }
}

// Refusals are sorted out first, then statuses without a word. Both set |failure| and kExitFailed
// and leave verdict, word and method unset, so a caller has to look at |failure| before the
// verdict.
RevocationReading simulator_revocation(const ostrel::revocation_result &answer) {
    const uint32_t status = answer.revoke_status();
    RevocationReading out;
    if (std::optional<std::string> refusal = refusal_text(Peer::simulator, status)) {
        out.failure = std::move(refusal);
        out.exit = kExitFailed;
        return out;
    }
    const char *word = simulator_revocation_word(status);
    if (word == nullptr) {
        out.failure = "the service answered with revocation status " + std::to_string(status);
        out.exit = kExitFailed;
        return out;
    }
    out.word = word;
    // |word| keeps the bare "unknown", while the verdict for people adds the reason.
    out.verdict = status == sim::kRevokeUnknown ? "unknown (no CRL covers it)" : word;
    out.method = simulator_method(answer.revoke_info());
    // A status that reaches this line is one of three, so whatever is neither good nor revoked is
    // unknown.
    out.exit = status == sim::kRevokeGood ? kExitOk : status == sim::kRevokeRevoked ? kExitNo : kExitUnknown;
    return out;
}

}  // namespace

std::string hex32(uint32_t v) {
    // The text takes 10 characters and a NUL: 10 becomes "0x0000000A".
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string result_text(uint32_t code) { return result_label(code) + ": " + ostrel::result_message(code); }

std::string result_text(const std::error_code &ec) {
    const uint32_t code = ostrel::result_of(ec);
    // CERT_RESULT_NONE stands both for success and for a code of another category; comparing with
    // errc::none tells them apart. Without the second test, a foreign error would be printed as
    // the library's success.
    if (code == CERT_RESULT_NONE && ec != ostrel::errc::none) return ec.message();  // not the library's
    return result_label(code) + ": " + ec.message();
}

std::optional<std::string> refusal_text(Peer peer, uint32_t status) {
    if (const char *refusal = simulator_refusal(peer, status))
        return "the certificate service refused the request, status " + hex32(status) + ": " + refusal;
    return std::nullopt;
}

// Tries three cases in order: a code of another category has only its message and no number; a
// service status that the simulator refuses with gets the simulator's text; everything else gets
// the library's name and message.
ResultTelling tell_result(Peer peer, const std::error_code &ec) {
    const uint32_t code = ostrel::result_of(ec);
    if (code == CERT_RESULT_NONE && ec != ostrel::errc::none) return {std::nullopt, "", ec.message(), ec.message()};
    // Only results of the service kind are looked up as refusals, so the library's own errors keep
    // their names even when the simulator is the peer.
    if (ostrel::kind_of(ec) == ostrel::result_kind::service)
        if (std::optional<std::string> refusal = refusal_text(peer, code))
            return {code, "", simulator_refusal(peer, code), *refusal};
    return {code, std::string(ostrel::result_name(code)), ec.message(), result_text(ec)};
}

std::string records_error_text(Peer peer, const std::error_code &ec) { return tell_result(peer, ec).line; }

// Fills |valid| and |detail| in any case, but a refusal returns before meaning and verdict are
// set. Callers must therefore look at |refusal| first, as an empty verdict says nothing about the
// certificate.
VerifyReading read_verify(Peer peer, const ostrel::verify_result &answer) {
    const uint32_t status = answer.verify_status();
    VerifyReading out;
    out.valid = status == 0;
    out.detail = std::string(answer.verify_detail_text());
    if (simulator_refusal(peer, status) != nullptr) {
        out.refusal = refusal_with_reason(status, out.detail);
        return out;
    }
    if (peer == Peer::simulator) {
        // The simulator's statuses are OpenSSL's verification results.
        out.meaning = X509_verify_cert_error_string(static_cast<long>(status));
        // The simulator's status is shown in decimal, as OpenSSL numbers its results: 10 gives
        // "NOT valid: certificate has expired (status 10)". Another peer's status is shown in
        // hexadecimal and without a meaning.
        out.verdict = out.valid ? "valid" : "NOT valid: " + out.meaning + " (status " + std::to_string(status) + ")";
    } else {
        out.verdict = out.valid ? "valid" : "NOT valid (status " + hex32(status) + ")";
    }
    return out;
}

RevocationReading read_revocation(Peer peer, const ostrel::revocation_result &answer) {
    if (peer == Peer::simulator) return simulator_revocation(answer);
    // For another service the two numbers are shown as they came, and word, method and failure
    // stay unset. Any status but 0 exits with kExitNo, since nothing here can tell "revoked" from
    // "unknown".
    RevocationReading out;
    out.verdict = "revoke_status " + hex32(answer.revoke_status()) + ", revoke_info " + hex32(answer.revoke_info());
    out.exit = answer.revoke_status() == 0 ? kExitOk : kExitNo;
    return out;
}

const char *notify_type_meaning(Peer peer, int type) {
    return peer == Peer::simulator ? sim::notify_type_text(type) : nullptr;
}

}  // namespace ostrel::tool
