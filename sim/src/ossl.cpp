#include "ossl.h"

#include <ostrel_sim.hpp>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>

namespace ostrel::sim::detail {

namespace {

Ossl<BIO> memory_bio(const uint8_t *data, size_t len) {
    if (len > INT_MAX) return nullptr;
    return Ossl<BIO>(BIO_new_mem_buf(data, static_cast<int>(len)));
}

std::string bio_text(BIO *bio) {
    char *p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    return n > 0 && p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::string time_text(const ASN1_TIME *t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) ? buf : "?";
}

template <typename T, int (*Encode)(const T *, unsigned char **)>
Bytes encode(const T *object) {
    const int n = Encode(object, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    unsigned char *p = out.data();
    if (Encode(object, &p) != n) return {};
    return out;
}

}  // namespace

std::vector<PemBlock> pem_blocks(const uint8_t *data, size_t len) {
    std::vector<PemBlock> out;
    Ossl<BIO> bio = memory_bio(data, len);
    if (!bio) return out;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *body = nullptr;
        long body_len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &body, &body_len) != 1) break;
        out.push_back({name, Bytes(body, body + body_len)});
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(body);
    }
    ERR_clear_error();  // the end of the input reads as "no start line"
    return out;
}

Ossl<X509> parse_der_cert(const uint8_t *data, size_t len) {
    if (len == 0 || len > LONG_MAX) return nullptr;
    const unsigned char *p = data;
    Ossl<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (cert && p != data + len) cert.reset();
    return cert;
}

Ossl<X509> parse_pem_cert(const uint8_t *data, size_t len) {
    for (const PemBlock &b : pem_blocks(data, len))
        if (b.type == "CERTIFICATE" || b.type == "X509 CERTIFICATE")
            return parse_der_cert(b.data.data(), b.data.size());
    return nullptr;
}

Ossl<X509_CRL> parse_der_crl(const uint8_t *data, size_t len) {
    if (len == 0 || len > LONG_MAX) return nullptr;
    const unsigned char *p = data;
    Ossl<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(len)));
    if (crl && p != data + len) crl.reset();
    return crl;
}

Bytes der_of(X509 *cert) { return encode<X509, i2d_X509>(cert); }
Bytes der_of(X509_CRL *crl) { return encode<X509_CRL, i2d_X509_CRL>(crl); }
Bytes der_of(const X509_NAME *name) { return encode<X509_NAME, i2d_X509_NAME>(name); }

std::string name_text(const X509_NAME *name) {
    Ossl<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
    return bio_text(bio.get());
}

std::string serial_text(X509 *cert) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (bn == nullptr) return "?";
    char *hex = BN_bn2hex(bn);
    BN_free(bn);
    if (hex == nullptr) return "?";
    std::string out(hex);
    OPENSSL_free(hex);
    return out;
}

std::string validity_text(X509 *cert) {
    return time_text(X509_get0_notBefore(cert)) + "/" + time_text(X509_get0_notAfter(cert));
}

std::string take_openssl_error() {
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

}  // namespace ostrel::sim::detail

namespace ostrel::sim {

std::optional<std::string> name_text_of_der(const uint8_t *der, size_t len) {
    if (len > LONG_MAX) return std::nullopt;
    const unsigned char *p = der;
    const detail::Ossl<X509_NAME> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    if (!name) {
        ERR_clear_error();
        return std::nullopt;
    }
    return detail::name_text(name.get());
}

}  // namespace ostrel::sim
