// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The CA name lookup on arbitrary records over a temporary runtime store
// (the test seams move the store's absolute directories under it).  Input:
// byte 0 picks the position (-4 to 11), byte 1 the remote lookup flag, the
// rest fills the record.  A success returns exactly the expected name; a
// failure leaves the name null and the length untouched; no path outside the
// store is ever tested or opened.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <openssl/err.h>
#include <ostrel.h>

#include "fuzz_support.h"
#include "support/certs.h"
#include "support/store_seams.h"

namespace {

using ostrel::test::Bytes;

Bytes g_ca_der, g_first_der;  // subjects of ca.pem and of the first certificate in two.pem

void put(const std::string &root, const std::string &dir, const std::string &name, const Bytes &bytes) {
    const std::string d = root + dir;
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    FUZZ_CHECK(!ec);
    std::ofstream(d + name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/ostrel-ca-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    const std::string root = tmpl;
    ostrel::test::seams::set_store_root(root);
    setenv("SYSMGR_VDC", "1", 1);

    const ostrel::test::NameEntries ca = {{"O", "Fuzz"}, {"CN", "Fuzz CA"}};
    const ostrel::test::NameEntries first = {{"CN", "First"}};
    const ostrel::test::TestCert ca_cert = ostrel::test::make_cert(ca);
    const ostrel::test::TestCert first_cert = ostrel::test::make_cert(first);
    const ostrel::test::TestCert second_cert = ostrel::test::make_cert({{"CN", "Second"}});
    g_ca_der = ostrel::test::name_der(ca);
    g_first_der = ostrel::test::name_der(first);
    Bytes two = first_cert.pem;
    two.insert(two.end(), second_cert.pem.begin(), second_cert.pem.end());
    for (const char *dir : {"/kesp/etc/certstore/", "/kesp/etc/certstore/remote/"}) {
        put(root, dir, "ca.pem", ca_cert.pem);
        put(root, dir, "two.pem", two);
        put(root, dir, "empty.pem", {});
        put(root, dir, "der.crt", ca_cert.der);
        put(root, dir, "garbage.pem", Bytes(100, 'x'));
        put(root, std::string(dir) + "sub/", "ca.pem", ca_cert.pem);
    }
    // A file outside the store that a name must never reach.
    put(root, "/kesp/etc/", "outside.pem", ca_cert.pem);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const int32_t index = static_cast<int32_t>(data[0] % 16) - 4;
    set_remote_cert_lookup(data[1] & 1);
    kiv_cert_info record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, data + 2, size - 2 < sizeof record ? size - 2 : sizeof record);

    uint8_t *name = reinterpret_cast<uint8_t *>(&record);  // must be cleared
    uint32_t len = 0xFEEDFACE;
    const uint32_t rc = kiv_get_ca_name_from_cert_info(&record, index, &name, &len);
    if (rc != 0) {
        FUZZ_CHECK(name == nullptr && len == 0xFEEDFACE);
        FUZZ_CHECK(rc == CERT_ERR_BAD_INDEX || rc == CERT_ERR_BAD_DATA || rc == CERT_ERR_CA_FILE_READ ||
                   rc == 0x80DB0002u);
    } else {
        FUZZ_CHECK(name != nullptr && index >= 0 && static_cast<uint32_t>(index) < record.ca_count);
        if (index == 0) {
            FUZZ_CHECK(len == record.first_ca_name_len && std::memcmp(name, record.first_ca_name, len) == 0);
        } else {
            const Bytes got(name, name + len);
            FUZZ_CHECK(got == g_ca_der || got == g_first_der);
        }
        std::free(name);
    }
    for (const auto &e : ostrel::test::seams::fs_events()) {
        const std::string &p = e.path;
        FUZZ_CHECK(p.find("/../") == std::string::npos);
        FUZZ_CHECK(!(p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0));
    }
    ostrel::test::seams::clear_fs_events();
    ERR_clear_error();
    return 0;
}
