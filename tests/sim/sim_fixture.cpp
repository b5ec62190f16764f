// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "sim_fixture.h"
#include "support/temp_dir.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace ostrel::test {

Bytes file_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path demo_cert_path(const std::string &name) { return fs::path(sim::demo_certs_dir()) / name; }

Bytes demo_cert(const std::string &name) { return file_bytes(demo_cert_path(name)); }

Bytes subject_der(const Bytes &pem) {
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Bytes out;
    if (cert == nullptr) return out;
    const int n = i2d_X509_NAME(X509_get_subject_name(cert), nullptr);
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        unsigned char *p = out.data();
        i2d_X509_NAME(X509_get_subject_name(cert), &p);
    }
    X509_free(cert);
    return out;
}

void SimTest::SetUp() {
    dir_ = ostrel::test::make_temp_dir("sim");
    ASSERT_FALSE(dir_.empty());
    fs::copy(sim::demo_store_dir(), store(), fs::copy_options::recursive);
    fs::create_directory(scratch());

    mts_standin_reset();
    ep = mts_standin_open();
    sim::Options options;
    options.store_dir = store().string();
    options.watch = watch_;
    configure(&options);
    std::string error;
    simulator = sim::Simulator::start(options, &error);
    ASSERT_NE(simulator, nullptr) << error;
}

void SimTest::TearDown() {
    simulator.reset();
    mts_standin_reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void SimTest::write_store_file(const std::string &name, const Bytes &bytes) const {
    // Written beside the store and moved in, so that the watcher never sees
    // the file truncated or half written, however slowly this process runs.
    const fs::path staged = scratch() / name;
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(staged, store_file(name));
}

bool SimTest::receive(msg_handle *msg, uint32_t seconds, endpoint at) const {
    uint8_t any_message[MTS_STANDIN_RECV_OPTS_SIZE];  // the oldest waiting message, any token
    mts_standin_recv_opts(any_message, 0, seconds);
    return mts_recv(at != 0 ? at : ep, msg, any_message) == 0;
}

}  // namespace ostrel::test
