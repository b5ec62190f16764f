// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The subcommands that talk to the certificate service: verify,
// revocation-check, certs, ldap-group and watch.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>

#include <mts_standin.h>

#include <ostrel/wire/service.h>
#include <ostrel_sim_certs.hpp>

#include <openssl/x509_vfy.h>

#include "commands.h"

namespace ostrel::tool {

namespace {

struct Certificate {
    Bytes bytes;
    std::string format;
};

// The certificate file and the format to send it in; the failure when it
// cannot be read or holds no certificate in that format.
std::optional<Failure> load_cert(const std::string &path, const std::string &format, Certificate *out) {
    std::string why;
    std::optional<Bytes> bytes = read_input(path, &why);
    if (!bytes) return plain_failure(kExitInput, why);
    std::optional<std::string> problem;
    out->format = certificate_format(*bytes, format, &problem);
    if (problem) return plain_failure(kExitInput, input_name(path) + ": " + *problem);
    out->bytes = std::move(*bytes);
    return std::nullopt;
}

// The session of a run; null, with the failure told and its exit code in
// |*exit|, when there is none.
std::unique_ptr<Session> open_session(const char *command, const Globals &g, int *exit, bool watch = false,
                                      std::function<void(sim::StoreEvent)> on_store_event = {}) {
    Failure failure;
    std::unique_ptr<Session> s = Session::open(g, watch, &failure, std::move(on_store_event));
    if (!s) *exit = fail(*g.out, command, failure);
    return s;
}

// The failure of an operation of the service.  When nobody answered, it
// says so and how to start a service.
Failure service_failure(const Session &s, const std::error_code &ec) {
    Failure f = result_failure(s.peer(), ec);
    if (s.simulator() != nullptr) return f;
    std::string text;
    if (ec == std::errc::timed_out)
        text = "no certificate service answered within " + std::to_string(wire::kRecvWaitSeconds) + " s" +
               (s.on_bus() ? " on " + s.where() + "; is ostrel-simd still running? (see ostrel-simd(8))"
                           : "; start one with ostrel-simd (see ostrel-simd(8)) or drop --no-sim");
    else if (ec == std::errc::host_unreachable)
        text = s.on_bus() ? "no certificate service answers on " + s.where() + "; start one with ostrel-simd (see ostrel-simd(8))"
                          : "no certificate service is attached in process; start one with ostrel-simd (see "
                            "ostrel-simd(8)) or drop --no-sim";
    if (!text.empty()) {
        f.detail = text;
        f.line = text;  // the advice says more than the errno
    }
    return f;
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
    // The response is awaited as long as the library's own exchange waits,
    // and a failed receive reads as the exchange reports one.
    if (!receive(s.ep(), token.value, wire::kRecvWaitSeconds, &msg)) return ostrel::make_error_code(CERT_ERR_ERRNO(errno));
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
void tell_store_event(const Output &out, const std::string &store, sim::StoreEvent e) {
    const char *what = e == sim::StoreEvent::gone       ? " is gone; waiting for it to come back"
                       : e == sim::StoreEvent::replaced ? " was replaced; reading the new one"
                                                        : " is back";
    note(out, "ostrel watch: the store " + store + what);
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

void print_verification(const Globals &g, const Session &s, const VerifyArgs &a, const Certificate &cert,
                        uint32_t status, const VerifyReading &r) {
    if (!g.json()) {
        g.out->write(a.cert + ": " + r.verdict + "\n  detail: " + r.detail + "\n");
        return;
    }
    const bool remote = !a.remote.empty();
    json j = {{"certificate", a.cert},
              {"format", cert.format},
              {"flags", a.flags},
              {"valid", r.valid},
              {"meaning", r.meaning.empty() ? json(nullptr) : json(r.meaning)},
              {"detail", r.detail},
              {"remote", remote ? json(a.remote) : json(nullptr)},
              {"remote_flags", remote ? json(a.remote_flags) : json(nullptr)},
              {"road", s.road()}};
    put_status(j, "status", status);
    g.out->json_line(j);
}

// Why the simulator's revocation check of |cert| is unknown, in OpenSSL's
// words: the CRL error of a verification with the flags the check answers
// with; nullopt when that verification stops at something else first.
std::optional<std::string> unknown_revocation_reason(const Session &s, const Certificate &cert) {
    const ostrel::outcome<ostrel::verify_result> v =
        ostrel::verify_cert(s.ep(), cert.bytes, cert.format.c_str(), sim::kRevocationFlags);
    if (v.error) return std::nullopt;
    const auto status = static_cast<int>(v.value.verify_status());
    if (!sim::is_crl_error(status)) return std::nullopt;
    return X509_verify_cert_error_string(status);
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

void print_revocation(const Globals &g, const Session &s, const RevocationArgs &a,
                      const ostrel::revocation_result &answer, const RevocationReading &r) {
    if (!g.json()) {
        g.out->write(a.cert + ": " + r.verdict + (r.method ? " (method: " + *r.method + ")" : "") + "\n");
        return;
    }
    json j = {{"certificate", a.cert},
              {"verdict", r.word ? json(*r.word) : json(nullptr)},
              {"method", r.method ? json(*r.method) : json(nullptr)},
              {"road", s.road()}};
    put_status(j, "revoke_status", answer.revoke_status());
    put_status(j, "revoke_info", answer.revoke_info());
    g.out->json_line(j);
}

// The failure of a request that the service refused with |status|: told as
// |line| says.
Failure refusal_failure(const Session &s, uint32_t status, const std::string &line) {
    Failure f = result_failure(s.peer(), ostrel::make_error_code(status));
    f.line = line;
    return f;
}

}  // namespace

int run_verify(const Globals &g, const VerifyArgs &a) {
    const char *cmd = "verify";
    Certificate cert;
    if (const std::optional<Failure> f = load_cert(a.cert, a.format, &cert)) return fail(*g.out, cmd, *f);
    std::optional<kiv_remote_names> names;
    if (!a.remote.empty() && !(names = ostrel::make_remote_names(a.remote[0], a.remote[1])))
        return fail(*g.out, cmd, plain_failure(kExitUsage, "a remote name has at most 64 bytes and no NUL"));
    int exit = kExitFailed;
    std::unique_ptr<Session> s = open_session(cmd, g, &exit);
    if (!s) return exit;
    const ostrel::outcome<ostrel::verify_result> answer = verify_answer(*s, a, cert, names);
    if (answer.error) return fail(*g.out, cmd, service_failure(*s, answer.error));
    const uint32_t status = answer.value.verify_status();
    const VerifyReading reading = read_verify(s->peer(), answer.value);
    if (reading.refusal) {
        Failure f = refusal_failure(*s, status, *reading.refusal);
        f.detail = reading.detail;  // the service's own words
        return fail(*g.out, cmd, f);
    }
    print_verification(g, *s, a, cert, status, reading);
    return reading.valid ? kExitOk : kExitNo;
}

int run_revocation(const Globals &g, const RevocationArgs &a) {
    const char *cmd = "revocation-check";
    Certificate cert;
    if (const std::optional<Failure> f = load_cert(a.cert, a.format, &cert)) return fail(*g.out, cmd, *f);
    int exit = kExitFailed;
    std::unique_ptr<Session> s = open_session(cmd, g, &exit);
    if (!s) return exit;
    const ostrel::outcome<ostrel::revocation_result> answer = revocation_answer(*s, a.async, cert);
    if (answer.error) return fail(*g.out, cmd, service_failure(*s, answer.error));
    RevocationReading reading = read_revocation(s->peer(), answer.value);
    if (reading.failure) return fail(*g.out, cmd, refusal_failure(*s, answer.value.revoke_status(), *reading.failure));
    if (reading.word == std::string("unknown"))
        if (std::optional<std::string> why = unknown_revocation_reason(*s, cert)) reading.verdict = "unknown (" + *why + ")";
    print_revocation(g, *s, a, answer.value, reading);
    return reading.exit;
}

int run_certs(const Globals &g, const CertsArgs &a) {
    const char *cmd = "certs";
    if (a.save == "-" && g.json())
        return fail(*g.out, cmd, plain_failure(kExitUsage, "--save - and --json would both write standard output"));
    int exit = kExitFailed;
    std::unique_ptr<Session> s = open_session(cmd, g, &exit);
    if (!s) return exit;
    ostrel::outcome<ostrel::cert_info_array> all;
    if (a.async) {
        const std::error_code exchanged = async_exchange(
            *s, false, ostrel::create_get_all_cert_info_req(),
            [&](const msg_handle &m) { all = ostrel::get_cert_info_from_reply(m); });
        if (exchanged) all = {ostrel::cert_info_array(), exchanged};
    } else {
        all = ostrel::get_all_cert_info(s->ep());
    }
    if (all.error) return fail(*g.out, cmd, service_failure(*s, all.error));
    if (!a.save.empty()) {
        const ostrel::outcome<ostrel::buffer> packed = ostrel::pack_cert_info_to_reply(all.value.records());
        if (packed.error) return fail(*g.out, cmd, result_failure(s->peer(), packed.error));
        const char *hint = "give --save FILE, or a pipe";
        if (const std::optional<Failure> f = write_output(*g.out, a.save, packed.value.bytes(), true, hint))
            return fail(*g.out, cmd, *f);
        if (a.save == "-") return kExitOk;  // the payload is the output
    }
    // One reply carries at most CERT_INFO_MAX_ENTRIES records: a full one
    // may stand for a larger store.
    const bool full = all.value.size() >= CERT_INFO_MAX_ENTRIES;
    if (g.json()) {
        g.out->json_line({{"records", records_json(all.value)}, {"full", full}, {"road", s->road()}});
    } else {
        g.out->write(all.value.empty() ? "no certificates\n" : records_table(all.value, g.out->table_width()));
        if (full)
            g.out->write("(" + std::to_string(CERT_INFO_MAX_ENTRIES) +
                          " records, the most one reply carries: the store may hold more)\n");
    }
    return kExitOk;
}

int run_ldap(const Globals &g, const LdapArgs &a) {
    const char *cmd = "ldap-group";
    int exit = kExitFailed;
    std::unique_ptr<Session> s = open_session(cmd, g, &exit);
    if (!s) return exit;
    const ostrel::outcome<bool> in_use = ostrel::is_ldap_server_group_in_use(s->ep(), a.name.c_str());
    if (in_use.error) return fail(*g.out, cmd, service_failure(*s, in_use.error));
    if (g.json())
        g.out->json_line({{"group", a.name}, {"in_use", in_use.value}, {"road", s->road()}});
    else
        g.out->write(a.name + ": " + (in_use.value ? "in use" : "not in use") + "\n");
    return in_use.value ? kExitOk : kExitNo;
}

namespace {

// Prints notification number |seen|; false when its records cannot be read.
bool print_notification(const Globals &g, const Session &s, unsigned seen, const msg_handle &msg) {
    const Peer peer = s.peer();
    const int type = ostrel::get_cert_notify_type(msg).value_or(-1);
    const uint32_t opcode = mts_opc_get(&msg);
    const char *meaning = notify_type_meaning(peer, type);
    const ostrel::outcome<ostrel::cert_info_array> records = ostrel::get_cert_info_from_notification(msg);
    if (g.json()) {
        json j = {{"notification", seen}, {"type", type}, {"opcode", opcode},
                  {"meaning", meaning ? json(meaning) : json(nullptr)}, {"records", nullptr}, {"error", nullptr},
                  {"road", s.road()}};
        if (records.error)
            j["error"] = error_json(result_failure(peer, records.error))["error"];
        else
            j["records"] = records_json(records.value);
        g.out->json_line(j);
    } else {
        const size_t n = records.value.size();
        g.out->write("notification " + std::to_string(seen) + ": type " + std::to_string(type) +
                      (meaning ? std::string(", ") + meaning : "") + " (opcode " + std::to_string(opcode) + "), " +
                      (records.error ? "unreadable: " + records_error_text(peer, records.error)
                                     : std::to_string(n) + " record" + (n == 1 ? "" : "s")) +
                      "\n");
        if (n != 0) g.out->write(records_table(records.value, g.out->table_width()));
    }
    g.out->flush();
    return !records.error;
}

// Receives and dispatches messages until interrupted, |a|'s limits are
// reached, the bus is gone or the output fails; |*seen| counts the
// notifications.  The errno that ended the bus's connection, else 0: a
// receive ends at once when the connection closes.
int watch_loop(Output &out, const Session &s, const WatchArgs &a, const unsigned *seen) {
    const std::time_t deadline = a.timeout ? std::time(nullptr) + a.timeout : 0;
    uint32_t lost = 0;  // as last reported
    while (!interrupted && (a.count == 0 || *seen < a.count) && out.good()) {
        if (deadline != 0 && std::time(nullptr) >= deadline) break;
        msg_handle msg;
        if (const int gone = mts_standin_bus_error(s.ep()); gone != 0) return gone;
        if (!receive(s.ep(), 0, 1, &msg)) continue;  // a second at a time, to notice an interrupt
        if (!ostrel::send_cert_dispatch(msg))
            note(out, "ignored a message with opcode " + std::to_string(mts_opc_get(&msg)));
        (void)mts_drop(s.ep(), &msg);
        rethrow_callback_failure();
        if (const uint32_t now = mts_standin_notifications_lost(s.ep()); now != lost) {
            note(out, "the bus dropped " + std::to_string(now - lost) + " notification" + (now - lost == 1 ? "" : "s") +
                 " that this watch read too slowly (" + std::to_string(now) + " in all)");
            lost = now;
        }
    }
    return 0;
}

}  // namespace

int run_watch(const Globals &g, const WatchArgs &a) {
    const char *cmd = "watch";
    // A stream of notifications: one line of JSON each.
    if (g.json()) g.out->configure(g.out->quiet(), JsonStyle::compact);
    int exit = kExitFailed;
    std::unique_ptr<Session> s = open_session(cmd, g, &exit, /*watch=*/true,
                                              [out = g.out, store = g.store](sim::StoreEvent e) { tell_store_event(*out, store, e); });
    if (!s) return exit;
    if (const std::error_code ec = ostrel::cert_app_register(s->ep())) {
        Failure f = service_failure(*s, ec);
        f.line = "registration for the notifications failed: " + f.line;
        return fail(*g.out, cmd, f);
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    unsigned seen = 0;
    int status = kExitOk;
    on_notification = [&](msg_handle *msg) {
        if (!print_notification(g, *s, ++seen, *msg)) status = kExitFailed;
    };
    note(*g.out, "watching " + (g.no_sim ? std::string("the certificate service") : s->where()) +
         " for certificate notifications; Ctrl-C to stop");
    const int gone = watch_loop(*g.out, *s, a, &seen);
    on_notification = nullptr;
    if (!g.out->good()) return kExitInput;  // main tells why
    if (gone != 0)
        return fail(*g.out, cmd, plain_failure(kExitFailed, "the bus at " + s->bus() + " went away: " + std::strerror(gone)));
    if (a.count != 0 && seen < a.count && !interrupted) {
        const std::string text =
            "timed out after " + std::to_string(seen) + " of " + std::to_string(a.count) + " notifications";
        return fail(*g.out, cmd, plain_failure(status == kExitOk ? kExitNo : status, text));
    }
    return status;
}

}  // namespace ostrel::tool
