// The subcommands that talk to the certificate service: verify,
// revocation-check, certs, ldap-group and watch.
#include <openssl/x509_vfy.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>

#include <mts_standin.h>

#include "commands.h"

namespace ostrel::tool {

namespace {

// The response to an asynchronous request waits this long, as the
// library's own exchange does.
constexpr uint32_t kResponseWait = 10;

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

std::unique_ptr<Session> open_session(const char *command, const Globals &g, bool watch = false) {
    std::string why;
    std::unique_ptr<Session> s = Session::open(g, watch, &why);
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
        remote ? ostrel::send_remote_request(s.ep(), request.value) : ostrel::send_request(s.ep(), request.value);
    if (token.error) return token.error;
    msg_handle msg;
    if (!receive(s.ep(), token.value, kResponseWait, &msg)) return std::make_error_code(std::errc::timed_out);
    bool ran = false;
    on_response = [&](msg_handle *m) {
        ran = true;
        read(*m);
    };
    const bool routed = ostrel::dispatch(msg);
    on_response = nullptr;
    (void)mts_drop(s.ep(), &msg);
    return routed && ran ? std::error_code() : ostrel::make_error_code(ostrel::errc::none);
}

std::string error_text(const std::error_code &ec) {
    return ec.category() == ostrel::result_category() ? result_text(ec) : ec.message();
}

// A record error: the simulator's refusal when it is one, else the result.
std::string records_error_text(const std::error_code &ec) {
    if (ec.category() != ostrel::result_category()) return ec.message();
    return refusal_text(ostrel::result_of(ec)).value_or(result_text(ec));
}

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_signal(int) { interrupted = 1; }

}  // namespace

int run_verify(const Globals &g, const VerifyArgs &a) {
    const char *cmd = "verify";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    const bool remote = !a.remote.empty();
    std::optional<kiv_remote_names> names;
    if (remote && !(names = ostrel::make_remote_names(a.remote[0], a.remote[1]))) {
        error(cmd, "a remote name has at most 64 characters and no NUL");
        return kExitUsage;
    }
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;

    ostrel::outcome<ostrel::verification> answer;
    const char *format = cert.format.c_str();
    if (a.async) {
        const std::error_code exchanged = async_exchange(
            *s, remote,
            remote ? ostrel::make_remote_verify_request(cert.bytes, format, a.flags, a.remote_flags, *names)
                   : ostrel::make_verify_request(cert.bytes, format, a.flags),
            [&](const msg_handle &m) { answer = ostrel::read_verification(m); });
        if (exchanged) answer = {{}, exchanged};
    } else {
        answer = remote ? ostrel::verify_remote(s->ep(), cert.bytes, format, a.flags, a.remote_flags, *names)
                        : ostrel::verify(s->ep(), cert.bytes, format, a.flags);
    }
    if (answer.error) return report_failure(cmd, ostrel::result_of(answer.error), error_text(answer.error), a.json);

    const uint32_t status = answer.value.status();
    const std::string detail(answer.value.detail_text());
    if (std::optional<std::string> refusal = refusal_text(status)) {
        // The service says why in the detail, after the refusal's own text.
        const std::string known = std::string(sim::status_text(status)) + ": ";
        if (detail.rfind(known, 0) == 0) *refusal += ": " + detail.substr(known.size());
        return report_failure(cmd, status, *refusal, a.json);
    }
    const std::string meaning = X509_verify_cert_error_string(static_cast<long>(status));
    if (a.json) {
        json j = {{"certificate", a.cert}, {"format", cert.format}, {"flags", a.flags},   {"valid", status == 0},
                  {"status", status},      {"meaning", meaning},    {"detail", detail}};
        if (remote) {
            j["remote"] = a.remote;
            j["remote_flags"] = a.remote_flags;
        }
        Output::json_line(j);
    } else {
        const std::string verdict =
            status == 0 ? std::string("valid") : "NOT valid: " + meaning + " (status " + std::to_string(status) + ")";
        Output::write(a.cert + ": " + verdict + "\n  detail: " + detail + "\n");
    }
    return status == 0 ? kExitOk : kExitNo;
}

int run_revocation(const Globals &g, const RevocationArgs &a) {
    const char *cmd = "revocation-check";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    ostrel::outcome<ostrel::revocation> answer;
    if (a.async) {
        const std::error_code exchanged =
            async_exchange(*s, false, ostrel::make_revocation_request(cert.bytes, cert.format.c_str()),
                           [&](const msg_handle &m) { answer = ostrel::read_revocation(m); });
        if (exchanged) answer = {{}, exchanged};
    } else {
        answer = ostrel::check_revocation(s->ep(), cert.bytes, cert.format.c_str());
    }
    if (answer.error) return report_failure(cmd, ostrel::result_of(answer.error), error_text(answer.error), a.json);

    const uint32_t status = answer.value.status(), info = answer.value.info();
    if (std::optional<std::string> refusal = refusal_text(status)) return report_failure(cmd, status, *refusal, a.json);
    const char *verdict = status == sim::kRevokeGood      ? "good"
                          : status == sim::kRevokeRevoked ? "revoked"
                          : status == sim::kRevokeUnknown ? "unknown (no CRL covers it)"
                                                          : nullptr;
    if (verdict == nullptr)
        return report_failure(cmd, status, "the service answered with revocation status " + std::to_string(status),
                              a.json);
    const std::string method = info == sim::kMethodCrl    ? "CRL"
                               : info == sim::kMethodNone ? "none"
                                                          : std::to_string(info);
    if (a.json)
        Output::json_line({{"certificate", a.cert},
                           {"revoke_status", status},
                           {"status", status == 0 ? "good" : status == 1 ? "revoked" : "unknown"},
                           {"revoke_info", info},
                           {"method", method}});
    else
        Output::write(a.cert + ": " + verdict + " (method: " + method + ")\n");
    return status == sim::kRevokeGood ? kExitOk : status == sim::kRevokeRevoked ? kExitNo : kExitUnknown;
}

int run_certs(const Globals &g, const CertsArgs &a) {
    const char *cmd = "certs";
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    ostrel::outcome<ostrel::record_array> all;
    if (a.async) {
        const std::error_code exchanged = async_exchange(
            *s, false, ostrel::make_get_all_request(), [&](const msg_handle &m) { all = ostrel::records_from_reply(m); });
        if (exchanged) all = {ostrel::record_array(), exchanged};
    } else {
        all = ostrel::get_all(s->ep());
    }
    if (all.error) return report_failure(cmd, ostrel::result_of(all.error), records_error_text(all.error), a.json);
    if (!a.save.empty()) {
        const ostrel::outcome<ostrel::buffer> packed = ostrel::pack_records(all.value.records());
        if (packed.error) return report_failure(cmd, packed.error, a.json);
        std::string why;
        if (!write_output(a.save, Bytes(packed.value.begin(), packed.value.end()), &why)) {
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
    const ostrel::outcome<bool> in_use = ostrel::ldap_group_in_use(s->ep(), a.name.c_str());
    if (in_use.error) return report_failure(cmd, in_use.error, a.json);
    if (a.json)
        Output::json_line({{"group", a.name}, {"in_use", in_use.value}});
    else
        Output::write(a.name + ": " + (in_use.value ? "in use" : "not in use") + "\n");
    return in_use.value ? kExitOk : kExitNo;
}

int run_watch(const Globals &g, const WatchArgs &a) {
    const char *cmd = "watch";
    std::unique_ptr<Session> s = open_session(cmd, g, /*watch=*/true);
    if (!s) return kExitFailed;
    if (const std::error_code ec = ostrel::register_notifications(s->ep()))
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
        const int type = ostrel::notify_type(*msg).value_or(-1);
        const uint32_t opcode = mts_opc_get(msg);
        const char *meaning = sim::notify_type_text(type);
        const ostrel::outcome<ostrel::record_array> records = ostrel::records_from_notification(*msg);
        if (a.json) {
            json j = {{"notification", seen}, {"type", type}, {"meaning", meaning ? meaning : "?"}, {"opcode", opcode}};
            if (records.error)
                j["error"] = records_error_text(records.error);
            else
                j["records"] = records_json(records.value);
            Output::write(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        } else {
            const size_t n = records.value.size();
            Output::write("notification " + std::to_string(seen) + ": type " + std::to_string(type) + ", " +
                          (meaning ? meaning : "?") + " (opcode " + std::to_string(opcode) + "), " +
                          (records.error ? "unreadable: " + records_error_text(records.error)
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
    while (!interrupted && (a.count == 0 || seen < a.count)) {
        if (deadline != 0 && std::time(nullptr) >= deadline) break;
        msg_handle msg;
        if (mts_standin_bus_error(s->ep()) != 0) break;  // the bus is gone
        if (!receive(s->ep(), 0, 1, &msg)) continue;  // a second at a time, to notice an interrupt
        if (!ostrel::dispatch(msg)) std::cerr << "ignored a message with opcode " << mts_opc_get(&msg) << std::endl;
        (void)mts_drop(s->ep(), &msg);
    }
    on_notification = nullptr;
    if (a.count != 0 && seen < a.count && !interrupted) {
        error(cmd, "timed out after " + std::to_string(seen) + " of " + std::to_string(a.count) + " notifications");
        return status == kExitOk ? kExitNo : status;
    }
    return status;
}

}  // namespace ostrel::tool
