// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// What `ostrel monitor` says about one copy from the bus: its sides,
// opcode, token, and the payload read with the library's own readers and
// the wire layouts.
#include "monitor_decode.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include <ostrel/ossl_ptr.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>
#include <ostrel_sim_names.hpp>
#include <ostrel_sim_calls.hpp>
#include <ostrel_sim_clock.hpp>
#include <ostrel_sim_control.hpp>
#include <ostrel_sim_text.hpp>

namespace ostrel::tool {

namespace {

using mts_bus::Kind;

// Turns one copy from the bus into a JSON object and a line of text. decode_copy fills in the
// sides and the frame's header fields, ends early for notes, unreachable and option frames, and
// hands other payloads to control, request or delivered, the last of which passes them to records
// or reply. These readers report input they cannot read as an "error" member of the object they
// return. The keys they choose are shared ground: summary and gist read the same objects back by
// key to word the line and the "summary" member.
const char *format_name(uint32_t f) { return f == CERT_FORMAT_PEM ? "PEM" : f == CERT_FORMAT_DER ? "DER" : "?"; }

// The subject of a certificate in |format|, or why there is none.
std::string subject_of(uint32_t format, const uint8_t *cert, size_t len) {
    // x owns the certificate whichever branch parses it and stays null when parsing fails, so one
    // check after both branches is enough.
    ostrel::ossl_ptr<X509> x;
    if (format == CERT_FORMAT_PEM) {
        // The BIO reads the caller's bytes in place, so it must not outlive them; it is freed at
        // the end of this block.
        ostrel::ossl_ptr<BIO> bio(BIO_new_mem_buf(cert, static_cast<int>(len)));
        if (bio) x.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
        // Any format but PEM is tried as DER, even one that format_name shows as "?". d2i_X509
        // moves the pointer it is given, hence the separate p.
        const unsigned char *p = cert;
        x.reset(d2i_X509(nullptr, &p, static_cast<long>(len)));
    }
    if (!x) return "(not a readable certificate)";
    // The name belongs to x and is not freed here; its text has to be made before x goes out of
    // scope.
    return sim::name_text(X509_get_subject_name(x.get())).value_or("(unreadable name)");
}

// Reads a verify or a revocation check request, as |verify| says. The cursor must stand at the
// start of that layout, so a caller with anything in front of it reads that first. The two layouts
// are different types, so each branch lifts out the format and the certificate for the common end.
json cert_request(ostrel::wire::ReadCursor &r, bool verify) {
    json j;
    uint32_t format = 0;
    const uint8_t *cert = nullptr;
    size_t len = 0;
    if (verify) {
        ostrel::wire::VerifyRequest v{};
        if (!ostrel::wire::decode(r, &v)) return {{"error", "verify request cut short"}};
        j = {{"request", "verify"}, {"flags", v.head.verify_flags}};
        format = v.head.cert_format, cert = v.cert, len = v.cert_len;
    } else {
        ostrel::wire::RevocationRequest v{};
        if (!ostrel::wire::decode(r, &v)) return {{"error", "revocation check request cut short"}};
        j = {{"request", "revocation-check"}};
        format = v.head.cert_format, cert = v.cert, len = v.cert_len;
    }
    j["format"] = format_name(format);
    j["subject"] = subject_of(format, cert, len);
    return j;
}

// Gives "unknown" rather than null for other opcodes; decode_copy compares with that word to fall
// back to the number, so the two must agree.
const char *control_name(uint32_t opcode) {
    switch (opcode) {
    case ostrel::wire::kControlAddFault: return "add-fault";
    case ostrel::wire::kControlListFaults: return "list-faults";
    case ostrel::wire::kControlClearFaults: return "clear-faults";
    case ostrel::wire::kControlIdentify: return "identify";
    case ostrel::wire::kControlListCalls: return "list-calls";
    case ostrel::wire::kControlResetCalls: return "reset-calls";
    case ostrel::wire::kControlClock: return "clock";
    default: return "unknown";
    }
}

// How the service's clock stands: {"mode", "value", "now"}.
json clock_json(const ostrel::wire::ClockState &c) {
    // The mode word is the index, so the order here is that of the wire values: 1 gives "offset".
    // The bound in the next statement has to grow with this table; 3 and above give "?".
    static constexpr const char *kModes[] = {"real", "offset", "frozen"};
    return {{"mode", c.mode < 3 ? kModes[c.mode] : "?"},
            {"value", ostrel::wire::signed_u64(c.value)},
            {"now", ostrel::sim::when_text(ostrel::wire::signed_u64(c.now))}};
}

// What a control answer of 0 carries after its status word: the faults, the
// identity, the clock, or text.
void control_body(uint32_t opcode, ostrel::wire::ReadCursor &r, json &j) {
    // The cursor stands just past the status word, which control has read. A failed read sets
    // "error" in j and leaves what control put there.
    if (opcode == ostrel::wire::kControlListFaults) {
        ostrel::wire::FaultListHead head{};
        // The cast to void lets a function without a result store the error and leave in one
        // statement.
        if (!ostrel::wire::decode_fault_list(r, &head)) return void(j["error"] = "the fault list does not read");
        // Collected apart from j and attached after the loop, so an entry that does not read
        // leaves an error and no partial list.
        json faults = json::array();
        for (uint32_t i = 0; i < head.count; ++i) {
            ostrel::wire::FaultEntry e{};
            if (!ostrel::wire::decode(r, &e)) return void(j["error"] = "the fault list does not read");
            faults.push_back({{"id", e.id}, {"fault", e.fault}, {"hit", ostrel::wire::join_u64(e.hit)},
                              {"matched", ostrel::wire::join_u64(e.matched)}});
        }
        j["faults"] = faults;
    } else if (opcode == ostrel::wire::kControlIdentify) {
        ostrel::wire::Identity id{};
        if (!ostrel::wire::decode(r, &id)) return void(j["error"] = "the identity does not read");
        j["identity"] = {{"name", id.name},
                         {"version", id.version},
                         {"store", id.store},
                         {"runtime_store", id.runtime_store},
                         {"flags", id.flags}};
        // The clock after the identity is optional: an answer that ends before it is still
        // complete and merely has no "clock".
        ostrel::wire::ClockState clock{};
        if (ostrel::wire::decode(r, &clock)) j["identity"]["clock"] = clock_json(clock);
    } else if (opcode == ostrel::wire::kControlClock) {
        ostrel::wire::ClockState clock{};
        if (!ostrel::wire::decode(r, &clock)) return void(j["error"] = "the clock does not read");
        j["clock"] = clock_json(clock);
    } else if (opcode == ostrel::wire::kControlListCalls) {
        ostrel::wire::CallListHead head{};
        if (!ostrel::wire::decode(r, &head)) return void(j["error"] = "the call list does not read");
        // Just the count from the head is reported; the entries behind it are not read.
        j["calls"] = head.count;
    } else {
        // Every other opcode, unknown ones included, has the rest of its answer shown as text.
        j["text"] = std::string(reinterpret_cast<const char *>(r.position()), r.remaining());
    }
}

// A request to ostrel-simd's control address, or its answer: the status
// word, then what the request asks for, or text that says why not.
json control(uint32_t opcode, bool response, const uint8_t *p, size_t len) {
    json j = {{"control", control_name(opcode)}};
    ostrel::wire::ReadCursor r(p, len);
    uint32_t status = 0;
    if (!response) {
        ostrel::wire::ClockAsk ask{};
        static constexpr const char *kOps[] = {"show", "set", "advance", "real"};
        // Only clock and add-fault requests add a member of their own. A clock request that does
        // not decode, or an add-fault without bytes, leaves the control name alone and no error.
        if (opcode == ostrel::wire::kControlClock && ostrel::wire::decode(r, &ask))
            j["clock"] = {{"op", ask.op < 4 ? kOps[ask.op] : "?"},
                          {"value", ostrel::wire::signed_u64(ask.value)},
                          {"frozen", ask.frozen != 0}};
        else if (opcode == ostrel::wire::kControlAddFault && len != 0)
            j["fault"] = std::string(reinterpret_cast<const char *>(p), len);
        return j;
    }
    // The comma stores the error first and then yields j, so "control" stays beside "error" in the
    // result.
    if (!r.get_u32(&status)) return j["error"] = "cut short", j;
    j["status"] = status;
    if (status == 0)
        control_body(opcode, r, j);
    else
        j["text"] = std::string(reinterpret_cast<const char *>(r.position()), r.remaining());
    return j;
}

// Reads a request from the start of its payload. The opcode picks the layout, and for
// CERT_OPC_APP_REQ the leading type word picks further.
json request(uint32_t opcode, ostrel::wire::ReadCursor &r) {
    if (opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        ostrel::wire::LdapQuery q{};
        if (!ostrel::wire::decode(r, &q)) return {{"error", "LDAP group query without its NUL"}};
        return {{"request", "ldap-group"}, {"group", std::string(q.name, q.name_len)}};
    }
    if (opcode == CERT_OPC_APP_REQ_REMOTE) {
        kiv_remote_names names;
        // The two names come before an ordinary verify request. This decode moves r past them, so
        // it has to run before cert_request.
        if (!ostrel::wire::decode(r, &names)) return {{"error", "remote verify request cut short"}};
        json j = cert_request(r, true);
        // cert_request has set "verify" here, or returned an error with no "request" at all;
        // either way the object now names the remote request.
        j["request"] = "remote-verify";
        // A name may fill its field without a NUL, so strnlen stops at the field's size.
        j["names"] = {std::string(names.remote_name_1, strnlen(names.remote_name_1, sizeof names.remote_name_1)),
                      std::string(names.remote_name_2, strnlen(names.remote_name_2, sizeof names.remote_name_2))};
        return j;
    }
    uint32_t type = 0;
    // The type is read through a copy of the cursor. r stays at the start because the layouts that
    // cert_request decodes begin with that same word.
    if (opcode != CERT_OPC_APP_REQ || !ostrel::wire::ReadCursor(r).get_u32(&type)) return {{"error", "unknown request"}};
    if (type == CERT_REQ_GET_ALL_CERT_INFO) return {{"request", "get-all"}};
    if (type == CERT_REQ_VERIFY || type == CERT_REQ_REVOCATION_CHECK) return cert_request(r, type == CERT_REQ_VERIFY);
    return {{"error", "request type " + std::to_string(type) + " is none the service knows"}};
}

// A certificate information reply (a get-all reply or a notification): a
// nonzero reply_status is the service's answer, not a count of records,
// and a reply shorter than its reply_data_len was cut on its way.
json records(const uint8_t *p, size_t len, const char *what, size_t table_width, std::string *table) {
    ostrel::wire::ReadCursor r(p, len);
    ostrel::wire::CertInfoReplyHead head{};
    // The head is read first to sort out the answers that hold no records; unpacking later starts
    // again from p, not from this cursor.
    if (!r.get_words(&head)) return {{"reply", what}, {"error", "cut short"}, {"bytes", len}};
    if (head.reply_status != 0)
        return {{"reply", what}, {"status", head.reply_status}, {"text", result_text(head.reply_status)}};
    // Tested before unpacking, so that a truncated reply is told apart from a malformed one and
    // both lengths reach gist.
    if (head.reply_data_len > len)
        return {{"reply", what}, {"error", "cut short"}, {"bytes", len}, {"reply_data_len", head.reply_data_len}};
    // The decoder's trace lines go where the tool sends them (Output).
    const ostrel::outcome<ostrel::cert_info_array> recs =
        ostrel::unpack_cert_info_from_reply(ostrel::byte_view(p, len));
    // The error returns leave *table as it was, and decode_copy adds a table to its line only when
    // the string is not empty.
    if (recs.error) return {{"reply", what}, {"error", "malformed"}, {"text", result_text(recs.error)}};
    *table = records_table(recs.value, table_width);
    return {{"reply", what}, {"records", records_json(recs.value)}};
}

// gist looks for exactly this error text and takes the size from "bytes", so neither can be
// reworded here alone.
json cut_short(const char *what, size_t len) { return {{"reply", what}, {"error", "cut short"}, {"bytes", len}}; }

json reply(uint32_t opcode, const uint8_t *p, size_t len, size_t table_width, std::string *table) {
    // With other opcodes turned away here, whatever is neither LDAP nor CERT_OPC_APP_REQ further
    // down must be the remote one.
    if (opcode != CERT_OPC_APP_REQ && opcode != CERT_OPC_APP_REQ_REMOTE && opcode != CERT_OPC_LDAP_GROUP_IN_USE)
        return {{"error", "an opcode the library does not name"}};
    ostrel::wire::ReadCursor r(p, len);
    // Handled before the type word is read, as this answer is not told apart by one.
    if (opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
        ostrel::wire::LdapReply a{};
        if (!r.get_words(&a)) return cut_short("ldap-group", len);
        return {{"reply", "ldap-group"}, {"answer", a.answer}, {"in_use", a.answer != 0}};
    }
    uint32_t type = 0;
    // A second cursor looks at the type, so r still stands at the start for the layouts below,
    // which include that word.
    if (!ostrel::wire::ReadCursor(p, len).get_u32(&type)) return cut_short("reply", len);
    if (opcode == CERT_OPC_APP_REQ && type == CERT_REQ_GET_ALL_CERT_INFO) return records(p, len, "get-all", table_width, table);
    if (opcode == CERT_OPC_APP_REQ && type == CERT_REQ_REVOCATION_CHECK) {
        ostrel::wire::RevocationReply v{};
        if (!r.get_words(&v)) return cut_short("revocation-check", len);
        return {{"reply", "revocation-check"}, {"request_status", v.head.request_status},
                {"revoke_status", v.result.revoke_status}, {"revoke_info", v.result.revoke_info}};
    }
    // A type with no layout here is no error: gist finds none of its other keys and returns this
    // "reply" text as it is.
    if (opcode == CERT_OPC_APP_REQ && type != CERT_REQ_VERIFY) return {{"reply", "reply type " + std::to_string(type)}};
    // A remote reply gets here whatever its type word holds, since the type tests above apply to
    // CERT_OPC_APP_REQ alone.
    const char *what = opcode == CERT_OPC_APP_REQ_REMOTE ? "remote-verify" : "verify";
    ostrel::wire::VerifyReply v{};
    if (!ostrel::wire::decode(r, &v)) return cut_short(what, len);
    ostrel::verify_result answer{v.result};
    const VerifyReading reading = read_verify(Peer::simulator, answer);
    json j = {{"reply", what}, {"request_status", v.head.request_status}, {"status", answer.verify_status()},
              {"verdict", reading.verdict}, {"detail", reading.detail}};
    // read_verify can leave the verdict empty; its valid flag then supplies the words.
    if (reading.verdict.empty()) j["verdict"] = reading.valid ? "valid" : "not valid";
    return j;
}

// The payload of the response or notification |f|, read.
json delivered(const mts_bus::Frame &f, size_t table_width, std::string *table) {
    if ((f.h.flags & mts_bus::kFlagPayload) == 0) return {{"error", "no payload"}};
    // A delivery without the response flag is a notification, and is read as records whatever its
    // opcode.
    if ((f.h.flags & mts_bus::kFlagResponse) == 0) return records(f.payload, f.h.payload_len, "notification", table_width, table);
    return reply(f.h.opcode, f.payload, f.h.payload_len, table_width, table);
}

json side(uint32_t conn, uint32_t pid, const char *comm) {
    return {{"conn", conn}, {"pid", pid}, {"command", comm}};
}

// Takes an object made by side: a missing "command" or "pid" would make the JSON library throw.
// Command "ostrel" with pid 42 gives "ostrel[42]". The JSON keeps the name as it came; only the
// text goes through printable.
std::string side_text(const json &s) {
    return sim::printable(s["command"].get<std::string>()) + "[" + std::to_string(s["pid"].get<uint32_t>()) + "]";
}

// "registration" covers both directions; decode_copy tells them apart by the frame's value.
const char *kind_of(const mts_bus::Frame &f) {
    switch (f.h.kind) {
    case Kind::send: return "request";
    case Kind::deliver: return (f.h.flags & mts_bus::kFlagResponse) != 0 ? "response" : "notification";
    case Kind::unreachable: return "unreachable";
    case Kind::option: return "registration";
    default: return "other";
    }
}

// UTC in both forms, with the nanoseconds cut, not rounded, to microseconds: 1500000999 gives
// "00:00:01.500000", or "1970-01-01T00:00:01.500000Z" with |iso|.
std::string time_text(uint64_t ns, bool iso) {
    const time_t secs = static_cast<time_t>(ns / 1000000000u);
    tm t{};
    gmtime_r(&secs, &t);
    char out[64];
    std::strftime(out, sizeof out, iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &t);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06u%s", static_cast<unsigned>(ns % 1000000000u / 1000u), iso ? "Z" : "");
    return std::string(out) + frac;
}

// "verify format=PEM subject=CN=..." from a decoded payload; records go
// in the table below the line.
std::string summary(const json &d) {
    std::string out;
    // An object with none of these keys starts the text empty, so {"error": "no payload"} becomes
    // "error=no payload" without a leading space.
    for (const char *lead : {"request", "reply", "control"})
        if (d.contains(lead)) out = d[lead].get<std::string>();
    for (const auto &[key, value] : d.items()) {
        if (key == "request" || key == "reply" || key == "control" || key == "records") continue;
        // Strings go in without quotes and other values as compact JSON. The replace handler
        // matters because dump would otherwise throw on bytes that are not UTF-8.
        std::string text =
            value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out += (out.empty() ? "" : " ") + key + "=" + sim::printable(text);  // one line per message
    }
    if (d.contains("records")) out += " records=" + std::to_string(d["records"].size());
    return out;
}

}  // namespace

std::string status_word(uint32_t s) {
    if (s < 0x10000) return std::to_string(s);
    char out[16];
    std::snprintf(out, sizeof out, "0x%08X", s);
    return out;
}

// The order of the tests is the order of precedence: an error first, then the kind of answer, and
// the bare reply name when nothing else fits. |decoded| must be a JSON object, as value() throws
// on anything else.
std::string gist(const json &d) {
    // A missing key reads as 0, so an object without "request_status" passes the test for a failed
    // request.
    const auto u32 = [&](const char *key) { return d.value(key, uint32_t{0}); };
    const std::string error = d.value("error", std::string());
    // With "bytes" 100 and "reply_data_len" 2000 this gives "cut short (100 of 2000 bytes)";
    // without the second key, "cut short (100 bytes)".
    if (error == "cut short") {
        std::string out = "cut short (" + std::to_string(d.value("bytes", size_t{0}));
        if (d.contains("reply_data_len")) out += " of " + std::to_string(u32("reply_data_len"));
        return out + " bytes)";
    }
    if (!error.empty()) return error;
    const std::string what = d.value("reply", std::string());
    if (what == "ldap-group") {
        const uint32_t a = u32("answer");
        // An answer above 1 is shown as a number, though "in_use" in the JSON is true for it: 2
        // gives "answer 2".
        return a == 0 ? "not in use" : a == 1 ? "in use" : "answer " + status_word(a);
    }
    if (d.contains("records")) {
        const size_t n = d["records"].size();
        return std::to_string(n) + (n == 1 ? " record" : " records");
    }
    // Comes before the two status tests because the same object also carries those keys, and a
    // nonzero request status takes their place.
    if (u32("request_status") != 0) return "request status " + status_word(u32("request_status"));
    if (d.contains("revoke_status")) {
        const uint32_t r = u32("revoke_status");
        // Indexed by the status: 1 gives "revoke_status 1 (revoked)", while 3 and above show the
        // number alone.
        static const char *const words[] = {" (good)", " (revoked)", " (unknown)"};
        return "revoke_status " + status_word(r) + (r < 3 ? words[r] : "");
    }
    // Serves a verify reply as well as the nonzero reply_status that records stores under the same
    // key.
    if (d.contains("status")) return "status " + status_word(u32("status"));
    return what;
}

// For deliver frames only, as delivered takes a frame without the response flag for a
// notification. The table is thrown away.
std::string delivered_gist(const mts_bus::Frame &f) {
    std::string table;
    return gist(delivered(f, 0, &table));
}

const char *opcode_name(uint32_t opcode) {
    switch (opcode) {
    case CERT_OPC_APP_REQ: return "CERT_OPC_APP_REQ";
    case CERT_OPC_APP_REQ_REMOTE: return "CERT_OPC_APP_REQ_REMOTE";
    case CERT_OPC_LDAP_GROUP_IN_USE: return "CERT_OPC_LDAP_GROUP_IN_USE";
    case CERT_OPC_NOTIFY_1: return "CERT_OPC_NOTIFY_1";
    case CERT_OPC_NOTIFY_2: return "CERT_OPC_NOTIFY_2";
    case CERT_OPC_NOTIFY_3: return "CERT_OPC_NOTIFY_3";
    case CERT_OPC_NOTIFY_4: return "CERT_OPC_NOTIFY_4";
    default: return nullptr;
    }
}

Seen decode_copy(const mts_bus::Copy &c, uint32_t dropped, bool hex, size_t table_width, bool is_control) {
    Seen s;
    const mts_bus::CopyHead &h = c.head;
    s.j = {{"time", time_text(h.time_ns, true)},
           {"from", side(h.from_conn, h.from_pid, h.from_comm)},
           {"to", side(h.to_conn, h.to_pid, h.to_comm)},
           {"dropped", dropped}};
    s.line = time_text(h.time_ns, false) + " " + side_text(s.j["from"]) + " -> " + side_text(s.j["to"]);
    // A note has no frame to read, so this returns before c.frame is used and leaves s.opcode
    // empty.
    if (h.what == mts_bus::kCopyNote) {
        s.j["kind"] = "note";
        s.j["text"] = std::string(c.note, c.note_len);
        s.line += " note: " + sim::printable(s.j["text"].get<std::string>());
        return s;
    }
    const mts_bus::Frame &f = c.frame;
    // A control message to the daemon is named for what it asks.
    const std::string known = control_name(f.h.opcode);
    // name may point into this string, so it has to live as long as name is used.
    const std::string control_opcode = "control:" + (known == "unknown" ? std::to_string(f.h.opcode) : known);
    const char *name = is_control ? control_opcode.c_str() : opcode_name(f.h.opcode);
    s.opcode = f.h.opcode;
    s.j["kind"] = kind_of(f);
    s.j["opcode"] = f.h.opcode;
    // The test keeps a null name out of the JSON string constructor; the JSON gets null and the
    // line gets the number.
    s.j["opcode_name"] = name ? json(name) : json(nullptr);
    s.j["token"] = f.h.token;
    s.j["response"] = (f.h.flags & mts_bus::kFlagResponse) != 0;
    s.j["has_payload"] = (f.h.flags & mts_bus::kFlagPayload) != 0;
    s.j["payload_bytes"] = f.h.payload_len;
    s.j["cut"] = (h.flags & mts_bus::kCopyCut) != 0;
    // The temporary behind c_str() lives until this whole statement ends, so the pointer is still
    // good when it is appended.
    s.line += std::string(" ") + (name ? name : std::to_string(f.h.opcode).c_str()) + " " +
              s.j["kind"].get<std::string>() + " token " + std::to_string(f.h.token);
    // Here the frame's value is an errno number. Neither this case nor the next gets "decoded",
    // "summary" or "hex".
    if (f.h.kind == Kind::unreachable) {
        s.j["errno"] = f.h.value;
        s.line += ": " + std::string(std::strerror(static_cast<int>(f.h.value)));
        return s;
    }
    if (f.h.kind == Kind::option) {
        s.j["registered"] = f.h.value != 0;
        s.j["value"] = f.h.value;
        s.line += std::string(": ") + (f.h.value != 0 ? "registered for " : "deregistered from ") +
                  std::to_string(f.h.opcode);
        return s;
    }
    std::string table;
    ostrel::wire::ReadCursor r(f.payload, f.h.payload_len);
    // Tested before the payload flag, so a control message without a payload is still named. Any
    // kind but send counts as the answer.
    if (is_control)
        s.j["decoded"] = control(f.h.opcode, f.h.kind != Kind::send, f.payload, f.h.payload_len);
    else if ((f.h.flags & mts_bus::kFlagPayload) == 0)
        s.j["decoded"] = {{"error", "no payload"}};
    else if (f.h.kind == Kind::send)
        s.j["decoded"] = request(f.h.opcode, r);
    else
        s.j["decoded"] = delivered(f, table_width, &table);
    // Requests and control traffic get no "summary"; their line is worded from "decoded" alone.
    if (!is_control && f.h.kind == Kind::deliver) s.j["summary"] = gist(s.j["decoded"]);
    s.line += ": " + summary(s.j["decoded"]);
    if (!table.empty()) s.line += "\n" + table;
    // Covers the payload only, not the frame's header or the copy's head.
    if (hex) {
        s.j["hex"] = hex_bytes(std::span<const uint8_t>(f.payload, f.h.payload_len));
        s.line += "\n  " + s.j["hex"].get<std::string>();
    }
    return s;
}

}  // namespace ostrel::tool
