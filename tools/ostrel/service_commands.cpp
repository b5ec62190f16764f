// The subcommands that talk to the certificate service: verify,
// revocation-check, certs, ldap-group and watch.
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>

#include <mts_standin.h>

#include <ostrel/wire/service.h>

#include "commands.h"

namespace ostrel::tool {

namespace {

struct Certificate {
    Bytes bytes;
    std::string format;
};

// The certificate file and its format name; false after an error message.
bool load_cert(const char *command, const std::string &path, const std::string &format, Certificate *out) {
    std::string why;
    std::optional<Bytes> bytes = read_input(path, &why);
    if (!bytes) {
        error(command, why);
        return false;
    }
    out->bytes = std::move(*bytes);
    if (!format.empty()) {
        out->format = format;
    } else {
        const std::string_view text(reinterpret_cast<const char *>(out->bytes.data()), out->bytes.size());
        out->format = text.find("-----BEGIN") != std::string_view::npos ? ostrel::format_pem : ostrel::format_der;
    }
    return true;
}

std::unique_ptr<Session> open_session(const char *command, const Globals &g, bool watch = false,
                                      std::function<void(sim::StoreEvent)> on_store_event = {}) {
    std::string why;
    std::unique_ptr<Session> s = Session::open(g, watch, &why, std::move(on_store_event));
    if (!s) error(command, "cannot attach the certificate service simulator: " + why);
    return s;
}

// Reports a failed operation; returns the exit code.
int report_failure(const char *command, uint32_t rc, const std::string &text, bool as_json) {
    if (as_json) Output::json_line({{"result", rc}, {"error", text}});
    error(command, text);
    return kExitFailed;
}

int report_failure(const char *command, const std::error_code &ec, bool as_json) {
    return report_failure(command, ostrel::result_of(ec), result_text(ec), as_json);
}

// Sends a built request asynchronously, receives its response by its token
// and has the dispatcher hand it to |read| through the response callback.
std::error_code async_exchange(const Session &s, bool remote, ostrel::outcome<ostrel::buffer> request,
                               const std::function<void(const msg_handle &)> &read) {
    if (request.error) return request.error;
    const ostrel::outcome<uint32_t> token =
        remote ? ostrel::send_cert_app_req_remote(s.ep(), request.value)
               : ostrel::send_cert_app_req(s.ep(), request.value);
    if (token.error) return token.error;
    msg_handle msg;
    // The response is awaited as long as the library's own exchange waits.
    if (!receive(s.ep(), token.value, wire::kRecvWaitSeconds, &msg)) return std::make_error_code(std::errc::timed_out);
    bool ran = false;
    on_response = [&](msg_handle *m) {
        ran = true;
        read(*m);
    };
    const bool routed = ostrel::send_cert_dispatch(msg);
    on_response = nullptr;
    (void)mts_drop(s.ep(), &msg);
    rethrow_callback_failure();
    return routed && ran ? std::error_code() : ostrel::make_error_code(ostrel::errc::none);
}

// One line on standard error when the watched store goes or comes back,
// written in one piece: it comes from the simulator's watcher thread.
void tell_store_event(const std::string &store, sim::StoreEvent e) {
    const std::string line = "ostrel watch: the store " + store +
                             (e == sim::StoreEvent::gone ? " is gone; waiting for it to come back\n" : " is back\n");
    std::cerr << line << std::flush;
}

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_signal(int) { interrupted = 1; }

}  // namespace

namespace {

// The service's answer to the verification that |a| asks for.
ostrel::outcome<ostrel::verify_result> verify_answer(const Session &s, const VerifyArgs &a, const Certificate &cert,
                                                     const std::optional<kiv_remote_names> &names) {
    const char *format = cert.format.c_str();
    if (!a.async)
        return names ? ostrel::verify_cert_remote(s.ep(), cert.bytes, format, a.flags, a.remote_flags, *names)
                     : ostrel::verify_cert(s.ep(), cert.bytes, format, a.flags);
    ostrel::outcome<ostrel::verify_result> answer;
    const std::error_code exchanged = async_exchange(
        s, names.has_value(),
        names ? ostrel::create_verify_cert_req_remote(cert.bytes, format, a.flags, a.remote_flags, *names)
              : ostrel::create_verify_cert_req(cert.bytes, format, a.flags),
        [&](const msg_handle &m) { answer = ostrel::get_verify_cert_from_reply(m); });
    if (exchanged) answer = {{}, exchanged};
    return answer;
}

void print_verification(const VerifyArgs &a, const Certificate &cert, uint32_t status, const VerifyReading &r) {
    if (!a.json) {
        Output::write(a.cert + ": " + r.verdict + "\n  detail: " + r.detail + "\n");
        return;
    }
    json j = {{"certificate", a.cert}, {"format", cert.format}, {"flags", a.flags}, {"valid", r.valid},
              {"status", status}};
    if (!r.meaning.empty()) j["meaning"] = r.meaning;
    j["detail"] = r.detail;
    if (!a.remote.empty()) {
        j["remote"] = a.remote;
        j["remote_flags"] = a.remote_flags;
    }
    Output::json_line(j);
}

// The service's answer to the revocation check of |cert|.
ostrel::outcome<ostrel::revocation_result> revocation_answer(const Session &s, bool async, const Certificate &cert) {
    const char *format = cert.format.c_str();
    if (!async) return ostrel::revocation_check_cert(s.ep(), cert.bytes, format);
    ostrel::outcome<ostrel::revocation_result> answer;
    const std::error_code exchanged =
        async_exchange(s, false, ostrel::create_revocation_check_cert_req(cert.bytes, format),
                       [&](const msg_handle &m) { answer = ostrel::get_revocation_check_cert_from_reply(m); });
    if (exchanged) answer = {{}, exchanged};
    return answer;
}

void print_revocation(const RevocationArgs &a, const ostrel::revocation_result &answer, const RevocationReading &r) {
    if (!a.json) {
        Output::write(a.cert + ": " + r.verdict + (r.method ? " (method: " + *r.method + ")" : "") + "\n");
        return;
    }
    json j = {{"certificate", a.cert}, {"revoke_status", answer.revoke_status()}};
    if (r.word) j["status"] = *r.word;
    j["revoke_info"] = answer.revoke_info();
    if (r.method) j["method"] = *r.method;
    Output::json_line(j);
}

}  // namespace

int run_verify(const Globals &g, const VerifyArgs &a) {
    const char *cmd = "verify";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    std::optional<kiv_remote_names> names;
    if (!a.remote.empty() && !(names = ostrel::make_remote_names(a.remote[0], a.remote[1]))) {
        error(cmd, "a remote name has at most 64 characters and no NUL");
        return kExitUsage;
    }
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    const ostrel::outcome<ostrel::verify_result> answer = verify_answer(*s, a, cert, names);
    if (answer.error) return report_failure(cmd, answer.error, a.json);
    const uint32_t status = answer.value.verify_status();
    const VerifyReading reading = read_verify(s->peer(), answer.value);
    if (reading.refusal) return report_failure(cmd, status, *reading.refusal, a.json);
    print_verification(a, cert, status, reading);
    return reading.valid ? kExitOk : kExitNo;
}

int run_revocation(const Globals &g, const RevocationArgs &a) {
    const char *cmd = "revocation-check";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    const ostrel::outcome<ostrel::revocation_result> answer = revocation_answer(*s, a.async, cert);
    if (answer.error) return report_failure(cmd, answer.error, a.json);
    const RevocationReading reading = read_revocation(s->peer(), answer.value);
    if (reading.failure) return report_failure(cmd, answer.value.revoke_status(), *reading.failure, a.json);
    print_revocation(a, answer.value, reading);
    return reading.exit;
}

int run_certs(const Globals &g, const CertsArgs &a) {
    const char *cmd = "certs";
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    ostrel::outcome<ostrel::cert_info_array> all;
    if (a.async) {
        const std::error_code exchanged = async_exchange(
            *s, false, ostrel::create_get_all_cert_info_req(),
            [&](const msg_handle &m) { all = ostrel::get_cert_info_from_reply(m); });
        if (exchanged) all = {ostrel::cert_info_array(), exchanged};
    } else {
        all = ostrel::get_all_cert_info(s->ep());
    }
    if (all.error)
        return report_failure(cmd, ostrel::result_of(all.error), records_error_text(s->peer(), all.error), a.json);
    if (!a.save.empty()) {
        const ostrel::outcome<ostrel::buffer> packed = ostrel::pack_cert_info_to_reply(all.value.records());
        if (packed.error) return report_failure(cmd, packed.error, a.json);
        std::string why;
        if (!write_output(a.save, packed.value.bytes(), &why)) {
            error(cmd, why);
            return kExitInput;
        }
    }
    if (a.json)
        Output::json_line({{"records", records_json(all.value)}});
    else
        Output::write(all.value.empty() ? "no certificates\n" : records_table(all.value));
    return kExitOk;
}

int run_ldap(const Globals &g, const LdapArgs &a) {
    const char *cmd = "ldap-group";
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    const ostrel::outcome<bool> in_use = ostrel::is_ldap_server_group_in_use(s->ep(), a.name.c_str());
    if (in_use.error) return report_failure(cmd, in_use.error, a.json);
    if (a.json)
        Output::json_line({{"group", a.name}, {"in_use", in_use.value}});
    else
        Output::write(a.name + ": " + (in_use.value ? "in use" : "not in use") + "\n");
    return in_use.value ? kExitOk : kExitNo;
}

int run_watch(const Globals &g, const WatchArgs &a) {
    const char *cmd = "watch";
    std::unique_ptr<Session> s =
        open_session(cmd, g, /*watch=*/true, [store = g.store](sim::StoreEvent e) { tell_store_event(store, e); });
    if (!s) return kExitFailed;
    if (const std::error_code ec = ostrel::cert_app_register(s->ep()))
        return report_failure(cmd, ostrel::result_of(ec), "registration for the notifications failed", a.json);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    unsigned seen = 0;
    int status = kExitOk;
    on_notification = [&](msg_handle *msg) {
        ++seen;
        const int type = ostrel::get_cert_notify_type(*msg).value_or(-1);
        const uint32_t opcode = mts_opc_get(msg);
        const char *meaning = notify_type_meaning(s->peer(), type);
        const ostrel::outcome<ostrel::cert_info_array> records = ostrel::get_cert_info_from_notification(*msg);
        if (a.json) {
            json j = {{"notification", seen}, {"type", type}, {"opcode", opcode}};
            if (meaning) j["meaning"] = meaning;
            if (records.error)
                j["error"] = records_error_text(s->peer(), records.error);
            else
                j["records"] = records_json(records.value);
            Output::write(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        } else {
            const size_t n = records.value.size();
            Output::write("notification " + std::to_string(seen) + ": type " + std::to_string(type) +
                          (meaning ? std::string(", ") + meaning : "") + " (opcode " + std::to_string(opcode) + "), " +
                          (records.error ? "unreadable: " + records_error_text(s->peer(), records.error)
                                         : std::to_string(n) + " record" + (n == 1 ? "" : "s")) +
                          "\n");
            if (n != 0) Output::write(records_table(records.value));
        }
        Output::flush();
        if (records.error) status = kExitFailed;
    };

    std::cerr << "watching " << (g.no_sim ? std::string("the certificate service") : s->where())
              << " for certificate notifications; Ctrl-C to stop" << std::endl;
    const std::time_t deadline = a.timeout ? std::time(nullptr) + a.timeout : 0;
    while (!interrupted && (a.count == 0 || seen < a.count) && Output::good()) {
        if (deadline != 0 && std::time(nullptr) >= deadline) break;
        msg_handle msg;
        if (mts_standin_bus_error(s->ep()) != 0) break;  // the bus is gone
        if (!receive(s->ep(), 0, 1, &msg)) continue;  // a second at a time, to notice an interrupt
        if (!ostrel::send_cert_dispatch(msg))
            std::cerr << "ignored a message with opcode " << mts_opc_get(&msg) << std::endl;
        (void)mts_drop(s->ep(), &msg);
        rethrow_callback_failure();
    }
    on_notification = nullptr;
    if (!Output::good()) return kExitInput;  // main tells why
    if (a.count != 0 && seen < a.count && !interrupted) {
        error(cmd, "timed out after " + std::to_string(seen) + " of " + std::to_string(a.count) + " notifications");
        return status == kExitOk ? kExitNo : status;
    }
    return status;
}

}  // namespace ostrel::tool
