// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "ossl.h"

#include <ostrel_sim.hpp>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>
#include <string_view>

#include <ostrel_sim_certs.hpp>
#include <ostrel_sim_names.hpp>

namespace ostrel::sim {

namespace {

// The BIO reads |data| in place, without a copy, so the bytes must outlive it. Its length is an
// int, hence the limit; callers must handle null.
ossl_ptr<BIO> memory_bio(const uint8_t *data, size_t len) {
    if (len > INT_MAX) return nullptr;
    return ossl_ptr<BIO>(BIO_new_mem_buf(data, static_cast<int>(len)));
}

std::string bio_text(BIO *bio) {
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    // The memory belongs to the BIO, so the text is copied out before the caller frees it.
    return n > 0 && p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string time_text(const ASN1_TIME *t) {
    std::tm tm{};
    // ASN1_TIME_to_tm takes a null time to mean the current time, so null is caught first;
    // otherwise a missing time would read as now.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) ? buf : "?";
}

}  // namespace

std::optional<std::string> name_text(const X509_NAME *name) {
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // RFC 2253 with the characters outside ASCII kept as UTF-8, as
    // `openssl x509 -nameopt RFC2253,-esc_msb` prints them.
    constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB);
    // Only a negative result is a failure: a name without attributes prints nothing and gives an
    // empty text, not nullopt.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kFlags) < 0) return std::nullopt;
    return bio_text(bio.get());
}

std::optional<std::string> der_name_text(const uint8_t *der, size_t len) {
    if (len > LONG_MAX) return std::nullopt;
    const unsigned char *p = der;
    ossl_ptr<X509_NAME> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    if (!name) {
        // A name that does not parse is an ordinary answer here, so its errors must not stay
        // queued for a later call to find.
        ERR_clear_error();
        return std::nullopt;
    }
    return name_text(name.get());
}

namespace detail {

std::vector<PemBlock> pem_blocks(const uint8_t *data, size_t len) {
    std::vector<PemBlock> out;
    ossl_ptr<BIO> bio = memory_bio(data, len);
    if (!bio) return out;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *body = nullptr;
        long body_len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &body, &body_len) != 1) break;
        // PEM_read_bio allocates all three buffers anew for each block. They get their owners
        // before the copy below, so they are freed even if that throws.
        const ossl_ptr<char> owned_name(name), owned_header(header);
        const ossl_ptr<unsigned char> owned_body(body);
        out.push_back({name, Bytes(body, body + body_len)});
    }
    ERR_clear_error();  // the end of the input reads as "no start line"
    return out;
}

namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";

// The line of |text| that starts at |at|, without its line end, and where
// the next one starts.
std::string_view line_at(std::string_view text, size_t at, size_t *next) {
    // The last line may lack a line end; |next| is then the size of the text, which ends the
    // callers' loops. Trailing blanks and the "\r" of a CRLF are trimmed below, so such lines
    // still compare equal to the plain markers.
    const size_t end = text.find('\n', at);
    *next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

// The type that a BEGIN line names, or "" for another line.
std::string_view begin_type(std::string_view line) {
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size())
        return {};
    // "-----BEGIN CERTIFICATE-----" has 27 characters; less 11 in front and 5 behind, 11 remain:
    // "CERTIFICATE". A BEGIN line with no type gives "" too and is passed over like any other
    // line.
    return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

// The block that |text| holds whole, decoded by OpenSSL's reader.
bool decode_block(std::string_view text, PemBlock *out) {
    ossl_ptr<BIO> bio = memory_bio(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    char *name = nullptr, *header = nullptr;
    unsigned char *body = nullptr;
    long body_len = 0;
    // A block too large for a memory BIO fails here without a read. |out| is written only after
    // success, so a failed decode leaves it as it was.
    const bool ok = bio && PEM_read_bio(bio.get(), &name, &header, &body, &body_len) == 1;
    const ossl_ptr<char> owned_name(name), owned_header(header);
    const ossl_ptr<unsigned char> owned_body(body);
    ERR_clear_error();
    if (!ok) return false;
    out->type = name;
    out->data.assign(body, body + body_len);
    return true;
}

}  // namespace

std::vector<FoundBlock> pem_blocks_each(const uint8_t *data, size_t len) {
    std::vector<FoundBlock> out;
    const std::string_view text(reinterpret_cast<const char *>(data), len);
    for (size_t at = 0; at < text.size();) {
        size_t next = 0;
        const std::string_view type = begin_type(line_at(text, at, &next));
        if (type.empty()) {
            at = next;
            continue;
        }
        // Only an END line of the same type closes the block; any other line up to it, even a
        // BEGIN line, counts as part of the body.
        const std::string end_line = std::string(kEnd) + std::string(type) + std::string(kDashes);
        FoundBlock found;
        found.block.type = std::string(type);
        size_t after = next;
        bool ended = false;
        while (after < text.size() && !ended) {
            size_t following = 0;
            ended = line_at(text, after, &following) == end_line;
            after = following;
        }
        // [at, after) runs from the BEGIN line through the END line, so the reader sees this block
        // alone and a bad body cannot stop the search. Without an END line, |after| is the end of
        // the text and nothing is decoded.
        found.decoded = ended && decode_block(text.substr(at, after - at), &found.block);
        // The type comes from the BEGIN line whether or not the body decoded, so a caller can tell
        // what kind of block failed.
        found.block.type = std::string(type);
        if (!found.decoded) found.block.data.clear();
        out.push_back(std::move(found));
        // Goes on after the whole block, so its body is not searched for BEGIN lines again.
        at = after;
    }
    return out;
}

ossl_ptr<X509> parse_der_cert(const uint8_t *data, size_t len) {
    if (len == 0 || len > LONG_MAX) return nullptr;
    const unsigned char *p = data;
    ossl_ptr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    // d2i_X509 moves |p| past what it read and accepts bytes after it; comparing |p| with the end
    // is what turns those away.
    if (cert && p != data + len) cert.reset();
    return cert;
}

ossl_ptr<X509> parse_der_trusted_cert(const uint8_t *data, size_t len) {
    if (len == 0 || len > LONG_MAX) return nullptr;
    const unsigned char *p = data;
    // d2i_X509_AUX reads a certificate and then, if bytes remain, its trust settings; a plain
    // certificate passes as well.
    ossl_ptr<X509> cert(d2i_X509_AUX(nullptr, &p, static_cast<long>(len)));
    if (cert && p != data + len) cert.reset();
    return cert;
}

ossl_ptr<X509> parse_pem_cert(const uint8_t *data, size_t len) {
    // The first block of either type decides: if its DER does not parse, the result is null and
    // later blocks are not tried. A "TRUSTED CERTIFICATE" block is passed over.
    for (const PemBlock &b : pem_blocks(data, len))
        if (b.type == "CERTIFICATE" || b.type == "X509 CERTIFICATE")
            return parse_der_cert(b.data.data(), b.data.size());
    return nullptr;
}

ossl_ptr<X509_CRL> parse_der_crl(const uint8_t *data, size_t len) {
    if (len == 0 || len > LONG_MAX) return nullptr;
    const unsigned char *p = data;
    ossl_ptr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(len)));
    if (crl && p != data + len) crl.reset();
    return crl;
}

Bytes der_of(const X509_NAME *name) {
    // The first call only measures. The second writes and moves its pointer forward, so it gets
    // |p| and not the vector's own pointer.
    const int n = i2d_X509_NAME(name, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char *p = out.data();
    if (i2d_X509_NAME(name, &p) != n) return {};
    return out;
}

std::string name_or_mark(const X509_NAME *name) { return name_text(name).value_or("?"); }

std::string pem_of(X509 *cert) {
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    return bio_text(bio.get());
}

std::string pem_of_der(const uint8_t *der, size_t len) {
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // The bytes are wrapped as given, without a parse, so this does not show that they are a
    // certificate.
    if (!bio || len > LONG_MAX || PEM_write_bio(bio.get(), "CERTIFICATE", "", der, static_cast<long>(len)) <= 0)
        return {};
    return bio_text(bio.get());
}

std::string serial_text(X509 *cert) {
    // As `openssl x509 -serial` prints it: upper-case hexadecimal, whole
    // bytes, "-" before a negative one.
    ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
    // A serial of 10 reads "0A", and one of -1 reads "-01".
    if (!bio || i2a_ASN1_INTEGER(bio.get(), X509_get0_serialNumber(cert)) <= 0) return "?";
    return bio_text(bio.get());
}

std::string validity_text(X509 *cert) {
    // Each half fails on its own: an unreadable notAfter still leaves the notBefore text, followed
    // by "/?".
    return time_text(X509_get0_notBefore(cert)) + "/" + time_text(X509_get0_notAfter(cert));
}

std::string take_openssl_error() {
    // Peeking gives the oldest error, usually nearest the cause. It stays queued until the clear
    // below, which drops it with all later ones.
    const unsigned long e = ERR_peek_error();
    std::string out;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out = buf;
    }
    ERR_clear_error();
    return out;
}

}  // namespace detail

// The checks leave OpenSSL's error queue as they found it: clear.
bool reads_as_der_certificate(const uint8_t *data, size_t len) {
    const bool ok = detail::parse_der_cert(data, len) != nullptr;
    ERR_clear_error();
    return ok;
}

bool reads_as_pem_certificate(const uint8_t *data, size_t len) {
    const bool ok = detail::parse_pem_cert(data, len) != nullptr;
    ERR_clear_error();
    return ok;
}

bool reads_as_der_crl(const uint8_t *data, size_t len) {
    const bool ok = detail::parse_der_crl(data, len) != nullptr;
    ERR_clear_error();
    return ok;
}

std::vector<std::string> pem_block_types(const uint8_t *data, size_t len) {
    std::vector<std::string> types;
    // The blocks are a temporary list of this loop, so their types can be moved out. The list ends
    // before the first block that cannot be decoded.
    for (detail::PemBlock &b : detail::pem_blocks(data, len)) types.push_back(std::move(b.type));
    return types;
}

std::string certificate_subject(const uint8_t *data, size_t len, bool pem) {
    const ossl_ptr<X509> cert = pem ? detail::parse_pem_cert(data, len) : detail::parse_der_cert(data, len);
    // Empty when no certificate was read, but also for a subject without attributes; "?" means
    // that the name could not be printed.
    std::string out = cert ? detail::name_or_mark(X509_get_subject_name(cert.get())) : std::string();
    ERR_clear_error();
    return out;
}

// True for statuses about the CRL itself: missing, unreadable, badly signed, out of date or out of
// scope. X509_V_ERR_CERT_REVOKED gives false, since there a CRL was used and gave its answer.
bool is_crl_error(int verify_status) {
    switch (verify_status) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return true;
    default: return false;
    }
}

}  // namespace ostrel::sim
