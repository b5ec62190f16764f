// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// How the simulator reads the files of its store: once, through one
// descriptor that never blocks; and what it tells of the files it skips.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <thread>

#include <openssl/pem.h>

#include "sim_fixture.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The number of records the store serves now.
uint32_t record_count(endpoint ep) {
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
    std::free(records);
    return n;
}

class StoreFilesTest : public SimTest {
protected:
    void configure(sim::Options *o) override {
        o->on_skipped_file = [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(mu_);
            told_.push_back(line);
        };
    }
    std::vector<std::string> told() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(told_, {});
    }

private:
    std::mutex mu_;
    std::vector<std::string> told_;
};

TEST_F(StoreFilesTest, EachSkippedFileIsToldWithItsReasonOncePerVersion) {
    const Bytes root = demo_cert("unknown-root-ca.pem");
    Bytes bad_block = text_bytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    Bytes good_and_bad = root;
    good_and_bad.insert(good_and_bad.end(), bad_block.begin(), bad_block.end());
    write_store_file("notes.pem", text_bytes("not a certificate\n"));
    write_store_file("key.pem", text_bytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    write_store_file("bad.pem", bad_block);
    write_store_file("mixed.pem", good_and_bad);
    write_store_file(std::string(193, 'x') + ".pem", root);
    {
        std::ofstream big(store_file("big.pem"));
        big.close();
        fs::resize_file(store_file("big.pem"), (1 << 20) + 1);
    }
    ASSERT_EQ(mkfifo(store_file("pipe.pem").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", store_file("zero.pem"));
    fs::create_symlink(store_file("nowhere"), store_file("dangling.pem"));
    fs::create_directory(store_file("subdir"));
    write_store_file(".hidden", text_bytes("x"));

    const uint32_t before = record_count(ep);
    struct Case {
        const char *file;
        const char *why;
    };
    const Case cases[] = {
        {"bad.pem", "bad.pem: block 1 (CERTIFICATE) does not parse"},
        {"big.pem", "big.pem: larger than 1 MiB"},
        {"dangling.pem", "dangling.pem: No such file or directory"},
        {"key.pem", "key.pem: no PEM certificate or CRL"},
        {"mixed.pem", "mixed.pem: block 2 (CERTIFICATE) does not parse; the rest is used"},
        {"notes.pem", "notes.pem: not a PEM certificate or CRL"},
        {"pipe.pem", "pipe.pem: not a regular file"},
        {"zero.pem", "zero.pem: not a regular file"},
    };
    std::vector<std::string> told_now = told();
    std::vector<std::string> want;
    for (const Case &c : cases) want.push_back(c.why);
    want.push_back(std::string(193, 'x') + ".pem: name longer than 192 characters");
    std::sort(want.begin(), want.end());
    std::sort(told_now.begin(), told_now.end());
    EXPECT_EQ(told_now, want);

    // Read again for another change: the same files are not told again.
    write_store_file("other.txt", text_bytes("x"));
    EXPECT_EQ(record_count(ep), before);
    EXPECT_EQ(told(), std::vector<std::string>{"other.txt: not a PEM certificate or CRL"});

    // A skipped file that changes is told again; one that is mended is not.
    write_store_file("notes.pem", text_bytes("still not a certificate\n"));
    write_store_file("bad.pem", root);
    EXPECT_EQ(record_count(ep), before + 1);
    EXPECT_EQ(told(), std::vector<std::string>{"notes.pem: not a PEM certificate or CRL"});
}

// Each PEM block of a file is tried on its own: one that cannot be
// decoded (a line that is not base64) is told with its place and the
// blocks after it are read; a file of more than 1 MiB gives its CRLs, and
// its certificates are told.
TEST_F(StoreFilesTest, EachBlockIsReadOnItsOwnAndABadOneIsToldWithItsPlace) {
    const Bytes before_bad = demo_cert("unknown-root-ca.pem"), after_bad = demo_cert("expired.pem");
    std::string spoiled(reinterpret_cast<const char *>(demo_cert("valid.pem").data()), demo_cert("valid.pem").size());
    spoiled.insert(spoiled.find('\n') + 1, "this line is no base64!\n");
    Bytes bundle = before_bad;
    bundle.insert(bundle.end(), spoiled.begin(), spoiled.end());
    bundle.insert(bundle.end(), after_bad.begin(), after_bad.end());
    const uint32_t before = record_count(ep);
    write_store_file("bundle.pem", bundle);
    EXPECT_EQ(record_count(ep), before + 2);
    EXPECT_EQ(told(), std::vector<std::string>{"bundle.pem: block 2 (CERTIFICATE) cannot be decoded; the rest is used"});

    // Past 1 MiB: the CRL is used, the certificate before it is not.
    Bytes big = demo_cert("unknown-root-ca.pem");
    const std::string padding = "# " + std::string(78, 'x') + "\n";
    for (size_t i = 0; i < (size_t{1} << 20) / padding.size() + 1; ++i) big.insert(big.end(), padding.begin(), padding.end());
    const Bytes crl = file_bytes(store_file("issuing-ca.crl.pem"));
    big.insert(big.end(), crl.begin(), crl.end());
    write_store_file("big.crl.pem", big);
    EXPECT_EQ(record_count(ep), before + 2);
    EXPECT_EQ(told(), std::vector<std::string>{"big.crl.pem: block 1 (CERTIFICATE) is in a file larger than 1 MiB; "
                                               "the rest is used"});
}

// A trust bundle (TRUSTED CERTIFICATE blocks, as trust tools write them)
// is read with OpenSSL's own reader: its CAs verify what they issued.
TEST_F(StoreFilesTest, TrustedCertificateBlocksAreCertificatesOfTheStore) {
    std::string bundle;
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) {
        const Bytes pem = file_bytes(store_file(name));
        BIO *in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
        ASSERT_NE(cert, nullptr);
        BIO *out = BIO_new(BIO_s_mem());
        ASSERT_EQ(PEM_write_bio_X509_AUX(out, cert), 1);
        char *p = nullptr;
        const long n = BIO_get_mem_data(out, &p);
        bundle.append(p, static_cast<size_t>(n));
        BIO_free(out);
        X509_free(cert);
        fs::remove(store_file(name));
    }
    ASSERT_NE(bundle.find("-----BEGIN TRUSTED CERTIFICATE-----"), std::string::npos);
    write_store_file("bundle.pem", text_bytes(bundle));
    const Bytes valid = demo_cert("valid.pem");
    kiv_verify_result r;
    EXPECT_EQ(kiv_verify_cert(ep, valid.data(), "PEM", static_cast<uint32_t>(valid.size()), 0, &r), 0u);
    EXPECT_EQ(record_count(ep), 3u);
    EXPECT_EQ(told(), std::vector<std::string>{});
}

// A store file whose name is flipped between a PEM certificate, /dev/zero
// and a FIFO while the store is read: no read blocks or grows past the
// bound, and every request is answered from what was opened.
TEST_F(StoreFilesTest, AFileSwappedWhileReadNeverBlocksOrFloodsTheReader) {
    const fs::path pem = scratch() / "root.pem";
    {
        const Bytes root = demo_cert("unknown-root-ca.pem");
        std::ofstream(pem, std::ios::binary).write(reinterpret_cast<const char *>(root.data()),
                                                   static_cast<std::streamsize>(root.size()));
    }
    const fs::path fifo = scratch() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const uint32_t without = record_count(ep);
    const fs::path targets[] = {pem, "/dev/zero", fifo};
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const fs::path link = scratch() / "link";
        for (unsigned i = 0; !stop && i < 200000; ++i) {
            std::error_code ec;
            fs::remove(link, ec);
            fs::create_symlink(targets[i % 3], link);
            fs::rename(link, store_file("swapped.pem"));  // one step: the name always leads somewhere
        }
    });
    const unsigned rounds = RUNNING_ON_VALGRIND ? 20 : 300;
    for (unsigned i = 0; i < rounds; ++i) {
        const uint32_t n = record_count(ep);
        EXPECT_TRUE(n == without || n == without + 1) << n;
    }
    stop = true;
    flipper.join();
    fs::remove(store_file("swapped.pem"));
    fs::create_symlink(pem, store_file("swapped.pem"));
    EXPECT_EQ(record_count(ep), without + 1);
}

}  // namespace
}  // namespace ostrel::test
