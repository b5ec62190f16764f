// The ostrel tool's shared pieces: exit codes, output, the session with the
// certificate service, result meanings and records as tables and JSON.
#pragma once

#include <ostrel.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ostrel_sim.hpp>

namespace ostrel::tool {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Exit codes, for scripts.
enum Exit : int {
    kExitOk = 0,        // done; valid, not revoked, group in use
    kExitNo = 1,        // the answer is no: not valid, revoked, group not in use, too few notifications
    kExitUsage = 2,     // the command line is wrong
    kExitUnknown = 3,   // revocation status unknown: no CRL covers the certificate
    kExitFailed = 4,    // the library or the service reported an error
    kExitInput = 5,     // a file cannot be read or written, or is not valid input
};

// Settings that every subcommand shares.
struct Globals {
    std::string store;         // the simulator's store
    bool no_sim = false;       // do not attach the simulator
    std::optional<int> vdc;    // the VDC the system manager stand-in reports
    bool trace = false;        // the library's trace lines to standard error
    bool verbose = false;      // say on standard error which service is used
    bool store_named = false;  // --store or OSTREL_STORE given
};

// The tool's own standard output.  The library's codec writes trace lines
// to standard output; the tool moves those away (to /dev/null, or to
// standard error with --trace) and writes its own output here.
class Output {
public:
    // Call once, after the command line is parsed.
    static void take_stdout(bool trace_to_stderr);
    static void write(const std::string &text);
    static void json_line(const json &j);  // pretty JSON and a newline
    static void flush();
};

// An error message on standard error, prefixed with the subcommand.
void error(const std::string &command, const std::string &message);

// The certificate service as the tool talks to it, through one open
// endpoint: the bus that MTS_STANDIN_BUS names; else, when no store is
// named, the default bus socket if ostrel-simd serves it; else the
// simulator attached in process (unless --no-sim).
class Session {
public:
    static std::unique_ptr<Session> open(const Globals &g, bool watch, std::string *why);
    ~Session();
    endpoint ep() const { return ep_; }
    sim::Simulator *simulator() const { return sim_.get(); }
    // What serves the requests ("the bus at PATH", ...).
    const std::string &where() const { return where_; }

private:
    Session() = default;
    std::unique_ptr<sim::Simulator> sim_;
    std::string where_;
    endpoint ep_ = 0;
};

// The application callbacks route here while a handler is set.
extern std::function<void(msg_handle *)> on_response;
extern std::function<void(msg_handle *)> on_notification;

// Receives the response with |token| (or, with token 0, the oldest waiting
// message), waiting at most |seconds|.  False when none came.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg);

// ---- Result codes --------------------------------------------------------

// A result with its name and meaning, from the C++ interface:
// "CERT_ERR_BAD_INDEX (0x40DB0026): a CA position lies outside ...".
std::string result_text(uint32_t code);
std::string result_text(const std::error_code &ec);
// The text of a service status that is a refusal of the simulator
// ("the certificate service refused the request, status 0x40DC0003:
// certificate cannot be read"), or nullopt for any other status.
std::optional<std::string> refusal_text(uint32_t status);
std::string hex32(uint32_t v);

// ---- Files ---------------------------------------------------------------

// The bytes of |path| ("-": standard input); nullopt with |*why| set.
std::optional<Bytes> read_input(const std::string &path, std::string *why);
bool write_output(const std::string &path, const Bytes &bytes, std::string *why);

// ---- Records -------------------------------------------------------------

json record_json(const ostrel::record_view &r);
// A record from its JSON form; false with |*why| set.
bool record_from_json(const json &j, kiv_cert_info *r, std::string *why);
json records_json(const ostrel::record_array &records);
// The records as a table, one line each.
std::string records_table(const ostrel::record_array &records);
// A DER name as text (RFC 2253), or nullopt when it does not parse.
std::optional<std::string> der_name_text(std::span<const uint8_t> der);
std::string hex_bytes(std::span<const uint8_t> bytes, const char *sep = "");

}  // namespace ostrel::tool
