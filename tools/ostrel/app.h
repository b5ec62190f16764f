// The ostrel tool's shared pieces: exit codes, output, the session with the
// certificate service, result meanings and records as tables and JSON.
#pragma once

#include <ostrel.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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

// The certificate service as the tool talks to it: the simulator attached in
// process (unless --no-sim) and one open endpoint.
class Session {
public:
    static std::unique_ptr<Session> open(const Globals &g, bool watch, std::string *why);
    ~Session();
    endpoint ep() const { return ep_; }
    sim::Simulator *simulator() const { return sim_.get(); }

private:
    Session() = default;
    std::unique_ptr<sim::Simulator> sim_;
    endpoint ep_ = 0;
};

// The application callbacks route here while a handler is set.
extern std::function<void(msg_handle *)> on_response;
extern std::function<void(msg_handle *)> on_notification;

// Receives the response with |token| (or, with token 0, the oldest waiting
// message), waiting at most |seconds|.  False when none came.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg);

// ---- Result codes --------------------------------------------------------

// What a result code means, when it is one of the library's own:
// "CERT_ERR_BAD_INDEX (0x40DB0026): a CA position lies outside ...".
std::optional<std::string> library_code_text(uint32_t code);
// A result of a service operation: the library's meaning, or the
// simulator's refusal, or nullopt for a plain service status.
std::optional<std::string> failure_text(uint32_t code);
std::string hex32(uint32_t v);

// ---- Files ---------------------------------------------------------------

// The bytes of |path| ("-": standard input); nullopt with |*why| set.
std::optional<Bytes> read_input(const std::string &path, std::string *why);
bool write_output(const std::string &path, const Bytes &bytes, std::string *why);

// ---- Records -------------------------------------------------------------

json record_json(const kiv_cert_info &r);
// A record from its JSON form; false with |*why| set.
bool record_from_json(const json &j, kiv_cert_info *r, std::string *why);
json records_json(const kiv_cert_info *records, uint32_t n);
// The records as a table, one line each.
std::string records_table(const kiv_cert_info *records, uint32_t n);
// A DER name as text (RFC 2253), or nullopt when it does not parse.
std::optional<std::string> der_name_text(const uint8_t *der, size_t len);
std::string hex_bytes(const uint8_t *p, size_t n, const char *sep = "");

// The record array that the library returned, released with free().
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Records = std::unique_ptr<kiv_cert_info[], FreeDeleter>;
using HeapBytes = std::unique_ptr<uint8_t[], FreeDeleter>;

}  // namespace ostrel::tool
