// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// verify_and_list: a C++ application of libostrel through ostrel.hpp.
//
// It verifies a certificate, lists every certificate information record
// that the service holds, and takes the records of a notification through
// its own receive loop and the dispatcher.  Off the platform it runs over
// the messaging stand-in (libmts.so).  With MTS_STANDIN_BUS naming a bus it
// talks to the certificate service there (ostrel-simd) and waits up to 30
// seconds for a store change notification; without one it attaches a small
// certificate service of its own that answers from two made-up records and
// sends itself a notification.  The library's reply codec writes its trace
// lines to standard output as it works.
//
// Usage: verify_and_list [certificate-file [format]]   (format: DER or PEM)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <mts_standin.h>
#include <ostrel.hpp>

namespace {

// ---- The stand-in certificate service ------------------------------------

// The messaging address at which the library reaches the certificate
// service, so the stand-in service attaches there.
const uint8_t kCertServiceAddr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};

std::vector<kiv_cert_info> service_records() {
    std::vector<kiv_cert_info> records(2);
    for (kiv_cert_info &r : records) std::memset(&r, 0, sizeof r);
    const uint8_t der_name[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55,
                                0x04, 0x03, 0x0C, 0x04, 'R',  'o',  'o',  't'};
    records[0].info_word_1 = 1;
    records[0].ca_count = 2;
    records[0].revoke_check_methods.count = 2;
    records[0].revoke_check_methods.methods[0] = 1;
    records[0].revoke_check_methods.methods[1] = 3;
    std::memcpy(records[0].first_ca_name, der_name, sizeof der_name);
    records[0].first_ca_name_len = sizeof der_name;
    std::strcpy(records[0].short_text_1, "device certificate");
    std::strcpy(records[0].mid_text_1, "issued by Root, then Intermediate");
    std::strcpy(records[0].ca_files[1], "intermediate.pem");
    records[1].info_word_1 = 2;
    std::strcpy(records[1].short_text_1, "service certificate");
    return records;
}

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Answers a verify request with status 0 and a get-all request with the
// encoded records; ignores anything else.
void serve(void *, const mts_standin_request *req) {
    if (req->opcode != CERT_OPC_APP_REQ || req->payload_len < 4) return;
    const uint8_t req_type = req->payload[3];
    if (req_type == CERT_REQ_VERIFY) {
        std::vector<uint8_t> reply(12, 0);
        put_be32(reply, 0);     // verify_status
        reply.resize(1040, 0);  // verify_detail
        mts_standin_reply(req, reply.data(), static_cast<uint32_t>(reply.size()));
    } else if (req_type == CERT_REQ_GET_ALL_CERT_INFO) {
        const auto records = service_records();
        auto [reply, error] = ostrel::pack_cert_info_to_reply(records);
        if (!error) mts_standin_reply(req, reply.data(), static_cast<uint32_t>(reply.size()));
    }
}

// ---- The application -----------------------------------------------------

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

void list(const ostrel::cert_info_array &records) {
    std::printf("%zu record(s)\n", records.size());
    int i = 0;
    for (ostrel::cert_info_view r : records) {
        std::printf("  record %d: \"%.*s\" (info %u/%u)\n", i++, static_cast<int>(r.short_text_1().size()),
                    r.short_text_1().data(), r.info_word_1(), r.info_word_2());
        std::printf("    revocation check methods:");
        for (uint32_t m : r.methods()) std::printf(" %u", m);
        std::printf("\n");
        for (int32_t p : r.ca_positions()) {
            if (p == 0)
                std::printf("    CA 0: name %s\n", hex(r.first_ca_name()).c_str());
            else
                std::printf("    CA %d: file %.*s\n", p, static_cast<int>(r.ca_file(p).size()), r.ca_file(p).data());
        }
    }
}

int g_notified_records = -1;

}  // namespace

// The dispatcher calls these two; a notification carries records.
extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    auto [records, error] = ostrel::get_cert_info_from_notification(*msg);
    g_notified_records = error ? -1 : static_cast<int>(records.size());
    return 0;
}

extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }

namespace {

// Each step prints what it did and returns how many of its checks failed.

// A failure in words; for a messaging call's errno also where the endpoint
// looks for the service and what to do ("no service at ...: is ostrel-simd
// running?").
std::string said(endpoint ep, const std::error_code &e) {
    const int err = e.category() == ostrel::result_category() ? ostrel::errno_of(static_cast<uint32_t>(e.value())) : -1;
    return err > 0 ? e.message() + ": " + mts_standin_strerror(ep, err) : e.message();
}

// Verify: the value is the service's answer, the error a library failure.
int verify_step(endpoint ep, const std::string &cert, const char *format) {
    auto [answer, error] = ostrel::verify_cert(ep, cert, format);
    if (error)
        std::printf("verify: %s\n", said(ep, error).c_str());
    else
        std::printf("verify: the service answered with status %u\n", answer.verify_status());
    // A wrong format name never reaches the service.
    auto refused = ostrel::verify_cert(ep, cert, "Der");
    std::printf("verify with format \"Der\", a misuse on purpose that the library refuses before sending: %s\n",
                refused.error.message().c_str());
    return error ? 1 : 0;
}

// Every record the service holds; the array is freed with `records`.
int list_step(endpoint ep) {
    auto [records, error] = ostrel::get_all_cert_info(ep);
    if (error) {
        std::printf("get-all: %s\n", said(ep, error).c_str());
        return 1;
    }
    list(records);
    if (!records.empty()) {
        auto [name, name_error] = records[0].get_ca_name_from_cert_info(0);
        std::printf("CA 0 of record 0 by lookup: %s\n",
                    name_error ? name_error.message().c_str() : hex(name.bytes()).c_str());
    }
    return 0;
}

// A notification, through the application's own receive loop.  On a bus it
// waits for the service's next one; alone, it notifies itself.
int notification_step(endpoint ep, bool on_bus) {
    if (auto reg = ostrel::cert_app_register(ep)) {
        std::printf("register: %s\n", reg.message().c_str());
        return 1;
    }
    if (on_bus) {
        std::printf("registered; waiting up to 30 s for a store change\n");
        std::fflush(stdout);
    } else {
        const auto notified = service_records();
        auto packed = ostrel::pack_cert_info_to_reply(std::span(notified).first(1));
        if (packed.error) return 1;
        mts_standin_notify(CERT_OPC_NOTIFY_2, packed.value.data(), static_cast<uint32_t>(packed.value.size()));
    }
    uint8_t oldest[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(oldest, 0, on_bus ? 30 : 0);  // the oldest waiting message
    msg_handle msg;
    if (mts_recv(ep, &msg, oldest) == 0) {
        const auto type = ostrel::get_cert_notify_type(msg);
        const bool routed = ostrel::send_cert_dispatch(msg);
        std::printf("notification of type %d dispatched: %s, %d record(s)\n", type.value_or(0),
                    routed ? "yes" : "no", g_notified_records);
        mts_drop(ep, &msg);
    }
    return (on_bus ? g_notified_records >= 0 : g_notified_records == 1) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const char *format = argc > 2 ? argv[2] : ostrel::format_pem;
    if (argc > 1) {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 2;
        }
        cert.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (argc <= 2) format = ostrel::format_der;
    }

    const char *bus = std::getenv("MTS_STANDIN_BUS");
    const bool on_bus = bus != nullptr && bus[0] != '\0';
    if (!on_bus) mts_standin_attach(kCertServiceAddr, serve, nullptr);
    const endpoint ep = mts_standin_open();
    if (on_bus && mts_standin_bus_error(ep) != 0) {
        std::printf("cannot reach the bus: %s\n", mts_standin_strerror(ep, mts_standin_bus_error(ep)));
        return 1;
    }
    int failures = verify_step(ep, cert, format);  // one step after the other, in order
    failures += list_step(ep);
    failures += notification_step(ep, on_bus);
    mts_standin_close(ep);
    if (!on_bus) mts_standin_detach(kCertServiceAddr);
    std::printf("%s\n", failures == 0 ? "done" : "failed");
    return failures == 0 ? 0 : 1;
}
