// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "edge_stores.h"

#include <openssl/x509_vfy.h>

#include "support/pki.h"

#include <string>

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
    // The root certifies both the CA and the CRL issuer, so the signer of the CRL is not the
    // issuer of the leaves it lists.
    const Party root = issue({.cn = "Indirect Root", .ca = true});
    const Party ca = issue({.cn = "Indirect CA", .issuer = &root, .ca = true});
    // This party is no CA. Its cRLSign usage is what lets OpenSSL accept its signature on a CRL;
    // with a key usage that lacked it, the CRL would be refused.
    const Party signer = issue({.cn = "Indirect CRL Issuer",
                                .issuer = &root,
                                .extensions = {{"keyUsage", "critical,cRLSign,digitalSignature"},
                                               {"basicConstraints", "critical,CA:FALSE"}}});
    // The good and the revoked leaf are made alike, both naming the CRL issuer, so only the entry
    // in the CRL can tell their verdicts apart.
    const Party good = issue({.cn = "good.indirect.example", .issuer = &ca, .crl_issuer = signer.name()});
    const Party revoked = issue({.cn = "revoked.indirect.example", .issuer = &ca, .crl_issuer = signer.name()});
    // Without a named CRL issuer the indirect CRL does not cover this leaf, hence the scope error
    // pinned below rather than a clean pass.
    const Party direct = issue({.cn = "direct.indirect.example", .issuer = &ca});
    EdgeStore s{.name = "indirect-crl"};
    // The CA has no CRL of its own here. If one were added, the revoked leaf would no longer give
    // the missing-CRL verdict pinned for flags 1.
    s.files = {{"ca.pem", pem(ca.cert.get())},
               {"crl-issuer.pem", pem(signer.cert.get())},
               {"indirect.crl.pem",
                pem(make_crl({.signer = &signer, .revoked_elsewhere = {&revoked}, .indirect = true}).get())},
               {"root.crl.pem", empty_crl(root)},
               {"root.pem", pem(root.cert.get())}};
    s.leaves = {{"good", pem(good.cert.get())}, {"revoked", pem(revoked.cert.get())}, {"direct", pem(direct.cert.get())}};
    // The values are sums of flags: 129 is 128 + 1, 130 is 128 + 2, and 385 is 256 + 128 + 1, the
    // same set as the test's kRevocationBits.
    s.flag_sets = {0, 1, 2, 129, 130, 385};
    // Each pinned leaf and flag set must also appear in leaves and flag_sets, because the test
    // looks the pair up with map::at, which throws for a missing one. The revoked leaf is pinned
    // twice: with 129 the indirect CRL is used, with 1 alone it is not.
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
    // This CA carries an extended key usage itself, which OpenSSL applies to the certificates
    // below it as well.
    const Party client_ca = issue({.cn = "Purpose Client CA",
                                   .issuer = &root,
                                   .ca = true,
                                   .extensions = {{"extendedKeyUsage", "clientAuth"}}});
    // A null |eku| leaves the extension out altogether. That differs from an empty list: a
    // certificate without the extension is not restricted, so "none" passes even when both
    // purposes are asked for.
    auto leaf = [](const char *cn, const Party &ca, const char *eku) {
        CertSpec wanted{.cn = cn, .issuer = &ca};
        if (eku != nullptr) wanted.extensions = {{"extendedKeyUsage", eku}};
        return issue(wanted);
    };
    const Party server = leaf("server.purpose.example", any, "serverAuth");
    const Party client = leaf("client.purpose.example", any, "clientAuth");
    const Party both = leaf("both.purpose.example", any, "serverAuth,clientAuth");
    const Party none = leaf("none.purpose.example", any, nullptr);
    const Party code = leaf("code.purpose.example", any, "codeSigning");
    // The leaf itself allows serverAuth, so its failure with 1024 can only come from the CA above
    // it.
    const Party under_client = leaf("server.client-ca.example", client_ca, "serverAuth");
    EdgeStore s{.name = "purposes"};
    s.files = {{"ca.pem", pem(any.cert.get())}, {"client-ca.pem", pem(client_ca.cert.get())},
               {"root.pem", pem(root.cert.get())}};
    // The list holds pointers because the elements of a braced list are copied; this way no Party
    // is.
    for (const auto &[name, p] : {std::pair<const char *, const Party *>{"server", &server}, {"client", &client},
                                  {"both", &both}, {"none", &none}, {"code", &code}, {"under-client-ca", &under_client}})
        s.leaves.push_back({name, pem(p->cert.get())});
    // 3072 is 1024 + 2048 and asks for both purposes at once: "client" has one of them and fails,
    // "both" has the two and passes.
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

// A CRL as public CAs publish them, of |entries| entries (100,000 are
// some 3 MB): its file is past 1 MiB, where only CRLs may be.
EdgeStore large_crl(size_t entries) {
    const Party root = issue({.cn = "Large CRL Root", .ca = true});
    const Party ca = issue({.cn = "Large CRL CA", .issuer = &root, .ca = true});
    const Party good = issue({.cn = "good.large-crl.example", .issuer = &ca});
    const Party revoked = issue({.cn = "revoked.large-crl.example", .issuer = &ca});
    EdgeStore s{.name = "large-crl"};
    // The filler entries are there for size; the one revocation that matters is the leaf's.
    s.files = {{"ca.crl.pem", pem(make_crl({.signer = &ca, .revoked = {&revoked}, .filler = entries}).get())},
               {"ca.pem", pem(ca.cert.get())},
               {"root.crl.pem", empty_crl(root)},
               {"root.pem", pem(root.cert.get())}};
    s.leaves = {{"good", pem(good.cert.get())}, {"revoked", pem(revoked.cert.get())}};
    s.flag_sets = {0, 1, 2};
    // If the large file were not read, flags 1 would give X509_V_ERR_UNABLE_TO_GET_CRL for both
    // leaves, so these verdicts also show that it was loaded.
    s.pinned = {{"good", 1, X509_V_OK}, {"revoked", 1, X509_V_ERR_CERT_REVOKED}, {"revoked", 2, X509_V_ERR_CERT_REVOKED}};
    return s;
}

// |pem| with a line that is not base64 in the middle of its body.
std::string spoiled(const std::string &pem) {
    // The inner find gives the end of the BEGIN line, the outer one the end of the first body
    // line, and the bad line goes after that. For "B\nx\ny\nE\n" they give 1 and 3, so the result
    // is B, x, the bad line, y, E. |pem| must hold at least two newlines.
    const size_t line = pem.find('\n', pem.find('\n') + 1);
    return pem.substr(0, line + 1) + "this line is no base64!\n" + pem.substr(line + 1);
}

// Bundles as real ones come: a block in the middle that cannot be decoded
// (the blocks after it are read all the same), and a certificate whose
// block holds bytes after its DER (read as OpenSSL's PEM reader reads it).
EdgeStore odd_blocks() {
    const Party root = issue({.cn = "Odd Blocks Root", .ca = true});
    const Party ca = issue({.cn = "Odd Blocks CA", .issuer = &root, .ca = true});
    const Party other = issue({.cn = "Odd Blocks Other CA", .issuer = &root, .ca = true});
    const Party trailing_root = issue({.cn = "Trailing Root", .ca = true});
    const Party leaf = issue({.cn = "leaf.odd-blocks.example", .issuer = &ca});
    const Party trailing_leaf = issue({.cn = "leaf.trailing.example", .issuer = &trailing_root});
    pki::Bytes with_tail = pki::der(trailing_root.cert.get());
    // The DER's own outer length ends the certificate before these four bytes, so a reader that
    // goes by that length still finds it whole.
    with_tail.insert(with_tail.end(), {0x00, 0x00, 0xde, 0xad});
    EdgeStore s{.name = "odd-blocks"};
    // The leaf needs both the first and the last block. A reader that stopped at the spoiled one
    // would miss the root, and the leaf would not verify. No leaf depends on the spoiled CA.
    s.files = {{"bundle.pem", pem(ca.cert.get()) + spoiled(pem(other.cert.get())) + pem(root.cert.get())},
               {"trailing.pem", pki::pem_block("CERTIFICATE", with_tail)}};
    s.leaves = {{"leaf", pem(leaf.cert.get())}, {"trailing", pem(trailing_leaf.cert.get())}};
    s.flag_sets = {0};
    s.pinned = {{"leaf", 0, X509_V_OK}, {"trailing", 0, X509_V_OK}};
    return s;
}

// CAs of one name: a root renewed with its key (the old one expired and
// first in file order), and an intermediate cross-signed by a second root
// whose cross certificate has expired.  OpenSSL takes the one valid now.
EdgeStore renewed_and_cross() {
    const Party old_root = issue({.cn = "Renewed Root", .ca = true, .from_days = -3650, .to_days = -1});
    // With the same name and key, either root certificate verifies what the other signed; only the
    // validity dates differ.
    const Party new_root = issue({.cn = "Renewed Root", .ca = true, .same_key_as = &old_root});
    const Party ca = issue({.cn = "Renewed CA", .issuer = &new_root, .ca = true});
    const Party leaf = issue({.cn = "leaf.renewed.example", .issuer = &ca});
    const Party other_root = issue({.cn = "Cross Root", .ca = true});
    // Signed by the old root, yet it verifies under the new one, which shares its key.
    const Party cross = issue({.cn = "Cross CA", .issuer = &old_root, .ca = true});
    // Same name and key as |cross|, so both match as issuer of the issuing CA, but this one ended
    // 30 days ago.
    const Party expired_cross = issue(
        {.cn = "Cross CA", .issuer = &other_root, .ca = true, .from_days = -900, .to_days = -30, .same_key_as = &cross});
    const Party issuing = issue({.cn = "Cross Issuing CA", .issuer = &cross, .ca = true});
    const Party cross_leaf = issue({.cn = "leaf.cross.example", .issuer = &issuing});
    EdgeStore s{.name = "renewed-and-cross"};
    // The file names matter: in name order each expired certificate comes before its valid twin,
    // so a lookup that settled for the first match would fail both leaves.
    s.files = {{"a-old-root.pem", pem(old_root.cert.get())},   {"b-new-root.pem", pem(new_root.cert.get())},
               {"ca.pem", pem(ca.cert.get())},                 {"cross-a-expired.pem", pem(expired_cross.cert.get())},
               {"cross-b.pem", pem(cross.cert.get())},         {"cross-issuing.pem", pem(issuing.cert.get())},
               {"other-root.pem", pem(other_root.cert.get())}};
    s.leaves = {{"leaf", pem(leaf.cert.get())}, {"cross-leaf", pem(cross_leaf.cert.get())}};
    s.flag_sets = {0, 4};
    s.pinned = {{"leaf", 0, X509_V_OK}, {"cross-leaf", 0, X509_V_OK}};
    return s;
}

// Path length, name constraints and key usage (a CA that may not sign
// certificates is no CA to OpenSSL) on the CAs of a path.
EdgeStore constraints() {
    const Party root = issue({.cn = "Constraints Root", .ca = true});
    // A path length of 0 allows leaves but no further CA below, which the next certificate breaks.
    const Party short_ca = issue({.cn = "Path Length CA",
                                  .issuer = &root,
                                  .ca = true,
                                  .extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:0"}}});
    const Party under_short = issue({.cn = "Under Path Length CA", .issuer = &short_ca, .ca = true});
    const Party named_ca = issue({.cn = "Named CA",
                                  .issuer = &root,
                                  .ca = true,
                                  .extensions = {{"nameConstraints", "critical,permitted;DNS:.allowed.example"}}});
    // Still marked as a CA, but its key usage lacks keyCertSign, and that alone makes it invalid
    // as an issuer.
    const Party no_sign_ca = issue({.cn = "No Cert Sign CA",
                                    .issuer = &root,
                                    .ca = true,
                                    .extensions = {{"keyUsage", "critical,cRLSign"}}});
    EdgeStore s{.name = "constraints"};
    s.files = {{"named-ca.pem", pem(named_ca.cert.get())}, {"no-sign-ca.pem", pem(no_sign_ca.cert.get())},
               {"root.pem", pem(root.cert.get())}, {"short-ca.pem", pem(short_ca.cert.get())},
               {"under-short-ca.pem", pem(under_short.cert.get())}};
    // Each temporary Party lives until the end of the full expression, long enough for pem() to
    // turn it into text.
    s.leaves = {{"too-deep", pem(issue({.cn = "leaf.too-deep.example", .issuer = &under_short}).cert.get())},
                {"allowed", pem(issue({.cn = "www.allowed.example", .issuer = &named_ca}).cert.get())},
                {"outside", pem(issue({.cn = "www.outside.example", .issuer = &named_ca}).cert.get())},
                {"no-sign", pem(issue({.cn = "leaf.no-sign.example", .issuer = &no_sign_ca}).cert.get())}};
    s.flag_sets = {0, 512};
    // The "allowed" leaf is the control for "outside": same CA, and only the name decides.
    s.pinned = {{"too-deep", 0, X509_V_ERR_PATH_LENGTH_EXCEEDED},
                {"allowed", 0, X509_V_OK},
                {"outside", 0, X509_V_ERR_PERMITTED_VIOLATION},
                {"no-sign", 0, X509_V_ERR_INVALID_CA}};
    return s;
}

// Keys of other kinds (Ed25519, Ed448, P-521) along a path of 30 CAs.
EdgeStore keys_and_depth() {
    std::vector<Party> chain;
    chain.push_back(issue({.cn = "Deep Root", .ca = true, .key_type = "ED25519"}));
    const char *const kinds[] = {"ED448", "P-521", "ED25519", "P-256"};
    // The kinds rotate by index: CA 1 gets P-521, CA 2 ED25519, CA 3 P-256, CA 4 ED448, and CA 29
    // P-521 again. issue() has finished with chain.back() before push_back can move the elements.
    for (size_t i = 1; i < 30; ++i)
        chain.push_back(
            issue({.cn = "Deep CA " + std::to_string(i), .issuer = &chain.back(), .ca = true, .key_type = kinds[i % 4]}));
    EdgeStore s{.name = "keys-and-depth"};
    // Zero padding keeps name order equal to chain order: ca-02.pem sorts before ca-10.pem.
    for (size_t i = 0; i < chain.size(); ++i)
        s.files.push_back({std::string("ca-") + (i < 10 ? "0" : "") + std::to_string(i) + ".pem",
                           pem(chain[i].cert.get())});
    // The deep leaf hangs from CA 29, so its path is 31 certificates with the root; the shallow
    // one hangs from the root, a path of two.
    s.leaves = {{"deep", pem(issue({.cn = "leaf.deep.example", .issuer = &chain.back(), .key_type = "ED448"}).cert.get())},
                {"shallow", pem(issue({.cn = "leaf.shallow.example", .issuer = &chain[0]}).cert.get())}};
    s.flag_sets = {0, 512};
    s.pinned = {{"deep", 0, X509_V_OK}, {"shallow", 0, X509_V_OK}};
    return s;
}

}  // namespace

// The builders hand over only text and numbers; the Party objects end with each builder, so
// nothing more can be signed under these CAs later.
std::vector<EdgeStore> edge_stores(size_t large_crl_entries) {
    std::vector<EdgeStore> out;
    out.push_back(indirect_crl());
    out.push_back(purposes());
    // The count must stay high enough to keep the CRL file past 1 MiB; the test passes 100,000, or
    // 40,000 under valgrind.
    out.push_back(large_crl(large_crl_entries));
    out.push_back(odd_blocks());
    out.push_back(renewed_and_cross());
    out.push_back(constraints());
    out.push_back(keys_and_depth());
    return out;
}

}  // namespace ostrel::test
