// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/openssl_reference.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <ostrel/ossl_ptr.h>
#include <ostrel_sim_certs.hpp>

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// Gets OpenSSL's answer on a certificate in two ways, by X509_verify_cert in process and by
// running openssl verify, both fed from the same PEM files. A caller first has verify_files_of
// sort a store into anchors, untrusted CAs and CRLs, then passes the paths to the status
// functions. The in-process ones go through run, which loads the files afresh each time, so no
// verification leaves state for the next. The two tables turn the caller's bits into flags,
// command options and purposes, and purposes_of decides how many runs the bits take.
struct Option {
    uint32_t bit;
    const char *cli;
    // Bit 2 sets X509_V_FLAG_CRL_CHECK as well, since OpenSSL looks at no CRL without it, whatever
    // X509_V_FLAG_CRL_CHECK_ALL says.
    unsigned long flags;
};
const Option kOptions[] = {
    {1, " -crl_check", X509_V_FLAG_CRL_CHECK},
    {2, " -crl_check_all", X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL},
    {4, " -no_check_time", X509_V_FLAG_NO_CHECK_TIME},
    {8, " -policy_check", X509_V_FLAG_POLICY_CHECK},
    {16, " -explicit_policy", X509_V_FLAG_EXPLICIT_POLICY},
    {32, " -inhibit_any", X509_V_FLAG_INHIBIT_ANY},
    {64, " -inhibit_map", X509_V_FLAG_INHIBIT_MAP},
    {128, " -extended_crl", X509_V_FLAG_EXTENDED_CRL_SUPPORT},
    {256, " -use_deltas", X509_V_FLAG_USE_DELTAS},
    {512, " -x509_strict", X509_V_FLAG_X509_STRICT},
};
struct Purpose {
    uint32_t bit;
    const char *cli;
    int id;
};
const Purpose kPurposes[] = {{1024, " -purpose sslserver", X509_PURPOSE_SSL_SERVER},
                             {2048, " -purpose sslclient", X509_PURPOSE_SSL_CLIENT}};

// The purposes that |bits| ask for, in the order they are checked; {null}
// for none.
std::vector<const Purpose *> purposes_of(uint32_t bits) {
    // The pointers go into the static table and stay valid. The list is never empty: bits 3072
    // give server, then client, while bits 1 give a single null, so that a loop over it still runs
    // once, without a purpose.
    std::vector<const Purpose *> out;
    for (const Purpose &p : kPurposes)
        if (bits & p.bit) out.push_back(&p);
    if (out.empty()) out.push_back(nullptr);
    return out;
}

std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every PEM block of one kind in |text|, each read by |read|.
template <typename T, typename Read>
std::vector<ossl_ptr<T>> read_all(const std::string &text, Read read) {
    // The reader skips blocks of other kinds but stops at the first one it cannot read, losing
    // those after it; verify_files_of therefore passes one block at a time. The BIO reads |text|
    // in place, without a copy.
    std::vector<ossl_ptr<T>> out;
    ossl_ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (T *x = read(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
    // The loop ends on a failed read even at the plain end of the text, which leaves an error
    // queued.
    ERR_clear_error();
    return out;
}

// One verification over |files| as openssl verify runs it: 0, its error,
// or -1 when it broke off.  |watch|, when given, is the verify callback and
// |arg| its app data.
int run(const VerifyFiles &files, const std::string &leaf_pem, uint32_t bits, const Purpose *purpose,
        std::optional<int64_t> at, X509_STORE_CTX_verify_cb watch = nullptr, void *arg = nullptr,
        std::vector<std::vector<uint8_t>> *chain = nullptr) {
    ossl_ptr<X509_STORE> store(X509_STORE_new());
    if (!files.anchors.empty() && X509_STORE_load_file(store.get(), files.anchors.c_str()) != 1) return -1;
    ossl_ptr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    if (!files.untrusted.empty())
        for (auto &x : read_all<X509>(read_text(files.untrusted), PEM_read_bio_X509))
            sk_X509_push(untrusted.get(), x.release());
    ossl_ptr<STACK_OF(X509_CRL)> crls(sk_X509_CRL_new_null());
    if (!files.crls.empty())
        for (auto &x : read_all<X509_CRL>(read_text(files.crls), PEM_read_bio_X509_CRL))
            sk_X509_CRL_push(crls.get(), x.release());
    std::vector<ossl_ptr<X509>> leaf = read_all<X509>(leaf_pem, PEM_read_bio_X509);
    if (leaf.empty()) return -1;
    const unsigned long flags = openssl_flags(bits);
    // The context borrows the store, the leaf and both stacks without owning them. It is declared
    // after them, so it is destroyed first.
    ossl_ptr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf[0].get(), files.untrusted.empty() ? nullptr : untrusted.get());
    if (!files.crls.empty()) X509_STORE_CTX_set0_crls(ctx.get(), crls.get());
    if (purpose != nullptr) X509_STORE_CTX_set_purpose(ctx.get(), purpose->id);
    X509_STORE_CTX_set_flags(ctx.get(), flags);
    if (at) X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(*at));
    if (watch != nullptr) {
        X509_STORE_CTX_set_verify_cb(ctx.get(), watch);
        X509_STORE_CTX_set_app_data(ctx.get(), arg);
    }
    const int rc = X509_verify_cert(ctx.get());
    // A result of 1 is verified, 0 a failure named by the context's error, and below 0 a
    // verification that broke off. Errors that |watch| waves on by returning 1 do not show here,
    // so its caller reads them through |arg|.
    const int err = rc == 1 ? X509_V_OK : rc < 0 ? -1 : X509_STORE_CTX_get_error(ctx.get());
    STACK_OF(X509) *built = X509_STORE_CTX_get0_chain(ctx.get());
    // Element 0 is the leaf itself, so a chain of leaf, intermediate and root gives two entries.
    // i2d_X509 allocates each buffer, hence the free on every pass.
    for (int i = 1; chain != nullptr && rc == 1 && i < sk_X509_num(built); ++i) {
        unsigned char *der = nullptr;
        const int n = i2d_X509(sk_X509_value(built, i), &der);
        if (n > 0) chain->emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    ERR_clear_error();
    return err;
}

// Keeps the first thing the leaf's own CRL check reports, and goes on.
int first_crl_event(int ok, X509_STORE_CTX *ctx) {
    // OpenSSL verifies the path of a CRL's signer in a nested context with the same callback. Its
    // errors are not the leaf's, and the app data is set on the outer context alone, so the result
    // passes unchanged.
    if (X509_STORE_CTX_get0_parent_ctx(ctx) != nullptr) return ok;
    auto *seen = static_cast<int *>(X509_STORE_CTX_get_app_data(ctx));
    const int err = X509_STORE_CTX_get_error(ctx);
    if (!ok && *seen == X509_V_OK && X509_STORE_CTX_get_error_depth(ctx) == 0 &&
        (err == X509_V_ERR_CERT_REVOKED || sim::is_crl_error(err)))
        *seen = err;
    // Going on past every error lets the verification reach the leaf's CRLs even when, say, the
    // chain has no trusted root.
    return 1;
}

}  // namespace

std::vector<std::string> pem_blocks_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at)) {
        // 11 is the length of the BEGIN prefix. After -----BEGIN X509 CRL----- the type is X509
        // CRL, and only -----END X509 CRL----- closes the block.
        const size_t type_end = text.find("-----", at + 11);
        if (type_end == std::string::npos) break;
        const std::string end_line = "-----END " + text.substr(at + 11, type_end - at - 11) + "-----";
        const size_t end = text.find(end_line, type_end);
        // A block without its END line ends the search; the blocks found before it are kept.
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end + end_line.size() - at));
        at = end + end_line.size();
    }
    return out;
}

std::vector<uint8_t> pem_der(const std::string &block) {
    ossl_ptr<BIO> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *body = nullptr;
    long len = 0;
    std::vector<uint8_t> out;
    // PEM_read_bio undoes only the base64, so an encrypted block gives bytes that are still
    // encrypted. On failure the pointers stay null, which OPENSSL_free accepts.
    if (bio && PEM_read_bio(bio.get(), &name, &header, &body, &len) == 1) out.assign(body, body + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    ERR_clear_error();
    return out;
}

namespace {

std::string pem_text(BIO *bio) {
    char *d = nullptr;
    const long n = BIO_get_mem_data(bio, &d);
    return n > 0 ? std::string(d, static_cast<size_t>(n)) : std::string();
}

}  // namespace

VerifyFiles verify_files_of(const fs::path &store, const fs::path &out_dir) {
    std::vector<fs::path> names;
    for (const auto &e : fs::directory_iterator(store))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') names.push_back(e.path());
    // directory_iterator promises no order, so sorting is what makes the order in the files
    // repeatable.
    std::sort(names.begin(), names.end());
    std::string anchors, untrusted, crls;
    for (const fs::path &p : names) {
        const std::string text = read_text(p);
        // A block that cannot be read is passed over, and a certificate's
        // block is read as -CAfile reads it: trust settings only in a
        // TRUSTED CERTIFICATE, bytes after the certificate left alone.
        // Files of more than 1 MiB give their CRLs alone.
        const bool crls_only = text.size() > (size_t{1} << 20);
        for (const std::string &block : pem_blocks_of(text)) {
            const bool trusted = block.starts_with("-----BEGIN TRUSTED CERTIFICATE-----");
            std::vector<ossl_ptr<X509>> certs =
                crls_only ? std::vector<ossl_ptr<X509>>{}
                          : read_all<X509>(block, trusted ? PEM_read_bio_X509_AUX : PEM_read_bio_X509);
            for (auto &x : certs) {
                ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
                // The 0 leaves the signature unchecked. X509_trusted is 1 for a certificate with
                // trust settings, so an intermediate from a TRUSTED CERTIFICATE block becomes an
                // anchor too, and the AUX writer keeps those settings.
                const bool anchor = X509_self_signed(x.get(), 0) == 1 || X509_trusted(x.get()) == 1;
                if (anchor ? PEM_write_bio_X509_AUX(bio.get(), x.get()) : PEM_write_bio_X509(bio.get(), x.get()))
                    (anchor ? anchors : untrusted) += pem_text(bio.get());
            }
            for (auto &c : read_all<X509_CRL>(block, PEM_read_bio_X509_CRL)) {
                ossl_ptr<BIO> bio(BIO_new(BIO_s_mem()));
                if (PEM_write_bio_X509_CRL(bio.get(), c.get())) crls += pem_text(bio.get());
            }
        }
    }
    fs::create_directories(out_dir);
    VerifyFiles out;
    auto put = [&](const std::string &text, const char *name, fs::path *where) {
        // No text means no file and a path left empty, on which run and cli_status leave that kind
        // out.
        if (text.empty()) return;
        *where = out_dir / name;
        // The temporary stream closes at the end of the statement, so the file is written out
        // before its path is used.
        std::ofstream(*where, std::ios::binary) << text;
    };
    put(anchors, "anchors.pem", &out.anchors);
    put(untrusted, "untrusted.pem", &out.untrusted);
    put(crls, "crls.pem", &out.crls);
    return out;
}

unsigned long openssl_flags(uint32_t bits) {
    unsigned long out = 0;
    for (const Option &o : kOptions)
        if (bits & o.bit) out |= o.flags;
    return out;
}

std::string cli_options(uint32_t bits, int purpose) {
    std::string out;
    for (const Option &o : kOptions)
        if (bits & o.bit) out += o.cli;
    const std::vector<const Purpose *> p = purposes_of(bits);
    // The index is held to the last purpose, so a single purpose bit answers for any |purpose|:
    // bits 2049 with 1 give -crl_check and -purpose sslclient.
    if (p[0] != nullptr) out += p[std::min<size_t>(static_cast<size_t>(purpose), p.size() - 1)]->cli;
    return out;
}

int purpose_runs(uint32_t bits) { return static_cast<int>(purposes_of(bits).size()); }

int reference_status(const VerifyFiles &files, const std::string &leaf_pem, uint32_t bits, std::optional<int64_t> at) {
    int err = X509_V_OK;
    for (const Purpose *p : purposes_of(bits))
        if ((err = run(files, leaf_pem, bits, p, at)) != X509_V_OK) break;
    return err;
}

int reference_crl_check(const VerifyFiles &files, const std::string &leaf_pem, uint32_t bits,
                        std::optional<int64_t> at) {
    int seen = X509_V_OK;
    // The result of run counts only when negative; otherwise the answer is what the callback kept,
    // 0 if nothing.
    return run(files, leaf_pem, bits, nullptr, at, first_crl_event, &seen) < 0 ? -1 : seen;
}

int reference_chain(const VerifyFiles &files, const std::string &leaf_pem, std::vector<std::vector<uint8_t>> *chain) {
    // run appends, and only on success, so clearing first keeps an earlier chain from showing
    // after a failure.
    chain->clear();
    return run(files, leaf_pem, 0, nullptr, std::nullopt, nullptr, nullptr, chain);
}

int cli_status(const std::string &openssl, const VerifyFiles &files, const fs::path &leaf, uint32_t bits,
               std::optional<int64_t> at) {
    for (int k = 0; k < purpose_runs(bits); ++k) {
        // The three -no options keep the system's default trust stores out, so that only the given
        // files count.
        std::string cmd = openssl + " verify -no-CAfile -no-CApath -no-CAstore" + cli_options(bits, k);
        if (at) cmd += " -attime " + std::to_string(*at);
        if (!files.anchors.empty()) cmd += " -CAfile '" + files.anchors.string() + "'";
        if (!files.untrusted.empty()) cmd += " -untrusted '" + files.untrusted.string() + "'";
        if (!files.crls.empty()) cmd += " -CRLfile '" + files.crls.string() + "'";
        cmd += " '" + leaf.string() + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        int status = -1;
        char line[4096];
        // Reads to the end even once the status is known, so that the command can finish writing
        // before pclose waits for it. The first answer stays: a line "error 20 at 0 depth lookup"
        // gives 20, and later lines change nothing.
        while (std::fgets(line, sizeof line, p) != nullptr) {
            int err = 0, depth = 0;
            if (status < 0 && std::string(line).find(": OK") != std::string::npos) status = 0;
            if (status < 0 && std::sscanf(line, "error %d at %d depth lookup", &err, &depth) == 2) status = err;
        }
        pclose(p);
        if (status != 0) return status;
    }
    return 0;
}

}  // namespace ostrel::test
