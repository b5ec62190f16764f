// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Ownership of OpenSSL objects: ossl_ptr<T> is a unique_ptr that frees its
// object with the matching OpenSSL function, so every path releases what it
// made by construction.  Header-only: the library uses it too, without the
// C++ runtime.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostrel {

// Defined only for the types below; any other type does not compile.
template <typename T>
struct ossl_deleter;

template <typename T>
using ossl_ptr = std::unique_ptr<T, ossl_deleter<T>>;

// ASN1_STRING also covers ASN1_INTEGER and ASN1_TIME, which are the same type.
template <> struct ossl_deleter<ASN1_STRING> { void operator()(ASN1_STRING *p) const { ASN1_STRING_free(p); } };
template <> struct ossl_deleter<BIGNUM> { void operator()(BIGNUM *p) const { BN_free(p); } };
template <> struct ossl_deleter<BIO> { void operator()(BIO *p) const { BIO_free(p); } };
template <> struct ossl_deleter<EVP_PKEY> { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
template <> struct ossl_deleter<X509> { void operator()(X509 *p) const { X509_free(p); } };
template <> struct ossl_deleter<X509_CRL> { void operator()(X509_CRL *p) const { X509_CRL_free(p); } };
template <> struct ossl_deleter<X509_EXTENSION> {
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
};
template <> struct ossl_deleter<X509_NAME> { void operator()(X509_NAME *p) const { X509_NAME_free(p); } };
template <> struct ossl_deleter<X509_REVOKED> { void operator()(X509_REVOKED *p) const { X509_REVOKED_free(p); } };
template <> struct ossl_deleter<X509_STORE> { void operator()(X509_STORE *p) const { X509_STORE_free(p); } };
template <> struct ossl_deleter<X509_STORE_CTX> {
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
};
// Stacks that own their elements: each one is released with the stack.
template <> struct ossl_deleter<STACK_OF(X509)> {
    void operator()(STACK_OF(X509) *p) const { sk_X509_pop_free(p, X509_free); }
};
template <> struct ossl_deleter<STACK_OF(X509_CRL)> {
    void operator()(STACK_OF(X509_CRL) *p) const { sk_X509_CRL_pop_free(p, X509_CRL_free); }
};
// Texts and buffers that OpenSSL allocates (names and bodies of PEM blocks,
// hexadecimal numbers), released with OPENSSL_free.
template <> struct ossl_deleter<char> { void operator()(char *p) const { OPENSSL_free(p); } };
template <> struct ossl_deleter<unsigned char> { void operator()(unsigned char *p) const { OPENSSL_free(p); } };

}  // namespace ostrel
