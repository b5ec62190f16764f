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

int g_failures = 0;
int g_notifications = 0;
int g_responses = 0;
int g_records_received = 0;
uint32_t g_response_status = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "cpp_no_exceptions_app: failed: %s\n", what);
        ++g_failures;
    }
}

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The one record that the service holds.
kiv_cert_info service_record() {
    kiv_cert_info record;
    std::memset(&record, 0, sizeof record);
    record.ca_count = 1;
    record.first_ca_name_len = 2;
    record.first_ca_name[0] = 0x30;
    record.revoke_check_methods.count = 1;
    record.revoke_check_methods.methods[0] = 4;
    std::memcpy(record.long_text, "text", 4);
    return record;
}

// The service: verification replies with status 0, revocation replies with
// status 1, the LDAP query answers 1, get-all sends the one record.
void serve(void *, const mts_standin_request *req) {
    if (req->payload_len == 8 && req->payload[3] == CERT_REQ_GET_ALL_CERT_INFO) {
        const kiv_cert_info record = service_record();
        auto packed = ostrel::pack_records(std::span(&record, 1));
        mts_standin_reply(req, packed.value.data(), static_cast<uint32_t>(packed.value.size()));
        return;
    }
    std::vector<uint8_t> reply(12, 0);
    if (req->opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        reply.clear();
        put_be32(reply, 1);
    } else if (req->payload_len >= 4 && req->payload[3] == CERT_REQ_REVOCATION_CHECK) {
        put_be32(reply, 0);
        put_be32(reply, 1);
    } else {
        put_be32(reply, 0);
        reply.resize(1040, 0xAB);
    }
    mts_standin_reply(req, reply.data(), static_cast<uint32_t>(reply.size()));
}

}  // namespace

extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    ++g_notifications;
    g_records_received += static_cast<int>(ostrel::records_from_notification(*msg).value.size());
    return 0;
}

extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    ++g_responses;
    if (mts_payload_size(msg) == 1040) {
        g_response_status = ostrel::read_verification(*msg).value.status();
        (void)ostrel::read_revocation(*msg);
    } else {
        g_records_received += static_cast<int>(ostrel::records_from_reply(*msg).value.size());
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
    auto verified = ostrel::verify(ep, cert, ostrel::format_der);
    check(verified.ok() && verified.value.status() == 0 && verified.value.detail()[0] == 0xAB, "verify");
    const auto names = ostrel::make_remote_names("remote-a", "remote-b");
    check(names.has_value(), "remote names");
    if (names) check(ostrel::verify_remote(ep, pem, ostrel::format_pem, 0, 1, *names).ok(), "verify_remote");
    auto revoked = ostrel::check_revocation(ep, pem.c_str(), "pem");
    check(revoked.ok() && revoked.value.status() == 1 && revoked.value.info() == 0, "check_revocation");
    check(ostrel::verify(ep, cert, "Der").error == ostrel::errc::bad_format, "bad format");
    auto ldap = ostrel::ldap_group_in_use(ep, "group");
    check(ldap.ok() && ldap.value, "ldap_group_in_use");

    // Builders, sender, dispatch.
    check(ostrel::make_get_all_request().value.size() == 8, "make_get_all_request");
    check(ostrel::make_revocation_request("x", "DER").value.size() == 17, "make_revocation_request");
    auto request = ostrel::make_verify_request(cert, "DER", 0);
    check(request.ok() && request.value.size() == cert.size() + 20, "make_verify_request");
    if (names) {
        auto remote = ostrel::make_remote_verify_request(cert, "DER", 0, 0, *names);
        check(remote.ok() && ostrel::send_remote_request(ep, remote.value).ok(), "remote request");
    }
    auto token = ostrel::send_request(ep, request.value);
    check(token.ok() && token.value != 0, "send_request");
    check(ostrel::send_request(ep, ostrel::make_get_all_request().value).ok(), "send get-all");
    check(!ostrel::register_notifications(ep), "register_notifications");
    const uint32_t any_opts[10] = {};
    msg_handle msg;
    int dispatched = 0;
    while (mts_recv(ep, &msg, any_opts) == 0) {  // the three responses
        dispatched += ostrel::dispatch(msg) ? 1 : 0;
        check(!ostrel::notify_type(msg).has_value(), "a response has no notify type");
        mts_drop(ep, &msg);
    }
    check(dispatched == 3 && g_responses == 3 && g_response_status == 0 && g_records_received == 1,
          "responses dispatched");
    auto notified = ostrel::pack_records({});
    check(notified.ok() && mts_standin_notify(CERT_OPC_NOTIFY_3, notified.value.data(),
                                              static_cast<uint32_t>(notified.value.size())) == 1,
          "notification sent");
    if (mts_recv(ep, &msg, any_opts) == 0) {
        check(ostrel::notify_type(msg) == 3 && ostrel::dispatch(msg) && g_notifications == 1, "notification");
        mts_drop(ep, &msg);
    }

    // Records, the codec and the store.
    auto all = ostrel::get_all(ep);
    check(all.ok() && all.value.size() == 1, "get_all");
    for (ostrel::record_view r : all.value) check(r.methods().size() == 1 && r.methods()[0] == 4, "methods");
    auto packed = ostrel::pack_records(all.value.records());
    auto unpacked = ostrel::unpack_records(packed.value);
    check(packed.ok() && unpacked.ok() && unpacked.value.size() == 1, "pack and unpack");
    const kiv_cert_info record = service_record();
    const ostrel::record_view view(record);
    auto name = view.ca_name(0);
    check(name.ok() && name.value.size() == 2 && name.value.bytes()[0] == 0x30, "ca_name");
    check(view.long_text() == "text" && view.method(0) == 4 && view.ca_file(0).empty() &&
              view.ca_count() == 1 && view.method_count() == 1 && view.info_word_1() == 0 &&
              view.info_word_2() == 0 && view.short_text_1().empty() && view.short_text_2().empty() &&
              view.mid_text_1().empty() && view.mid_text_2().empty() && view.first_ca_name().size() == 2,
          "record view");
    int positions = 0;
    for (int32_t p : view.ca_positions()) positions += p + 1;
    check(positions == 1, "ca positions");
    auto copy = ostrel::runtime_store_path_copy();
    check(copy.ok() && copy.value.view() == ostrel::runtime_store_path(), "runtime path copy");
    check(!ostrel::persistent_store_path().empty(), "persistent path");

    mts_standin_reset();
    check(mts_standin_live_messages() == 0, "no message left");
    if (g_failures == 0) std::printf("cpp_no_exceptions_app: ok\n");
    return g_failures == 0 ? 0 : 1;
}
