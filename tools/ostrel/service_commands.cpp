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
        static const char pem_start[] = "-----BEGIN";
        const auto *begin = reinterpret_cast<const char *>(out->bytes.data());
        const std::string_view text(begin, out->bytes.size());
        out->format = text.find(pem_start) != std::string_view::npos ? "PEM" : "DER";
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

// Sends a request built by the caller asynchronously, receives its response
// and has the dispatcher hand it to |read| (through the response callback).
// Returns 0 or a result code, with |*why| set when the tool itself gave up.
uint32_t async_exchange(const Session &s, bool remote, uint8_t *request, uint32_t len,
                        const std::function<void(msg_handle *)> &read, std::string *why) {
    HeapBytes owned(request);
    uint32_t token = 0;
    const uint32_t sent = remote ? kiv_send_cert_app_req_remote(s.ep(), request, len, &token)
                                 : kiv_send_cert_app_req(s.ep(), request, len, &token);
    owned.reset();  // the request stays ours: release it once sent
    if (sent != 0) return sent;
    msg_handle msg;
    if (!receive(s.ep(), token, kResponseWait, &msg)) {
        *why = "no response within " + std::to_string(kResponseWait) + " seconds";
        return CERT_ERR_ERRNO(ETIMEDOUT);
    }
    bool ran = false;
    on_response = [&](msg_handle *m) {
        ran = true;
        read(m);
    };
    const int32_t routed = kiv_send_cert_dispatch(&msg);
    on_response = nullptr;
    (void)mts_drop(s.ep(), &msg);
    if (routed != 0 || !ran) {
        *why = "the response was not dispatched to the response callback";
        return CERT_RESULT_NONE;
    }
    return 0;
}

std::string detail_text(const kiv_verify_result &r) {
    const auto *p = reinterpret_cast<const char *>(r.verify_detail);
    return std::string(p, strnlen(p, sizeof r.verify_detail));
}

volatile std::sig_atomic_t interrupted = 0;
extern "C" void on_signal(int) { interrupted = 1; }

}  // namespace

int run_verify(const Globals &g, const VerifyArgs &a) {
    const char *cmd = "verify";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    const bool remote = !a.remote.empty();
    kiv_remote_names names;
    std::memset(&names, 0, sizeof names);
    if (remote) {
        for (const std::string &n : a.remote)
            if (n.size() > sizeof names.remote_name_1) {
                error(cmd, "a remote name has at most 64 characters: " + n);
                return kExitUsage;
            }
        std::memcpy(names.remote_name_1, a.remote[0].data(), a.remote[0].size());
        std::memcpy(names.remote_name_2, a.remote[1].data(), a.remote[1].size());
    }
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;

    const auto len = static_cast<uint32_t>(cert.bytes.size());
    kiv_verify_result result;
    std::memset(&result, 0, sizeof result);
    uint32_t rc = 0;
    std::string why;
    if (a.async) {
        uint8_t *req = nullptr;
        uint32_t req_len = 0;
        rc = remote ? create_kiv_verify_cert_req_remote(cert.bytes.data(), cert.format.c_str(), len, a.flags, &req,
                                                        &req_len, a.remote_flags, &names)
                    : create_kiv_verify_cert_req(cert.bytes.data(), cert.format.c_str(), len, a.flags, &req, &req_len);
        if (rc == 0) {
            uint32_t status = 0;
            rc = async_exchange(*s, remote, req, req_len,
                                [&](msg_handle *m) { status = kiv_get_verify_cert_from_reply(m, &result); }, &why);
            if (rc == 0) rc = status;
        }
    } else {
        rc = remote ? kiv_verify_cert_remote(s->ep(), cert.bytes.data(), cert.format.c_str(), len, a.flags,
                                             a.remote_flags, &names, &result)
                    : kiv_verify_cert(s->ep(), cert.bytes.data(), cert.format.c_str(), len, a.flags, &result);
    }
    if (auto failure = failure_text(rc)) {
        // A refusal of the service says why in the detail.
        if (const char *refusal = sim::status_text(rc)) {
            const std::string detail = detail_text(result), known = std::string(refusal) + ": ";
            if (detail.rfind(known, 0) == 0) *failure += ": " + detail.substr(known.size());
        }
        return report_failure(cmd, rc, why.empty() ? *failure : why + "; " + *failure, a.json);
    }

    const std::string meaning = X509_verify_cert_error_string(static_cast<long>(rc));
    const std::string detail = detail_text(result);
    if (a.json) {
        json j = {{"certificate", a.cert}, {"format", cert.format}, {"flags", a.flags},   {"valid", rc == 0},
                  {"status", rc},          {"meaning", meaning},    {"detail", detail}};
        if (remote) {
            j["remote"] = a.remote;
            j["remote_flags"] = a.remote_flags;
        }
        Output::json_line(j);
    } else {
        const std::string verdict =
            rc == 0 ? std::string("valid") : "NOT valid: " + meaning + " (status " + std::to_string(rc) + ")";
        Output::write(a.cert + ": " + verdict + "\n  detail: " + detail + "\n");
    }
    return rc == 0 ? kExitOk : kExitNo;
}

int run_revocation(const Globals &g, const RevocationArgs &a) {
    const char *cmd = "revocation-check";
    Certificate cert;
    if (!load_cert(cmd, a.cert, a.format, &cert)) return kExitInput;
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    const auto len = static_cast<uint32_t>(cert.bytes.size());
    kiv_revocation_result result{0, 0};
    uint32_t rc = 0;
    std::string why;
    if (a.async) {
        uint8_t *req = nullptr;
        uint32_t req_len = 0;
        rc = create_kiv_revocation_check_cert_req(cert.bytes.data(), cert.format.c_str(), len, &req, &req_len);
        if (rc == 0) {
            uint32_t status = 0;
            rc = async_exchange(
                *s, false, req, req_len,
                [&](msg_handle *m) { status = kiv_get_revocation_check_cert_from_reply(m, &result); }, &why);
            if (rc == 0) rc = status;
        }
    } else {
        rc = kiv_revocation_check_cert(s->ep(), cert.bytes.data(), cert.format.c_str(), len, &result);
    }
    if (auto failure = failure_text(rc))
        return report_failure(cmd, rc, why.empty() ? *failure : why + "; " + *failure, a.json);

    const char *status = rc == sim::kRevokeGood      ? "good"
                         : rc == sim::kRevokeRevoked ? "revoked"
                         : rc == sim::kRevokeUnknown ? "unknown (no CRL covers it)"
                                                     : nullptr;
    const std::string method = result.revoke_info == sim::kMethodCrl    ? "CRL"
                               : result.revoke_info == sim::kMethodNone ? "none"
                                                                        : std::to_string(result.revoke_info);
    if (status == nullptr)
        return report_failure(cmd, rc, "the service answered with revocation status " + std::to_string(rc), a.json);
    if (a.json)
        Output::json_line({{"certificate", a.cert},
                           {"revoke_status", rc},
                           {"status", rc == 0 ? "good" : rc == 1 ? "revoked" : "unknown"},
                           {"revoke_info", result.revoke_info},
                           {"method", method}});
    else
        Output::write(a.cert + ": " + status + " (method: " + method + ")\n");
    return rc == sim::kRevokeGood ? kExitOk : rc == sim::kRevokeRevoked ? kExitNo : kExitUnknown;
}

int run_certs(const Globals &g, const CertsArgs &a) {
    const char *cmd = "certs";
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    kiv_cert_info *raw = nullptr;
    uint32_t n = 0;
    uint32_t rc = 0;
    std::string why;
    if (a.async) {
        uint8_t *req = nullptr;
        uint32_t req_len = 0;
        rc = create_kiv_get_all_cert_info_req(&req, &req_len);
        if (rc == 0) {
            uint32_t decoded = 0;
            rc = async_exchange(
                *s, false, req, req_len, [&](msg_handle *m) { decoded = kiv_get_cert_info_from_reply(m, &raw, &n); },
                &why);
            if (rc == 0) rc = decoded;
        }
    } else {
        rc = kiv_get_all_cert_info(s->ep(), &raw, &n);
    }
    Records records(raw);
    if (rc != 0) {
        const std::optional<std::string> failure = failure_text(rc);
        const std::string text = failure ? *failure : "the service answered with status " + hex32(rc);
        return report_failure(cmd, rc, why.empty() ? text : why + "; " + text, a.json);
    }
    if (!a.save.empty()) {
        uint8_t *reply = nullptr;
        uint32_t reply_len = 0;
        const uint32_t packed = pack_cert_info_to_reply(records.get(), static_cast<int32_t>(n), &reply, &reply_len);
        HeapBytes owned(reply);
        if (packed != 0) return report_failure(cmd, packed, *failure_text(packed), a.json);
        if (!write_output(a.save, Bytes(reply, reply + reply_len), &why)) {
            error(cmd, why);
            return kExitInput;
        }
    }
    if (a.json)
        Output::json_line({{"records", records_json(records.get(), n)}});
    else
        Output::write(n == 0 ? "no certificates\n" : records_table(records.get(), n));
    return kExitOk;
}

int run_ldap(const Globals &g, const LdapArgs &a) {
    const char *cmd = "ldap-group";
    std::unique_ptr<Session> s = open_session(cmd, g);
    if (!s) return kExitFailed;
    const uint32_t answer = is_ldap_server_group_in_use(s->ep(), a.name.c_str());
    // A failure is never 0, and is one of these three.
    if (CERT_IS_ERRNO(answer) || answer == CERT_RESULT_NONE || answer == CERT_ERR_NO_MEMORY)
        return report_failure(cmd, answer, *library_code_text(answer), a.json);
    if (a.json)
        Output::json_line({{"group", a.name}, {"in_use", answer != 0}, {"answer", answer}});
    else
        Output::write(a.name + ": " + (answer != 0 ? "in use" : "not in use") + "\n");
    return answer != 0 ? kExitOk : kExitNo;
}

int run_watch(const Globals &g, const WatchArgs &a) {
    const char *cmd = "watch";
    std::unique_ptr<Session> s = open_session(cmd, g, /*watch=*/true);
    if (!s) return kExitFailed;
    if (kiv_cert_app_register(s->ep()) != 0) return report_failure(cmd, CERT_RESULT_NONE, "registration failed", a.json);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    unsigned seen = 0;
    int status = kExitOk;
    on_notification = [&](msg_handle *msg) {
        ++seen;
        const int32_t type = kiv_get_cert_notify_type(msg);
        const uint32_t opcode = mts_opc_get(msg);
        const char *meaning = sim::notify_type_text(type);
        kiv_cert_info *raw = nullptr;
        uint32_t n = 0;
        const uint32_t rc = kiv_get_cert_info_from_notification(msg, &raw, &n);
        Records records(raw);
        if (a.json) {
            json j = {{"notification", seen}, {"type", type}, {"meaning", meaning ? meaning : "?"}, {"opcode", opcode}};
            if (rc == 0)
                j["records"] = records_json(records.get(), n);
            else
                j["error"] = failure_text(rc).value_or("status " + hex32(rc));
            Output::write(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        } else {
            Output::write("notification " + std::to_string(seen) + ": type " + std::to_string(type) + ", " +
                          (meaning ? meaning : "?") + " (opcode " + std::to_string(opcode) + "), " +
                          (rc == 0 ? std::to_string(n) + " record" + (n == 1 ? "" : "s")
                                   : "unreadable: " + failure_text(rc).value_or("status " + hex32(rc))) +
                          "\n");
            if (rc == 0 && n != 0) Output::write(records_table(records.get(), n));
        }
        Output::flush();
        if (rc != 0) status = kExitFailed;
    };

    std::cerr << "watching " << (g.no_sim ? std::string("the certificate service") : g.store)
              << " for certificate notifications; Ctrl-C to stop" << std::endl;
    const std::time_t deadline = a.timeout ? std::time(nullptr) + a.timeout : 0;
    while (!interrupted && (a.count == 0 || seen < a.count)) {
        if (deadline != 0 && std::time(nullptr) >= deadline) break;
        msg_handle msg;
        if (!receive(s->ep(), 0, 1, &msg)) continue;  // a second at a time, to notice an interrupt
        if (kiv_send_cert_dispatch(&msg) != 0)
            std::cerr << "ignored a message with opcode " << mts_opc_get(&msg) << std::endl;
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
