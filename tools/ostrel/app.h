// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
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

class Output;

// Settings that every subcommand shares (options.h parses them), and where
// it writes.
struct Globals {
    Output *out = nullptr;      // the tool's standard output (main's)
    std::string store;          // the simulator's store
    std::string bus;            // the subcommand's --bus: the service on that bus
    bool no_sim = false;        // do not attach the simulator
    std::optional<int> vdc;     // the VDC the system manager stand-in reports
    bool trace = false;         // the library's trace lines to standard error
    bool verbose = false;       // say on standard error which service is used, and why
    bool quiet = false;         // nothing on standard output, no notes on standard error
    bool store_named = false;   // --store given on the command line
    bool store_from_env = false;  // the store is OSTREL_STORE's
    std::string json_style;     // the subcommand's --json: "", "pretty" or "short"
    std::string time;           // --time: the simulator in process answers by a clock set to it
    bool json() const { return !json_style.empty(); }
};

// How JSON is written: not at all, indented, or each value on one line.
enum class JsonStyle { off, pretty, compact };
// The style that a --json value ("", "pretty", "short") asks for.
JsonStyle json_style_of(const std::string &value);

// The most the tool reads from one input (a certificate, a payload or a JSON
// file): far above the largest certificate information reply (16 records,
// some 55 KiB) and its JSON (under 300 KiB, every character escaped).
constexpr size_t kMaxInputBytes = size_t{1} << 20;
constexpr const char *kMaxInputText = "1 MiB";  // the limit in messages and help
static_assert(kMaxInputBytes == 1024 * 1024, "kMaxInputText must name the limit");

// The tool's own standard output, one object that main makes and every
// subcommand reaches through its Globals.  The library's codec writes trace
// lines to standard output; the tool moves those away (to /dev/null, or to
// standard error with --trace) and writes its own output here.  The first
// write that fails is kept; later writes are dropped.
class Output {
public:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Call once, after the command line is parsed.
    void take_stdout(bool trace_to_stderr);
    // With |quiet| every write is dropped; the style is that of json_line.
    void configure(bool quiet, JsonStyle style);
    bool quiet() const { return quiet_; }
    JsonStyle json_style() const { return json_; }
    void write(const std::string &text);
    void json_line(const json &j);  // JSON in the configured style, and a newline
    void flush();
    // False once a write or flush has failed.
    bool good() const { return write_errno_ == 0; }
    // True when the tool's standard output is a terminal.
    bool is_terminal() const;
    // The columns a table may take: the terminal's width when standard
    // output is one (COLUMNS when the terminal does not tell), else 0, no
    // limit.
    size_t table_width() const;
    // Flushes and closes the tool's standard output, once, at the end:
    // 0, or the errno of the first write, flush or close that failed.
    int close();

private:
    void write_failed();

    std::FILE *out_ = stdout;  // stdout until take_stdout(), then a stream of its own; null: none
    int unusable_errno_ = 0;   // why there is none
    int write_errno_ = 0;      // the first write, flush or close that failed
    bool quiet_ = false;
    JsonStyle json_ = JsonStyle::off;
};

// A line on standard error, prefixed with the subcommand (none: just
// "ostrel: "), after what |out| holds.
void error(Output &out, const std::string &command, const std::string &message);

// A failed run as the tool tells it: one line on standard error and, under
// --json, an error object on standard output too.
struct Failure {
    int exit = kExitFailed;
    std::optional<uint32_t> code;       // the library's result or the service's status
    std::string message;                // with a code, its meaning; else the whole statement
    std::optional<std::string> detail;  // what the tool adds to a code's meaning
    std::string line;                   // the line on standard error, after "ostrel COMMAND: "
};
// A failure without a code: |text| is its message and its line.
Failure plain_failure(int exit, std::string text);
// The failure of a result of the library, or of a status of the service
// read in |peer|'s terms; its line is records_error_text's.
Failure result_failure(Peer peer, const std::error_code &ec);
// |f| with |detail| added, at the end of its line after |joint| (a closing
// parenthesis follows when |joint| is " (").
Failure with_detail(Failure f, const std::string &detail, const char *joint);
// Tells |f| (on standard error, and as JSON on |out| under --json) and
// returns its exit code.
int fail(Output &out, const std::string &command, const Failure &f);
// The error object: {"error": {"code", "code_value", "name", "message",
// "detail"}}, null where the failure has none.
json error_json(const Failure &f);
// Puts the 32-bit |value| under |key| as hexadecimal text ("0x0000000A")
// and under |key| + "_value" as a number: how every status and result
// appears in the tool's JSON.
void put_status(json &j, const std::string &key, uint32_t value);

// The peer of a run: the simulator, unless --no-sim.  Payload files are
// read as the simulator's too, unless --no-sim.
Peer peer_of(const Globals &g);

// The certificate service as the tool talks to it, through one open
// endpoint: on a bus, or the simulator attached in process (unless
// --no-sim), as choose_road (road.h) picks.
struct Road;

class Session {
public:
    // |on_store_event| hears, with |watch|, of the store going and coming back.
    static std::unique_ptr<Session> open(const Globals &g, bool watch, Failure *failure,
                                         std::function<void(sim::StoreEvent)> on_store_event = {});
    // The same on the road chosen (road.h).  With |runtime_store|, a
    // simulator attached in process keeps a runtime store of its own
    // (runtime_store()) while the session lasts.
    static std::unique_ptr<Session> open_on(const Globals &g, const Road &road, bool watch, Failure *failure,
                                            std::function<void(sim::StoreEvent)> on_store_event = {},
                                            bool runtime_store = false);
    ~Session();
    endpoint ep() const { return ep_; }
    sim::Simulator *simulator() const { return sim_.get(); }
    // The simulator when the session attached it or when ostrel-simd
    // serves the bus (it says so when asked), else another service.
    Peer peer() const { return sim_ || simulator_on_bus_ ? Peer::simulator : Peer::other; }
    // What serves the requests ("the bus at PATH", ...).
    const std::string &where() const { return where_; }
    // True when the requests go over a bus to another process.
    bool on_bus() const { return !bus_.empty(); }
    // The bus socket, when on_bus().
    const std::string &bus() const { return bus_; }
    // The road as the JSON output names it: "bus" or "in-process".
    const char *road() const { return on_bus() ? "bus" : "in-process"; }
    // Where the service keeps the CA files that its records name: the
    // runtime store that ostrel-simd says it keeps, or the one the
    // simulator in process keeps when asked to; empty when it is not known.
    const std::string &runtime_store() const { return runtime_store_; }

private:
    Session() = default;
    // Asks who serves the bus, and tells what the answer means for the run.
    void learn_who_serves(const Globals &g);

    std::unique_ptr<sim::Simulator> sim_;
    std::string where_;
    std::string bus_;
    std::string who_;  // who serves the bus, as --verbose says it
    std::string runtime_store_;
    bool simulator_on_bus_ = false;
    endpoint ep_ = 0;
};

// The application callbacks route here while a handler is set: the two
// functions that the library calls carry no context of their own, so this
// is the process's one hook for them (session.cpp).
extern std::function<void(msg_handle *)> on_response;
extern std::function<void(msg_handle *)> on_notification;

// Throws again what a callback threw: exceptions must not cross the
// library's C code, so the callbacks keep them until the dispatcher has
// returned and the message is released.
void rethrow_callback_failure();

// Receives the response with |token| (or, with token 0, the oldest waiting
// message), waiting at most |seconds|.  False when none came.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg);

// Where the tool makes directories of its own: XDG_RUNTIME_DIR, else
// TMPDIR, else /tmp, the first that is an absolute path.
std::string private_base_dir();
// A new directory of this user's, of mode 0700, named |prefix| and six
// characters in private_base_dir(); "" when none can be made (errno).
std::string private_dir(const std::string &prefix);

// A line on standard error, as it is, unless |out| is quiet (--quiet).
void note(const Output &out, const std::string &line);

// ---- Files ---------------------------------------------------------------

// How messages name the input |path|: "standard input" for "-".
std::string input_name(const std::string &path);

// The bytes of |path| ("-" and "/dev/stdin": standard input, whatever it
// is), at most kMaxInputBytes, from a regular file or read as a stream from
// a pipe (a FIFO, or what process substitution names; a FIFO without a
// writer yet is waited for, as cat does); nullopt with a one-line |*why|
// for anything else: a path that is neither (a directory, a device, a
// socket), that cannot be opened or read, or that holds more.
std::optional<Bytes> read_input(const std::string &path, std::string *why);
// Writes |bytes| to the file |path| (made or truncated), or for "-" to the
// tool's standard output, which takes no |binary| bytes while it is a
// terminal (|hint| says what to do instead).  The failure of a write or the
// close of a file; standard output's are told at its close.
std::optional<Failure> write_output(Output &out, const std::string &path, std::span<const uint8_t> bytes, bool binary,
                                    const std::string &hint = "");

// What |bytes| look like, for a message about an input that is not what it
// should be: "it is empty", "it looks like PEM \"X509 CRL\"", "it is a DER
// certificate", "it looks like text", ...
std::string looks_like(std::span<const uint8_t> bytes);
// True when |bytes| start as a certificate information reply does: 16 bytes
// or more, reply type 1, a length of 16 or more and at most 16 entries.
bool looks_like_payload(std::span<const uint8_t> bytes);
// The format in which the service is to read the certificate |bytes|:
// |format| when given, else PEM when they hold "-----BEGIN", else DER.
// |*problem| says why they are no certificate in that format, as the
// simulator reads certificates ("not a DER or PEM certificate (it looks like
// text)"), or stays empty.
std::string certificate_format(std::span<const uint8_t> bytes, const std::string &format,
                               std::optional<std::string> *problem);

// ---- Records -------------------------------------------------------------

json record_json(const ostrel::cert_info_view &r);
// A record from its JSON form; false with |*why| set.
bool record_from_json(const json &j, kiv_cert_info *r, std::string *why);
json records_json(const ostrel::cert_info_array &records);
// The records as a table, one line each, within |width| columns (0: no
// limit; Output::table_width()).
std::string records_table(const ostrel::cert_info_array &records, size_t width);
std::string hex_bytes(std::span<const uint8_t> bytes, const char *sep = "");

}  // namespace ostrel::tool
