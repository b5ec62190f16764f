// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What an input holds when it is not what the subcommand reads: checked
// before anything is sent or decoded, so that the message can say so.
#include <algorithm>
#include <string_view>

#include <ostrel/wire/certinfo.h>
#include <ostrel/wire/cursor.h>
#include <ostrel_sim_certs.hpp>

#include "app.h"

namespace ostrel::tool {

namespace {

// Tells what kind of data a run of bytes holds, so that an error can name what was found.
// looks_like tries one check after another and returns the first match, while certificate_format
// settles on PEM or DER, tests the bytes against that choice and borrows looks_like for the
// wording of a problem. The bytes are viewed in place, so they must stay alive during each call.
std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

bool is_pem_certificate_type(const std::string &type) { return type == "CERTIFICATE" || type == "X509 CERTIFICATE"; }

// What PEM blocks hold; nullopt for bytes without a whole block.
std::optional<std::string> pem_kind(std::span<const uint8_t> bytes) {
    const std::vector<std::string> types = sim::pem_block_types(bytes.data(), bytes.size());
    if (types.empty()) return std::nullopt;
    if (sim::reads_as_pem_certificate(bytes.data(), bytes.size())) return "it is a PEM certificate";
    // A certificate that parses has been ruled out by now, so a block of another type is the
    // better explanation; only when all blocks are certificates is the first one reported as not
    // parsing.
    const auto other = std::find_if_not(types.begin(), types.end(), is_pem_certificate_type);
    if (other != types.end()) return "it looks like PEM \"" + *other + "\"";
    return "its PEM \"" + types.front() + "\" block does not parse";
}

// The length of the UTF-8 sequence that starts with |lead|; 0 for a byte
// that starts none.
size_t utf8_length(uint8_t lead) {
    // The gaps between the ranges are bytes that cannot lead: 0x80 to 0xBF continue a sequence,
    // 0xC0 and 0xC1 would only give overlong forms, and anything above 0xF4 lies beyond Unicode.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Printable UTF-8 text: no control bytes other than tab, line feed and
// carriage return.
bool is_text(std::span<const uint8_t> bytes) {
    for (size_t at = 0; at < bytes.size();) {
        const uint8_t b = bytes[at];
        const size_t n = utf8_length(b);
        // A sequence cut off by the end of the input is not text; this test also keeps the loop
        // over the continuation bytes within the span.
        if (n == 0 || at + n > bytes.size()) return false;
        if (n == 1 && (b < 0x20 ? b != '\t' && b != '\n' && b != '\r' : b == 0x7F)) return false;
        for (size_t k = 1; k < n; ++k)
            if ((bytes[at + k] & 0xC0) != 0x80) return false;
        at += n;
    }
    return true;
}

bool is_json(std::span<const uint8_t> bytes) {
    const std::string_view text = text_of(bytes);
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Only an object or an array counts. A bare 42 is valid JSON too, but is better described as
    // text.
    if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) return false;
    return !json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false).is_discarded();
}

// One DER SEQUENCE whose length covers exactly the bytes.
bool is_der_sequence(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0x30) return false;
    size_t len = bytes[1], head = 2;
    // Above 0x80 the low bits count the length bytes that follow. For 30 82 01 0A, n is 2, len
    // becomes 0x010A = 266 and head 4, so the input must be exactly 270 bytes long. At most four
    // length bytes are taken.
    if (len > 0x80) {
        const size_t n = len - 0x80;
        if (n > 4 || bytes.size() < 2 + n) return false;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | bytes[2 + i];
        head += n;
    } else if (len == 0x80) {
        return false;  // indefinite length: not DER
    }
    return head + len == bytes.size();
}

}  // namespace

// The order matters, since a later check also accepts what an earlier one names: JSON is text as
// well, and a certificate or CRL is itself a DER sequence. The general answers therefore come
// last.
std::string looks_like(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return "it is empty";
    if (std::optional<std::string> pem = pem_kind(bytes)) return *pem;
    if (text_of(bytes).find("-----BEGIN") != std::string_view::npos) return "it holds no whole PEM block";
    if (sim::reads_as_der_certificate(bytes.data(), bytes.size())) return "it is a DER certificate";
    if (sim::reads_as_der_crl(bytes.data(), bytes.size())) return "it looks like a DER CRL";
    if (looks_like_payload(bytes)) return "it looks like a certificate information payload";
    if (is_json(bytes)) return "it looks like JSON";
    if (is_text(bytes)) return "it looks like text";
    if (is_der_sequence(bytes)) return "it looks like DER of another kind";
    return "it looks like binary data";
}

bool looks_like_payload(std::span<const uint8_t> bytes) {
    wire::ReadCursor r(bytes.data(), bytes.size());
    wire::CertInfoReplyHead h{};
    // A head that decodes proves little by itself, so its type, length and entry count must be
    // plausible too. The entries after it are not read.
    return wire::decode(r, &h) && h.reply_type == CERT_REQ_GET_ALL_CERT_INFO &&
           h.reply_data_len >= wire::kCertInfoHeadSize && h.no_entries <= CERT_INFO_MAX_ENTRIES;
}

std::string certificate_format(std::span<const uint8_t> bytes, const std::string &format,
                               std::optional<std::string> *problem) {
    // Without a given format the PEM marker anywhere in the bytes decides. With one, two spellings
    // mean PEM and any other value is treated as DER.
    const bool pem = format.empty() ? text_of(bytes).find("-----BEGIN") != std::string_view::npos
                                    : format == ostrel::format_pem || format == "pem";
    const bool reads = pem ? sim::reads_as_pem_certificate(bytes.data(), bytes.size())
                           : sim::reads_as_der_certificate(bytes.data(), bytes.size());
    // Clearing first keeps a problem from an earlier call from surviving. A format is returned
    // even when the bytes do not read, so the caller must look at problem.
    problem->reset();
    if (!reads) {
        const char *expected = format.empty() ? "DER or PEM" : pem ? "PEM" : "DER";
        *problem = std::string("not a ") + expected + " certificate (" + looks_like(bytes) + ")";
    }
    if (!format.empty()) return format;
    return pem ? ostrel::format_pem : ostrel::format_der;
}

}  // namespace ostrel::tool
