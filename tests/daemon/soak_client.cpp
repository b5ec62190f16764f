// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// bus_soak_client: one client process of the soak test.  It sends mixed
// requests through the bus and checks every answer; the store may change
// meanwhile, so only answers that no change of the test can alter are
// fixed, and the record count may be either of its two values.
//
//   bus_soak_client DEMO_CERTS_DIR N
//
// Prints "ok N" and exits 0 when every answer was right, else prints the
// first wrong one and exits 1.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <mts_standin.h>
#include <ostrel.h>

extern "C" int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t verify(endpoint ep, const std::string &pem) {
    kiv_verify_result r;
    return kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), 0, &r);
}

uint32_t revocation(endpoint ep, const std::string &pem) {
    kiv_revocation_result r;
    return kiv_revocation_check_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), &r);
}

uint32_t record_count(endpoint ep) {
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    const uint32_t rc = kiv_get_all_cert_info(ep, &records, &n);
    std::free(records);
    return rc == 0 ? n : 1000 + rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const std::string dir = argv[1];
    const int n = std::atoi(argv[2]);
    const std::string valid = file_text(dir + "/valid.pem"), expired = file_text(dir + "/expired.pem"),
                      revoked = file_text(dir + "/revoked.pem");
    std::freopen("/dev/null", "w", stdout);  // the codec's trace lines
    const endpoint ep = mts_standin_open();
    for (int i = 0; i < n; ++i) {
        uint32_t got = 0, want = 0;
        switch (i % 6) {
        case 0: got = verify(ep, valid), want = 0; break;
        case 1: got = verify(ep, expired), want = 10; break;  // X509_V_ERR_CERT_HAS_EXPIRED
        case 2: got = revocation(ep, revoked), want = 1; break;
        case 3: got = is_ldap_server_group_in_use(ep, "corp-directory"), want = 1; break;
        case 4: got = is_ldap_server_group_in_use(ep, "no-such-group"), want = 0; break;
        default: got = record_count(ep), want = got == 4 ? 4 : 3; break;  // the test adds and removes a CA
        }
        if (got != want) {
            std::fprintf(stderr, "request %d (kind %d): got %u (0x%x), want %u\n", i, i % 6, got, got, want);
            return 1;
        }
    }
    mts_standin_close(ep);
    std::fprintf(stderr, "ok %d\n", n);
    return 0;
}
