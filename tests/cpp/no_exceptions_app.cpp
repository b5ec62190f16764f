// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A C++ application of libostrel.so, built with -fno-exceptions -fno-rtti
// and a wide warning set, that goes through every part of ostrel.hpp once
// over the messaging stand-in, with a small certificate service of its own.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mts_standin.h>
#include <ostrel.hpp>

namespace {

// These counters carry results from the callbacks to main, because the two kiv_cert_rcb functions
// receive a message and nothing else. main compares them after dispatching.
int g_failures = 0;
int g_notifications = 0;
int g_responses = 0;
int g_records_received = 0;
uint32_t g_response_status = 0;

// Reports a failed check and goes on, so one run can name several failures; main turns the count
// into the exit status.
void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "cpp_no_exceptions_app: failed: %s\n", what);
        ++g_failures;
    }
}

// Appends v with its most significant byte first, using shifts 24, 16, 8 and 0, so 1 becomes 00 00
// 00 01. The shift must be signed, because the loop ends when it reaches -8.
void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The one record that the service holds.
kiv_cert_info service_record() {
    kiv_cert_info record;
    // Clearing the whole record first makes the fields not set below zero or empty, which the
    // record view checks in main rely on. It also supplies the second byte of the two-byte CA
    // name.
    std::memset(&record, 0, sizeof record);
    record.ca_count = 1;
    record.first_ca_name_len = 2;
    record.first_ca_name[0] = 0x30;
    record.revoke_check_methods.count = 1;
    record.revoke_check_methods.methods[0] = 4;
    // Copies the four letters without a terminator and relies on the cleared bytes behind them.
    std::memcpy(record.long_text, "text", 4);
    return record;
}

// The service: verification replies with status 0, revocation replies with
// status 1, the LDAP query answers 1, get-all sends the one record.
void serve(void *, const mts_standin_request *req) {
    // The request code is a big-endian word, so its low byte is payload[3]. Testing the length
    // first keeps that read within the payload.
    if (req->payload_len == 8 && req->payload[3] == CERT_REQ_GET_ALL_CERT_INFO) {
        const kiv_cert_info record = service_record();
        auto packed = ostrel::pack_cert_info_to_reply(std::span(&record, 1));
        mts_standin_reply(req, packed.value.data(), static_cast<uint32_t>(packed.value.size()));
        return;
    }
    // Verification and revocation replies begin with 12 bytes that the readers skip. The LDAP
    // answer is a single word without that prefix, so its branch empties the vector first.
    std::vector<uint8_t> reply(12, 0);
    if (req->opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        reply.clear();
        put_be32(reply, 1);
    } else if (req->payload_len >= 4 && req->payload[3] == CERT_REQ_REVOCATION_CHECK) {
        // The info word goes before the status word: main expects revoke_info() 0 and
        // revoke_status() 1. The reply has 12 + 8 = 20 bytes.
        put_be32(reply, 0);
        put_be32(reply, 1);
    } else {
        // The status word is followed by 0xAB up to 12 + 4 + 1024 = 1040 bytes. The response
        // callback recognises a verification reply by exactly that size.
        put_be32(reply, 0);
        reply.resize(1040, 0xAB);
    }
    mts_standin_reply(req, reply.data(), static_cast<uint32_t>(reply.size()));
}

}  // namespace

// send_cert_dispatch reaches this function through its C name, so the linkage and the signature
// have to stay as they are.
extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    ++g_notifications;
    g_records_received += static_cast<int>(ostrel::get_cert_info_from_notification(*msg).value.size());
    return 0;
}

extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    ++g_responses;
    // Verification and get-all responses both arrive here, and the payload size picks the reader.
    // A get-all reply of 1040 bytes would be taken for a verification.
    if (mts_payload_size(msg) == 1040) {
        g_response_status = ostrel::get_verify_cert_from_reply(*msg).value.verify_status();
        (void)ostrel::get_revocation_check_cert_from_reply(*msg);
    } else {
        g_records_received += static_cast<int>(ostrel::get_cert_info_from_reply(*msg).value.size());
    }
    return 0;
}

int main() {
    const uint8_t addr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
    const endpoint ep = mts_standin_open();
    mts_standin_set_wait_cap_ms(0);
    mts_standin_attach(addr, serve, nullptr);
    const std::vector<uint8_t> cert(64, 0x30);
    const std::string pem = "-----BEGIN CERTIFICATE-----\n";

    // Results and errors.
    check(ostrel::result_message(CERT_ERR_BAD_FORMAT) ==
              "the certificate format name is not one of DER, der, PEM, pem",
          "message of a library code");
    // ETIMEDOUT is 110, or 0x6E, in the low bits of the code. The comparison succeeds through the
    // category's mapping to an errno condition, not through equal numbers.
    check(ostrel::make_error_code(CERT_ERR_ERRNO_BASE | ETIMEDOUT) == std::errc::timed_out, "errno code compares");
    check(ostrel::kind_of(7u) == ostrel::result_kind::service && ostrel::errno_of(0x80DB0005u) == 5 &&
              ostrel::result_name(CERT_RESULT_NONE) == "CERT_RESULT_NONE" &&
              ostrel::is_messaging_failure(0x80DB0001u),
          "classification");
    const std::error_code bad = ostrel::errc::bad_format;
    check(ostrel::result_of(bad) == CERT_ERR_BAD_FORMAT && ostrel::kind_of(bad) == ostrel::result_kind::library &&
              bad.category() == ostrel::result_category(),
          "error code round trip");

    // Synchronous operations.
    auto verified = ostrel::verify_cert(ep, cert, ostrel::format_der);
    check(verified.ok() && verified.value.verify_status() == 0 && verified.value.verify_detail()[0] == 0xAB,
          "verify_cert");
    const auto names = ostrel::make_remote_names("remote-a", "remote-b");
    check(names.has_value(), "remote names");
    // names is an optional, so it is dereferenced only when it holds a value; the check above has
    // already counted the failure.
    if (names) check(ostrel::verify_cert_remote(ep, pem, ostrel::format_pem, 0, 1, *names).ok(), "verify_cert_remote");
    // byte_view has to be named here because a plain C string does not convert to it implicitly.
    auto revoked = ostrel::revocation_check_cert(ep, ostrel::byte_view(pem.c_str()), "pem");
    check(revoked.ok() && revoked.value.revoke_status() == 1 && revoked.value.revoke_info() == 0,
          "revocation_check_cert");
    // Mixed case is refused: the accepted spellings are DER, der, PEM and pem.
    check(ostrel::verify_cert(ep, cert, "Der").error == ostrel::errc::bad_format, "bad format");
    auto ldap = ostrel::is_ldap_server_group_in_use(ep, "group");
    check(ldap.ok() && ldap.value, "is_ldap_server_group_in_use");

    // Builders, sender, dispatch.
    check(ostrel::create_get_all_cert_info_req().value.size() == 8, "create_get_all_cert_info_req");
    // A header of four 32-bit words, 16 bytes, plus the one byte of "x" gives 17.
    check(ostrel::create_revocation_check_cert_req(std::string_view("x"), "DER").value.size() == 17,
          "create_revocation_check_cert_req");
    auto request = ostrel::create_verify_cert_req(cert, "DER", 0);
    // A verification header has five 32-bit words, so the request takes 20 + 64 = 84 bytes.
    check(request.ok() && request.value.size() == cert.size() + 20, "create_verify_cert_req");
    if (names) {
        auto remote = ostrel::create_verify_cert_req_remote(cert, "DER", 0, 0, *names);
        check(remote.ok() && ostrel::send_cert_app_req_remote(ep, remote.value).ok(), "remote request");
    }
    // This is the second of three asynchronous requests, after the remote one and before get-all.
    // Their responses stay waiting at ep until the receive loop below takes them.
    auto token = ostrel::send_cert_app_req(ep, request.value);
    check(token.ok() && token.value != 0, "send_cert_app_req");
    check(ostrel::send_cert_app_req(ep, ostrel::create_get_all_cert_info_req().value).ok(), "send get-all");
    check(!ostrel::cert_app_register(ep), "cert_app_register");
    uint8_t any_opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(any_opts, 0, 0);  // the oldest waiting message, no wait
    msg_handle msg;
    int dispatched = 0;
    // Ends when no message is waiting. Each message is dropped by hand because dispatching leaves
    // it with the caller.
    while (mts_recv(ep, &msg, any_opts) == 0) {  // the three responses
        dispatched += ostrel::send_cert_dispatch(msg) ? 1 : 0;
        check(!ostrel::get_cert_notify_type(msg).has_value(), "a response has no notify type");
        mts_drop(ep, &msg);
    }
    // Two verification responses set the status to 0, and the get-all response adds the one record
    // that the service holds.
    check(dispatched == 3 && g_responses == 3 && g_response_status == 0 && g_records_received == 1,
          "responses dispatched");
    // An empty list packs successfully, so this notification reaches the callback without adding
    // to g_records_received.
    auto notified = ostrel::pack_cert_info_to_reply({});
    check(notified.ok() && mts_standin_notify(CERT_OPC_NOTIFY_3, notified.value.data(),
                                              static_cast<uint32_t>(notified.value.size())) == 1,
          "notification sent");
    if (mts_recv(ep, &msg, any_opts) == 0) {
        check(ostrel::get_cert_notify_type(msg) == 3 && ostrel::send_cert_dispatch(msg) && g_notifications == 1,
              "notification");
        mts_drop(ep, &msg);
    }

    // Records, the codec and the store.
    auto all = ostrel::get_all_cert_info(ep);
    check(all.ok() && all.value.size() == 1, "get_all_cert_info");
    for (ostrel::cert_info_view r : all.value) check(r.methods().size() == 1 && r.methods()[0] == 4, "methods");
    auto packed = ostrel::pack_cert_info_to_reply(all.value.records());
    auto unpacked = ostrel::unpack_cert_info_from_reply(packed.value);
    check(packed.ok() && unpacked.ok() && unpacked.value.size() == 1, "pack and unpack");
    const kiv_cert_info record = service_record();
    const ostrel::cert_info_view view(record);
    auto name = view.get_ca_name_from_cert_info(0);
    check(name.ok() && name.value.size() == 2 && name.value.bytes()[0] == 0x30, "get_ca_name_from_cert_info");
    check(view.long_text() == "text" && view.method(0) == 4 && view.ca_file(0).empty() &&
              view.ca_count() == 1 && view.method_count() == 1 && view.info_word_1() == 0 &&
              view.info_word_2() == 0 && view.short_text_1().empty() && view.short_text_2().empty() &&
              view.mid_text_1().empty() && view.mid_text_2().empty() && view.first_ca_name().size() == 2,
          "record view");
    // Adding p + 1 makes position 0 count: one CA gives 1, no CA would give 0, and two would give
    // 1 + 2 = 3.
    int positions = 0;
    for (int32_t p : view.ca_positions()) positions += p + 1;
    check(positions == 1, "ca positions");
    uint32_t codes = 0;
    for (uint32_t m : view.methods()) codes += m;
    check(codes == 4 && view.methods() == ostrel::cert_info_view(record).methods(), "method codes");
    // Position 0 is answered from the name inside the record, while position 1 needs a file.
    // Raising ca_count to 2 brings position 1 inside the list, so the lookup gets as far as the
    // missing file instead of failing with a bad index.
    kiv_cert_info missing = service_record();
    missing.ca_count = 2;
    std::memcpy(missing.ca_files[1], "no-such-ca.pem", sizeof "no-such-ca.pem");
    auto absent = ostrel::get_ca_name_from_cert_info(missing, 1);
    check(absent.error == ostrel::errc::ca_file_missing &&
              ostrel::kind_of(absent.error) == ostrel::result_kind::ca_file_missing && absent.value.empty(),
          "missing CA file");
    auto copy = ostrel::get_cert_store_path();
    check(copy.ok() && copy.value.view() == ostrel::get_cert_store_path_runtime(), "get_cert_store_path");
    check(!ostrel::get_cert_store_path_persistent().empty(), "get_cert_store_path_persistent");

    mts_standin_reset();
    check(mts_standin_live_messages() == 0, "no message left");
    if (g_failures == 0) std::printf("cpp_no_exceptions_app: ok\n");
    return g_failures == 0 ? 0 : 1;
}
