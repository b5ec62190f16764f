// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "edge_stores.h"

#include <openssl/x509_vfy.h>

#include "support/pki.h"

namespace ostrel::test {
namespace {

using pki::CertSpec;
using pki::CrlSpec;
using pki::issue;
using pki::make_crl;
using pki::Party;
using pki::pem;

// A CA's CRL that revokes nothing.
std::string empty_crl(const Party &ca) { return pem(make_crl({.signer = &ca}).get()); }

// An indirect CRL: a CRL issuer of its own, certified by the root, lists a
// leaf of another CA, whose distribution points name that CRL issuer.
EdgeStore indirect_crl() {
    const Party root = issue({.cn = "Indirect Root", .ca = true});
    const Party ca = issue({.cn = "Indirect CA", .issuer = &root, .ca = true});
    const Party signer = issue({.cn = "Indirect CRL Issuer",
                                .issuer = &root,
                                .extensions = {{"keyUsage", "critical,cRLSign,digitalSignature"},
                                               {"basicConstraints", "critical,CA:FALSE"}}});
    const Party good = issue({.cn = "good.indirect.example", .issuer = &ca, .crl_issuer = signer.name()});
    const Party revoked = issue({.cn = "revoked.indirect.example", .issuer = &ca, .crl_issuer = signer.name()});
    const Party direct = issue({.cn = "direct.indirect.example", .issuer = &ca});
    EdgeStore s{.name = "indirect-crl"};
    s.files = {{"ca.pem", pem(ca.cert.get())},
               {"crl-issuer.pem", pem(signer.cert.get())},
               {"indirect.crl.pem",
                pem(make_crl({.signer = &signer, .revoked_elsewhere = {&revoked}, .indirect = true}).get())},
               {"root.crl.pem", empty_crl(root)},
               {"root.pem", pem(root.cert.get())}};
    s.leaves = {{"good", pem(good.cert.get())}, {"revoked", pem(revoked.cert.get())}, {"direct", pem(direct.cert.get())}};
    s.flag_sets = {0, 1, 2, 129, 130, 385};
    s.pinned = {{"good", 129, X509_V_OK},
                {"revoked", 129, X509_V_ERR_CERT_REVOKED},
                {"revoked", 1, X509_V_ERR_UNABLE_TO_GET_CRL},
                {"direct", 129, X509_V_ERR_DIFFERENT_CRL_SCOPE}};
    return s;
}

// Extended key usages on leaves and on a CA, asked for as TLS purposes.
EdgeStore purposes() {
    const Party root = issue({.cn = "Purpose Root", .ca = true});
    const Party any = issue({.cn = "Purpose CA", .issuer = &root, .ca = true});
    const Party client_ca = issue({.cn = "Purpose Client CA",
                                   .issuer = &root,
                                   .ca = true,
                                   .extensions = {{"extendedKeyUsage", "clientAuth"}}});
    auto leaf = [](const char *cn, const Party &ca, const char *eku) {
        CertSpec spec{.cn = cn, .issuer = &ca};
        if (eku != nullptr) spec.extensions = {{"extendedKeyUsage", eku}};
        return issue(spec);
    };
    const Party server = leaf("server.purpose.example", any, "serverAuth");
    const Party client = leaf("client.purpose.example", any, "clientAuth");
    const Party both = leaf("both.purpose.example", any, "serverAuth,clientAuth");
    const Party none = leaf("none.purpose.example", any, nullptr);
    const Party code = leaf("code.purpose.example", any, "codeSigning");
    const Party under_client = leaf("server.client-ca.example", client_ca, "serverAuth");
    EdgeStore s{.name = "purposes"};
    s.files = {{"ca.pem", pem(any.cert.get())}, {"client-ca.pem", pem(client_ca.cert.get())},
               {"root.pem", pem(root.cert.get())}};
    for (const auto &[name, p] : {std::pair<const char *, const Party *>{"server", &server}, {"client", &client},
                                  {"both", &both}, {"none", &none}, {"code", &code}, {"under-client-ca", &under_client}})
        s.leaves.push_back({name, pem(p->cert.get())});
    s.flag_sets = {0, 1024, 2048, 3072};
    s.pinned = {{"server", 1024, X509_V_OK},
                {"server", 2048, X509_V_ERR_INVALID_PURPOSE},
                {"client", 3072, X509_V_ERR_INVALID_PURPOSE},
                {"both", 3072, X509_V_OK},
                {"none", 3072, X509_V_OK},
                {"code", 0, X509_V_OK},
                {"code", 1024, X509_V_ERR_INVALID_PURPOSE},
                {"under-client-ca", 0, X509_V_OK},
                {"under-client-ca", 1024, X509_V_ERR_INVALID_PURPOSE}};
    return s;
}

}  // namespace

std::vector<EdgeStore> edge_stores() {
    std::vector<EdgeStore> out;
    out.push_back(indirect_crl());
    out.push_back(purposes());
    return out;
}

}  // namespace ostrel::test
