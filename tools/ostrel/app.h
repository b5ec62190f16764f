// The ostrel tool's shared pieces: output, the session with the certificate
// service, files, and records as tables and JSON (exit codes and what
// results and answers say: exit_codes.h, answers.h).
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

#include "answers.h"
#include "exit_codes.h"

namespace ostrel::tool {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Settings that every subcommand shares.
struct Globals {
    std::string store;         // the simulator's store
    bool no_sim = false;       // do not attach the simulator
    std::optional<int> vdc;    // the VDC the system manager stand-in reports
    bool trace = false;        // the library's trace lines to standard error
    bool verbose = false;      // say on standard error which service is used
    bool store_named = false;  // --store or OSTREL_STORE given
};

// The most the tool reads from one input (a certificate, a payload or a JSON
// file): far above the largest certificate information reply (16 records,
// some 55 KiB) and its JSON (under 300 KiB, every character escaped).
constexpr size_t kMaxInputBytes = size_t{1} << 20;
constexpr const char *kMaxInputText = "1 MiB";  // the limit in messages and help
static_assert(kMaxInputBytes == 1024 * 1024, "kMaxInputText must name the limit");

// The tool's own standard output.  The library's codec writes trace lines
// to standard output; the tool moves those away (to /dev/null, or to
// standard error with --trace) and writes its own output here.  The first
// write that fails is kept; later writes are dropped.
class Output {
public:
    // Call once, after the command line is parsed.
    static void take_stdout(bool trace_to_stderr);
    static void write(const std::string &text);
    static void json_line(const json &j);  // pretty JSON and a newline
    static void flush();
    // False once a write or flush has failed.
    static bool good();
    // True when the tool's standard output is a terminal.
    static bool is_terminal();
    // Flushes and closes the tool's standard output, once, at the end:
    // 0, or the errno of the first write, flush or close that failed.
    static int close();
};

// An error message on standard error, prefixed with the subcommand (none:
// just "ostrel: ").
void error(const std::string &command, const std::string &message);

// The peer of a run: the simulator, unless --no-sim.  Payload files are
// read as the simulator's too, unless --no-sim.
Peer peer_of(const Globals &g);

// The certificate service as the tool talks to it, through one open
// endpoint: the bus that MTS_STANDIN_BUS names; else, when no store is
// named, the default bus socket if ostrel-simd serves it; else the
// simulator attached in process (unless --no-sim).
class Session {
public:
    // |on_store_event| hears, with |watch|, of the store going and coming back.
    static std::unique_ptr<Session> open(const Globals &g, bool watch, std::string *why,
                                         std::function<void(sim::StoreEvent)> on_store_event = {});
    ~Session();
    endpoint ep() const { return ep_; }
    sim::Simulator *simulator() const { return sim_.get(); }
    // The simulator when the session attached it, else another service
    // (over a bus, whoever serves the address is not known for sure).
    Peer peer() const { return sim_ ? Peer::simulator : Peer::other; }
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

// Throws again what a callback threw: exceptions must not cross the
// library's C code, so the callbacks keep them until the dispatcher has
// returned and the message is released.
void rethrow_callback_failure();

// Receives the response with |token| (or, with token 0, the oldest waiting
// message), waiting at most |seconds|.  False when none came.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg);

// ---- Files ---------------------------------------------------------------

// The bytes of |path| ("-": standard input), at most kMaxInputBytes; nullopt
// with a one-line |*why| for anything else: a path that is not a regular
// file (a directory, FIFO, device or socket), that cannot be opened or read,
// or that holds more.
std::optional<Bytes> read_input(const std::string &path, std::string *why);
// Writes |bytes| to the file |path| (made or truncated); false with |*why|
// set when a write or the close fails.
bool write_output(const std::string &path, std::span<const uint8_t> bytes, std::string *why);

// ---- Records -------------------------------------------------------------

json record_json(const ostrel::cert_info_view &r);
// A record from its JSON form; false with |*why| set.
bool record_from_json(const json &j, kiv_cert_info *r, std::string *why);
json records_json(const ostrel::cert_info_array &records);
// The records as a table, one line each.
std::string records_table(const ostrel::cert_info_array &records);
std::string hex_bytes(std::span<const uint8_t> bytes, const char *sep = "");

}  // namespace ostrel::tool
