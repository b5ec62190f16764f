// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator's answers over the library, on the demo store: real
// verification, revocation checks, records and LDAP groups.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <regex>

#include <ostrel.hpp>
#include <ostrel_sim_certs.hpp>
#include <ostrel_sim_names.hpp>

#include "sim_fixture.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

using ServiceTest = SimTest;

// A PEM CRL in the name of the CA |issuer_pem| that revokes |cert_pem|,
// signed with a key of its own.
Bytes forged_crl(const Bytes &issuer_pem, const Bytes &cert_pem) {
    // BIO_new_mem_buf only borrows the bytes, while the parsed X509 owns its own data, so the BIO
    // can go at once. The caller frees each certificate it gets back.
    auto read = [](const Bytes &pem) {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    };
    X509 *issuer = read(issuer_pem), *cert = read(cert_pem);
    // A fresh key, unrelated to the issuer's certificate: the CRL will carry the right issuer
    // name, but its signature cannot be verified with that CA's public key. The tests rely on
    // exactly this mismatch.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, X509_CRL_VERSION_2);
    // The name is copied into the CRL, so the issuer certificate is still this function's to free.
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
    // The set1 calls copy the time, as does the revocation date below; one ASN1_TIME serves all
    // three fields and is freed once.
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, now);
    X509_REVOKED *entry = X509_REVOKED_new();
    // A CRL names a certificate by its serial number, within the issuer the CRL is from. Issuer
    // name and serial together make this entry point at the given certificate.
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert));
    X509_REVOKED_set_revocationDate(entry, now);
    // add0 hands the entry over to the CRL, which frees it with itself. An X509_REVOKED_free here
    // would free it twice.
    X509_CRL_add0_revoked(crl, entry);
    // Signing comes last because the signature covers the issuer, the times and the revoked
    // entries; a field changed afterwards would no longer match it.
    X509_CRL_sign(crl, key, EVP_sha256());
    BIO *out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(out, crl);
    char *p = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied into the result before
    // the BIO is freed.
    const long n = BIO_get_mem_data(out, &p);
    Bytes pem(p, p + n);
    BIO_free(out);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(cert);
    X509_free(issuer);
    return pem;
}

// The wrapper is a temporary that is gone at the end of the statement; building the std::string
// within it keeps the text usable afterwards.
std::string detail_text(const kiv_verify_result &r) { return std::string(verify_result{r}.verify_detail_text()); }

// One row of the verification table. The status is expected twice, as the call's return value and
// in the result, and the detail is compared as a whole string, not as a prefix.
struct VerifyCase {
    const char *file;
    const char *format;
    uint32_t flags;
    uint32_t status;
    const char *detail;
};

TEST_F(ServiceTest, VerifiesAgainstTheStoreWithOpenSSL) {
    // The rows work in pairs: the same certificate with another encoding, spelling of the format
    // or flag. Expired gives 10 by default and 0 with the time check off; revoked gives 0 by
    // default and 23 with the CRL check on. The numbers are OpenSSL's verification error codes,
    // and the text before the subject is OpenSSL's wording for them.
    const VerifyCase cases[] = {
        {"valid.pem", "PEM", 0, 0, "ok; subject: CN=valid.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"valid.der", "der", 0, 0, "ok; subject: CN=valid.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"valid.pem", "pem", sim::kVerifyCrlCheckAll, 0, "ok; subject: CN=valid.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"expired.pem", "PEM", 0, 10, "certificate has expired; subject: CN=expired.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"expired.pem", "PEM", sim::kVerifyNoTime, 0, "ok; subject: CN=expired.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"unknown-ca.pem", "PEM", 0, 20,
         "unable to get local issuer certificate; subject: CN=unknown-ca.demo.example,O=Ostrel Demo PKI,C=DE"},
        // Without the CRL flag a revoked certificate still verifies.
        {"revoked.pem", "PEM", 0, 0, "ok; subject: CN=revoked.demo.example,O=Ostrel Demo PKI,C=DE"},
        {"revoked.pem", "PEM", sim::kVerifyCrlCheck, 23,
         "certificate revoked; subject: CN=revoked.demo.example,O=Ostrel Demo PKI,C=DE"},
    };
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
        const Bytes cert = demo_cert(c.file);
        kiv_verify_result result;
        // Filled with a nonzero pattern so that the zero check below proves that the call wrote
        // the whole detail field; memory that happened to be zero would hide a short write.
        std::memset(&result, 0xA5, sizeof result);
        EXPECT_EQ(kiv_verify_cert(ep, cert.data(), c.format, static_cast<uint32_t>(cert.size()), c.flags, &result),
                  c.status);
        EXPECT_EQ(result.verify_status, c.status);
        EXPECT_EQ(detail_text(result), c.detail);
        // The rest of the detail is zero-filled.
        const size_t len = std::strlen(c.detail);
        // Starting at the text's length takes in the terminating NUL as well. ASSERT stops at the
        // first wrong byte, where EXPECT would report each one.
        for (size_t i = len; i < sizeof result.verify_detail; ++i) ASSERT_EQ(result.verify_detail[i], 0) << i;
    }
    // Counted after all rows, so the failing verifications too must have released their messages.
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

TEST_F(ServiceTest, RemoteVerifyCarriesTheNamesAndOrsTheFlags) {
    const Bytes cert = demo_cert("revoked.pem");
    kiv_remote_names names;
    // Zeroing first terminates the short name and leaves the fields that the test does not set
    // empty.
    std::memset(&names, 0, sizeof names);
    std::strcpy(names.remote_name_1, "alpha");
    // With the field full there is no terminator to stop at, so the reader must stop at the
    // field's size. The expected text has exactly 64 of these letters; running on into what
    // follows would change it.
    std::memset(names.remote_name_2, 'b', sizeof names.remote_name_2);  // 64 characters, no NUL
    kiv_verify_result result;
    // The CRL check comes with the remote flags alone.
    EXPECT_EQ(kiv_verify_cert_remote(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0,
                                     sim::kVerifyCrlCheck, &names, &result),
              23u);
    // The remote names are appended to the ordinary detail text, after the subject. The same
    // certificate verifies with status 0 when no CRL flag is given, so "revoked" here shows that
    // the remote flags were honoured.
    EXPECT_EQ(detail_text(result), "certificate revoked; subject: CN=revoked.demo.example,O=Ostrel Demo PKI,C=DE"
                                   "; remote: alpha / " + std::string(64, 'b'));
}

// Revocation is judged apart from validity: the expired certificate is still good, since its
// issuer's CRL does not list it. Where no CRL of the issuer is at hand the answer is unknown with
// no method, not good.
TEST_F(ServiceTest, ChecksRevocationInTheIssuersCrl) {
    struct Case {
        const char *file;
        uint32_t status, method;
    } const cases[] = {
        {"valid.pem", sim::kRevokeGood, sim::kMethodCrl},
        {"expired.pem", sim::kRevokeGood, sim::kMethodCrl},
        {"revoked.pem", sim::kRevokeRevoked, sim::kMethodCrl},
        {"unknown-ca.pem", sim::kRevokeUnknown, sim::kMethodNone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes cert = demo_cert(c.file);
        // The rows expect different answers, so a field that the call left at its starting value
        // could not pass them all.
        kiv_revocation_result result{0xAAAA, 0xBBBB};
        EXPECT_EQ(kiv_revocation_check_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), &result),
                  c.status);
        EXPECT_EQ(result.revoke_status, c.status);
        EXPECT_EQ(result.revoke_info, c.method);
    }
}

// With the genuine CRL this certificate is revoked. The forged one must lead to unknown: a CRL
// whose signature does not verify neither condemns a certificate nor clears it.
TEST_F(ServiceTest, CrlSignedByAnotherKeyDoesNotCount) {
    // The issuing CA's CRL replaced by one in its name, revoking the same
    // certificate, but signed with another key.
    write_store_file("issuing-ca.crl.pem", forged_crl(file_bytes(store_file("issuing-ca.pem")), demo_cert("revoked.pem")));
    const Bytes cert = demo_cert("revoked.pem");
    kiv_revocation_result result;
    EXPECT_EQ(kiv_revocation_check_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), &result),
              sim::kRevokeUnknown);
    EXPECT_EQ(result.revoke_info, sim::kMethodNone);
}

TEST_F(ServiceTest, ListsOneRecordPerStoreCertificate) {
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    ASSERT_EQ(n, 3u);
    // The library hands the array to the caller, to be released with free. From here on the
    // pointer does so on every way out, an ASSERT that returns early included.
    std::unique_ptr<kiv_cert_info[], decltype(&std::free)> owned(records, &std::free);

    const std::string root = "CN=Ostrel Demo Root CA,O=Ostrel Demo PKI,C=DE";
    const std::string intermediate = "CN=Ostrel Demo Intermediate CA,O=Ostrel Demo PKI,C=DE";
    const std::string issuing = "CN=Ostrel Demo Issuing CA,O=Ostrel Demo PKI,C=DE";
    // What one record should hold. The CA files run from the direct issuer up to the root, the
    // root included; a self-signed root lists itself. For issuing-ca.pem that makes two:
    // intermediate-ca.pem, then root-ca.pem.
    struct Expect {
        const char *file;
        std::string subject, issuer, serial;
        std::vector<std::string> ca_files;
        std::string issuer_file;
    } const expected[] = {
        // File-name order.
        {"intermediate-ca.pem", intermediate, root, "02", {"root-ca.pem"}, "root-ca.pem"},
        {"issuing-ca.pem", issuing, intermediate, "03", {"intermediate-ca.pem", "root-ca.pem"}, "intermediate-ca.pem"},
        {"root-ca.pem", root, root, "01", {"root-ca.pem"}, "root-ca.pem"},
    };
    // Start and end of validity in UTC, joined by a slash. Only the shape is checked, not the
    // times themselves.
    const std::regex validity(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    for (uint32_t i = 0; i < n; ++i) {
        const kiv_cert_info &r = records[i];
        const Expect &e = expected[i];
        SCOPED_TRACE(e.file);
        EXPECT_EQ(r.info_word_1, 0u) << "verifies against the store";
        EXPECT_EQ(r.info_word_2, 1u) << "a CA";
        EXPECT_STREQ(r.long_text, e.subject.c_str());
        EXPECT_STREQ(r.mid_text_1, e.issuer.c_str());
        EXPECT_STREQ(r.short_text_1, e.serial.c_str());
        EXPECT_TRUE(std::regex_match(r.short_text_2, validity)) << r.short_text_2;
        EXPECT_STREQ(r.mid_text_2, e.file);
        EXPECT_EQ(r.revoke_check_methods.count, 1u);
        EXPECT_EQ(r.revoke_check_methods.methods[0], sim::kMethodCrl);
        // An ASSERT, because the loop below indexes the record's files by the expected count.
        ASSERT_EQ(r.ca_count, e.ca_files.size());
        for (size_t k = 0; k < e.ca_files.size(); ++k) EXPECT_STREQ(r.ca_files[k], e.ca_files[k].c_str());
        // The name is compared byte for byte with the subject in the issuer's own certificate, so
        // the record must carry the DER encoding unchanged and not one rebuilt from text.
        const Bytes issuer_name = subject_der(file_bytes(store_file(e.issuer_file)));
        ASSERT_EQ(uint32_t{r.first_ca_name_len}, issuer_name.size());
        EXPECT_EQ(Bytes(r.first_ca_name, r.first_ca_name + r.first_ca_name_len), issuer_name);
        // The issuer's DER name renders as the issuer's text.
        EXPECT_EQ(sim::der_name_text(r.first_ca_name, r.first_ca_name_len), e.issuer);
    }
}

// Two answers must be kept apart: bytes that are no name give no value, while a name without any
// parts gives a value that is the empty string. A caller has to test for the value, not for empty
// text.
TEST(NameText, IsNoneForBytesThatHoldNoDerName) {
    const uint8_t not_a_name[] = {0x04, 0x02, 0x41, 0x42};
    const uint8_t cut_name[] = {0x30, 0x0F, 0x31, 0x0D};
    EXPECT_FALSE(sim::der_name_text(not_a_name, sizeof not_a_name).has_value());
    EXPECT_FALSE(sim::der_name_text(cut_name, sizeof cut_name).has_value());
    EXPECT_FALSE(sim::der_name_text(nullptr, 0).has_value());
    const uint8_t empty_name[] = {0x30, 0x00};
    EXPECT_EQ(sim::der_name_text(empty_name, sizeof empty_name), "");
}

TEST_F(ServiceTest, RecordOfACertificateWhoseIssuerIsMissing) {
    // One file comes and one goes, so the count stays at 3. The indices used below, 0 for the
    // issuing CA and 2 for the leaf, follow from file-name order.
    fs::copy_file(demo_cert_path("unknown-ca.pem"), store_file("stray-leaf.pem"));
    fs::remove(store_file("intermediate-ca.pem"));
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::unique_ptr<kiv_cert_info[], decltype(&std::free)> owned(records, &std::free);
    ASSERT_EQ(n, 3u);  // issuing-ca.pem, root-ca.pem, stray-leaf.pem
    const kiv_cert_info &issuing = records[0];
    EXPECT_EQ(issuing.info_word_1, 20u) << "its chain is broken";
    // The missing issuer still takes a position, with an empty file name. The list ends there
    // although root-ca.pem is in the store: without the intermediate certificate nothing links the
    // issuing CA to the root.
    EXPECT_EQ(issuing.ca_count, 1u);
    EXPECT_STREQ(issuing.ca_files[0], "") << "the issuer is not in the store";
    // The name comes from the certificate's own issuer field, which needs no issuer file.
    EXPECT_GT(uint32_t{issuing.first_ca_name_len}, 0u) << "its name is still known";
    const kiv_cert_info &leaf = records[2];
    EXPECT_STREQ(leaf.mid_text_2, "stray-leaf.pem");
    EXPECT_EQ(leaf.info_word_2, 0u) << "not a CA";
    EXPECT_EQ(leaf.revoke_check_methods.count, 0u) << "no CRL of its issuer";
}

// A group matches by its whole name: "corp" is not found through "corp-directory", and the empty
// name matches nothing.
TEST_F(ServiceTest, AnswersLdapGroupQueriesFromTheGroupList) {
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "corp-directory"), 1u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "backup-directory"), 1u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "corp"), 0u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, ""), 0u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "# LDAP server groups in use, one a line"), 0u) << "a comment";

    // Covers the awkward lines at once: blanks around a name are dropped along with the carriage
    // return, the space inside it stays, comment and blank lines are no groups, and the last line
    // counts without a newline.
    const std::string list = "  spaced name \t\r\n#hidden\n\nlast-without-newline";
    write_store_file(sim::kLdapGroupsFile, Bytes(list.begin(), list.end()));
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "spaced name"), 1u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "last-without-newline"), 1u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "#hidden"), 0u);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "corp-directory"), 0u) << "the list was read again";
}

// The status goes 20, 0, 20 as the root is added and removed, with no restart or wait between the
// requests. The last step shows that a CA once read is not trusted beyond its file.
TEST_F(ServiceTest, SeesStoreChangesAtTheNextRequest) {
    const Bytes cert = demo_cert("unknown-ca.pem");
    kiv_verify_result result;
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result), 20u);
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("unknown-root-ca.pem"));
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result), 0u);
    fs::remove(store_file("unknown-root-ca.pem"));
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result), 20u);
}

// A missing store is an ordinary state, answered as one without certificates, CRLs or groups. The
// next test holds the contrast: a store that exists but cannot be read is an error.
TEST_F(ServiceTest, AStoreThatIsGoneIsServedEmpty) {
    fs::remove_all(store());
    const Bytes cert = demo_cert("valid.pem");
    kiv_verify_result result;
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result), 20u)
        << "no CA certificates: its issuer is unknown";
    EXPECT_EQ(detail_text(result),
              "unable to get local issuer certificate; subject: CN=valid.demo.example,O=Ostrel Demo PKI,C=DE");
    kiv_revocation_result revocation;
    EXPECT_EQ(kiv_revocation_check_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), &revocation),
              sim::kRevokeUnknown);
    kiv_cert_info *records = nullptr;
    // A start value other than 0 shows that the call itself writes the count.
    uint32_t n = 7;
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    EXPECT_EQ(n, 0u);
    std::free(records);
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "corp-directory"), 0u);

    fs::copy(sim::demo_store_dir(), store(), fs::copy_options::recursive);
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result), 0u)
        << "served again once it is back";
}

TEST_F(ServiceTest, AStoreThatCannotBeReadIsAnErrorStatus) {
    // A link to itself: something is at the path, but no directory can be
    // read through it (whoever runs the test).
    fs::remove_all(store());
    fs::create_directory_symlink(store(), store());
    const Bytes cert = demo_cert("valid.pem");
    kiv_verify_result result;
    // Not 20, which would pass off a broken store as one that merely lacks the issuer.
    EXPECT_EQ(kiv_verify_cert(ep, cert.data(), "PEM", static_cast<uint32_t>(cert.size()), 0, &result),
              sim::kStatusStoreError);
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), sim::kStatusStoreError);
    EXPECT_EQ(records, nullptr);
    // This call has no separate status, so the failure takes the place of the answer.
    EXPECT_EQ(::is_ldap_server_group_in_use(ep, "corp-directory"), CERT_RESULT_NONE);
}

// Five additions, and the count stays at the store's own 3. All but the first hold or contain a
// good certificate, so it is the leading dot, the 197-character name or the subdirectory that
// keeps them out.
TEST_F(ServiceTest, StoreFilesThatHoldNothingUsefulAreSkipped) {
    const std::string junk = "not a certificate\n";
    write_store_file("notes.pem", Bytes(junk.begin(), junk.end()));
    write_store_file(".hidden.pem", demo_cert("unknown-root-ca.pem"));
    write_store_file(std::string(193, 'x') + ".pem", demo_cert("unknown-root-ca.pem"));
    fs::create_directory(store_file("remote"));
    fs::copy_file(demo_cert_path("unknown-root-ca.pem"), store_file("remote/unknown-root-ca.pem"));
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::free(records);
    EXPECT_EQ(n, 3u);
}

TEST_F(ServiceTest, SendsAtMostSixteenRecords) {
    const Bytes ca = demo_cert("unknown-root-ca.pem");
    // Starting at 100 keeps the numbers at three digits, so that name order is also number order.
    // The store then holds 23 certificates; "copy-" sorts before the demo CAs, and the 16 sent
    // begin with copy-100.pem. Identical certificates in separate files each count.
    for (int i = 0; i < 20; ++i) write_store_file("copy-" + std::to_string(100 + i) + ".pem", ca);
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::unique_ptr<kiv_cert_info[], decltype(&std::free)> owned(records, &std::free);
    ASSERT_EQ(n, 16u);
    EXPECT_STREQ(records[0].mid_text_2, "copy-100.pem");
}

// What a program may check before it sends a certificate: the same bytes
// that a request may carry.
TEST(SimulatorCertificateChecks, ReadBytesAsARequestsCertificateIsRead) {
    const Bytes pem = demo_cert("valid.pem"), der = demo_cert("valid.der");
    const Bytes crl = file_bytes(fs::path(sim::demo_store_dir()) / "issuing-ca.crl.pem");
    // A single byte behind the certificate is enough for refusal: the DER check wants the input
    // used up to its end.
    Bytes der_and_more = der;
    der_and_more.push_back(0);
    EXPECT_TRUE(sim::reads_as_der_certificate(der.data(), der.size()));
    EXPECT_FALSE(sim::reads_as_der_certificate(der_and_more.data(), der_and_more.size()));  // exactly one
    EXPECT_FALSE(sim::reads_as_der_certificate(pem.data(), pem.size()));
    EXPECT_TRUE(sim::reads_as_pem_certificate(pem.data(), pem.size()));
    EXPECT_FALSE(sim::reads_as_pem_certificate(der.data(), der.size()));
    EXPECT_FALSE(sim::reads_as_pem_certificate(crl.data(), crl.size()));
    EXPECT_FALSE(sim::reads_as_der_crl(der.data(), der.size()));
    BIO *bio = BIO_new_mem_buf(crl.data(), static_cast<int>(crl.size()));
    X509_CRL *parsed = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    unsigned char *crl_der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, which is why it is released with
    // OPENSSL_free. A failure gives a length that is not positive; the ASSERT stops before it is
    // cast to size_t.
    const int crl_len = i2d_X509_CRL(parsed, &crl_der);
    ASSERT_GT(crl_len, 0);
    EXPECT_TRUE(sim::reads_as_der_crl(crl_der, static_cast<size_t>(crl_len)));
    OPENSSL_free(crl_der);
    X509_CRL_free(parsed);
    BIO_free(bio);
    EXPECT_EQ(sim::pem_block_types(crl.data(), crl.size()), std::vector<std::string>{"X509 CRL"});
    // Bytes without any PEM block give an empty list.
    EXPECT_EQ(sim::pem_block_types(der.data(), der.size()), std::vector<std::string>{});
    // The labels come back in the order of the blocks, here certificate, then CRL.
    Bytes both = pem;
    both.insert(both.end(), crl.begin(), crl.end());
    EXPECT_EQ(sim::pem_block_types(both.data(), both.size()), (std::vector<std::string>{"CERTIFICATE", "X509 CRL"}));
    EXPECT_FALSE(sim::reads_as_der_certificate(nullptr, 0));
}

}  // namespace
}  // namespace ostrel::test
