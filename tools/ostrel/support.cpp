// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Output, the session, the callbacks, receiving and files.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include <mts_standin.h>
#include <ostrel_sim_text.hpp>
#include <storemap.h>

#include "app.h"
#include "control_client.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// The tool's standard output: stdout until take_stdout(), then a stream of
// its own; null when there is none (standard output was closed).
std::FILE *tool_out = stdout;
int unusable_errno = 0;  // why there is none
int write_errno = 0;     // the first write, flush or close that failed
bool quiet_output = false;
JsonStyle json_output = JsonStyle::off;

void write_failed() {
    if (write_errno == 0) write_errno = errno != 0 ? errno : EIO;
}

}  // namespace

void Output::take_stdout(bool trace_to_stderr) {
    std::fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    tool_out = own >= 0 ? fdopen(own, "w") : nullptr;
    if (tool_out == nullptr) {
        unusable_errno = errno;
        if (own >= 0) ::close(own);
    }
    // The sink also fills descriptor 1 when it was closed, so that no file
    // the tool opens later takes its place.
    const int sink = trace_to_stderr ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0 && sink != STDOUT_FILENO) {
        dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
}

void Output::configure(bool quiet, JsonStyle style) {
    quiet_output = quiet;
    json_output = style;
}

bool Output::quiet() { return quiet_output; }

JsonStyle Output::json_style() { return json_output; }

void Output::write(const std::string &text) {
    if (quiet_output || write_errno != 0 || text.empty()) return;
    if (tool_out == nullptr) {
        write_errno = unusable_errno != 0 ? unusable_errno : EBADF;
        return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), tool_out) != text.size()) write_failed();
}

void Output::json_line(const json &j) {
    const int indent = json_output == JsonStyle::compact ? -1 : 2;
    write(j.dump(indent, ' ', false, json::error_handler_t::replace) + "\n");
}

void Output::flush() {
    errno = 0;
    if (tool_out != nullptr && std::fflush(tool_out) != 0) write_failed();
}

bool Output::good() { return write_errno == 0; }

bool Output::is_terminal() { return tool_out != nullptr && isatty(fileno(tool_out)) == 1; }

size_t Output::table_width() {
    if (!is_terminal()) return 0;
    winsize ws{};
    if (ioctl(fileno(tool_out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *columns = std::getenv("COLUMNS");
    char *end = nullptr;
    const long n = columns != nullptr ? std::strtol(columns, &end, 10) : 0;
    return n > 0 && end != columns && *end == '\0' ? static_cast<size_t>(n) : 80;
}

int Output::close() {
    std::cout.flush();  // the command line parser's help and messages
    if (!std::cout) write_failed();
    flush();
    errno = 0;
    if (tool_out == stdout) {
        // Static destructors still flush stdout at exit, so the stream
        // stays; its descriptor is closed here, where an error can be told.
        if (std::ferror(stdout) || (::close(STDOUT_FILENO) != 0 && errno != EBADF)) write_failed();
    } else if (tool_out != nullptr && std::fclose(tool_out) != 0) {
        write_failed();
    }
    tool_out = nullptr;
    unusable_errno = EBADF;
    return write_errno;
}

void error(const std::string &command, const std::string &message) {
    Output::flush();
    std::cerr << "ostrel" << (command.empty() ? "" : " ") << command << ": " << message << std::endl;
}

void note(const std::string &line) {
    if (!Output::quiet()) std::cerr << line + "\n" << std::flush;
}

std::function<void(msg_handle *)> on_response;
std::function<void(msg_handle *)> on_notification;

namespace {

std::exception_ptr callback_failure;

// Runs a callback's handler; an exception is kept, not thrown into C code.
void run_handler(const std::function<void(msg_handle *)> &handler, msg_handle *msg) {
    if (!handler || callback_failure) return;
    try {
        handler(msg);
    } catch (...) {
        callback_failure = std::current_exception();
    }
}

}  // namespace

void rethrow_callback_failure() {
    if (callback_failure) std::rethrow_exception(std::exchange(callback_failure, nullptr));
}

Peer peer_of(const Globals &g) { return g.no_sim ? Peer::other : Peer::simulator; }

namespace {

// A new directory of this user's for a runtime store ("" when none can be
// made): in XDG_RUNTIME_DIR, else in TMPDIR, else in /tmp.
std::string private_runtime_store() {
    const char *base = std::getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base != '/') base = std::getenv("TMPDIR");
    if (base == nullptr || *base != '/') base = "/tmp";
    std::string dir = std::string(base) + "/ostrel-runtime-store.XXXXXX";
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

}  // namespace

std::unique_ptr<Session> Session::open(const Globals &g, bool watch, Failure *failure,
                                       std::function<void(sim::StoreEvent)> on_store_event) {
    const std::optional<Road> road = choose_road(g, /*bus_only=*/false, failure);
    return road ? open_on(g, *road, watch, failure, std::move(on_store_event)) : nullptr;
}

std::unique_ptr<Session> Session::open_on(const Globals &g, const Road &road, bool watch, Failure *failure,
                                          std::function<void(sim::StoreEvent)> on_store_event, bool runtime_store) {
    std::unique_ptr<Session> s(new Session());
    s->bus_ = road.bus;
    if (g.vdc) setenv("SYSMGR_VDC", std::to_string(*g.vdc).c_str(), 1);
    if (road.on_bus()) {
        setenv("MTS_STANDIN_BUS", road.bus.c_str(), 1);  // the stand-in opens the endpoint there
        s->where_ = "the bus at " + road.bus;
    } else {
        unsetenv("MTS_STANDIN_BUS");  // the endpoint stays in process
        s->where_ = g.no_sim ? "the service attached in process" : "the simulator in process, store " + g.store;
    }
    if (!road.on_bus() && !g.no_sim) {
        sim::Options options;
        options.store_dir = g.store;
        options.watch = watch;
        options.on_store_event = std::move(on_store_event);
        if (g.verbose)
            options.on_skipped_file = [](const std::string &line) {
                std::cerr << "ostrel: store file skipped: " + sim::printable(line) << std::endl;
            };
        if (runtime_store) {
            options.runtime_store_dir = private_runtime_store();
            if (options.runtime_store_dir.empty()) {
                *failure = plain_failure(kExitFailed, std::string("cannot make a runtime store: ") + std::strerror(errno));
                return nullptr;
            }
            options.on_runtime_store_error = [](const std::string &line) {
                std::cerr << "ostrel: runtime store: " + line << std::endl;
            };
        }
        std::string why;
        s->sim_ = sim::Simulator::start(options, &why);
        if (!s->sim_) {
            if (runtime_store) (void)rmdir(options.runtime_store_dir.c_str());
            *failure = plain_failure(kExitFailed, "cannot attach the certificate service simulator: " + why);
            return nullptr;
        }
        s->runtime_store_ = options.runtime_store_dir;
        // The runtime store's fixed paths lead to the simulator's store.
        if (storemap_set_root(g.store.c_str()) != 0) {
            *failure = plain_failure(kExitFailed, "store path too long: " + g.store);
            return nullptr;
        }
    }
    s->ep_ = mts_standin_open();
    if (const int err = mts_standin_bus_error(s->ep_); err != 0) {
        *failure = plain_failure(kExitFailed, "cannot reach the bus at " + road.bus + ": " + bus_problem(err, road.bus) +
                                                  " (see ostrel-simd(8))");
        return nullptr;
    }
    if (road.on_bus()) s->learn_who_serves(g);
    if (g.verbose) std::cerr << "ostrel: using " << s->where_ << " (" << road.why << ")" << s->who_ << std::endl;
    return s;
}

namespace {

// True when |a| and |b| name the same directory.
bool same_directory(const std::string &a, const std::string &b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return ec ? a == b : same;
}

}  // namespace

void Session::learn_who_serves(const Globals &g) {
    const std::optional<wire::Identity> id = ask_identity(ep_);
    if (!id) {
        who_ = ": another service, which does not say who it is";
        return;
    }
    simulator_on_bus_ = is_simulator(*id);
    runtime_store_ = id->runtime_store;
    who_ = std::string(": ") + id->name + " " + id->version + " on the store " + id->store +
           (runtime_store_.empty() ? "" : ", runtime store " + runtime_store_) +
           ((id->flags & wire::kIdentityFaults) != 0 ? ", with faults in force" : "");
    if (g.store_from_env && !same_directory(id->store, g.store))
        note("ostrel: the service on " + where_ + " serves the store " + id->store + ", not " + g.store +
             " that OSTREL_STORE names");
}

Session::~Session() {
    if (ep_ != 0) mts_standin_close(ep_);
    sim_.reset();
}

// The one place where the tool builds a receive block.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, seconds);
    return mts_recv(ep, msg, opts) == 0;
}

namespace {

// What a path is when it is not a regular file.
const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

std::string errno_text(const std::string &name) { return name + ": " + std::strerror(errno); }

std::string too_large(const std::string &name) {
    return name + ": larger than " + kMaxInputText + ", the most ostrel reads from one input";
}

// Why |st| is no input for the tool, or nullopt when it is one: a regular
// file of at most kMaxInputBytes, or a pipe (a FIFO, or what process
// substitution names), read as a stream within the same bound.
std::optional<std::string> unreadable(const std::string &path, const struct stat &st) {
    if (S_ISFIFO(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return path + ": " + file_kind(st.st_mode) + ", not a regular file or a pipe";
    if (static_cast<uintmax_t>(st.st_size) > kMaxInputBytes) return too_large(path);
    return std::nullopt;
}

// A descriptor that the scope closes.
struct Descriptor {
    explicit Descriptor(int open_fd) : fd(open_fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads |fd| to its end, waiting for a stream that is not ready; stops
// one byte past kMaxInputBytes.  With |await_writer| (a FIFO opened
// without waiting) it waits for data or a writer's end before each read:
// such a FIFO reads as ended until its first writer comes.
bool read_bounded(int fd, const std::string &name, Bytes *out, std::string *why, bool await_writer = false) {
    constexpr size_t kChunk = 64 * 1024;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (await_writer) {
            int rc;
            while ((rc = poll(&ready, 1, -1)) < 0 && errno == EINTR) {
            }
            if (rc < 0) {
                *why = name + ": " + std::strerror(errno);
                return false;
            }
        }
        const size_t have = out->size(), want = std::min(kChunk, kMaxInputBytes + 1 - have);
        out->resize(have + want);
        const ssize_t n = read(fd, out->data() + have, want);
        const int err = errno;
        out->resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) return true;
        if (out->size() > kMaxInputBytes) {
            *why = too_large(name);
            return false;
        }
        if (n > 0 || err == EINTR) continue;
        if (err == EAGAIN && (await_writer || poll(&ready, 1, -1) >= 0)) continue;  // a stream set non-blocking
        *why = name + ": " + std::strerror(err);
        return false;
    }
}

std::nullopt_t refuse(std::string *why, std::string text) {
    *why = std::move(text);
    return std::nullopt;
}

// Writes all of |bytes|; false with errno set.
bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string input_name(const std::string &path) { return path == "-" ? "standard input" : path; }

std::optional<Bytes> read_input(const std::string &path, std::string *why) {
    Bytes out;
    if (path == "-" || path == "/dev/stdin") {  // whatever standard input is
        if (!read_bounded(STDIN_FILENO, input_name(path), &out, why)) return std::nullopt;
        return out;
    }
    // Looked at before it is opened, since opening a FIFO would wait for a
    // writer and opening a device may act on it; and again once open, in
    // case the path changed in between.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return refuse(why, errno_text(path));
    if (std::optional<std::string> problem = unreadable(path, st)) return refuse(why, *problem);
    const Descriptor in{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0 || fstat(in.fd, &st) != 0) return refuse(why, errno_text(path));
    if (std::optional<std::string> problem = unreadable(path, st)) return refuse(why, *problem);
    if (!read_bounded(in.fd, path, &out, why, S_ISFIFO(st.st_mode))) return std::nullopt;
    return out;
}

std::optional<Failure> write_output(const std::string &path, std::span<const uint8_t> bytes, bool binary,
                                    const std::string &hint) {
    if (path == "-") {
        if (binary && !Output::quiet() && Output::is_terminal())
            return plain_failure(kExitUsage, "will not write a binary payload to a terminal; " + hint);
        Output::write(std::string(bytes.begin(), bytes.end()));
        return std::nullopt;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    int err = errno;
    if (fd >= 0) {
        err = write_all(fd, bytes) ? 0 : errno;
        if (::close(fd) != 0 && err == 0) err = errno;  // a delayed write error shows at the close
    }
    if (err == 0) return std::nullopt;
    return plain_failure(kExitInput, path + ": cannot write: " + std::strerror(err));
}

}  // namespace ostrel::tool

// The two functions that the library calls: the dispatcher hands them the
// messages of the tool's receive loops.
extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    ostrel::tool::run_handler(ostrel::tool::on_response, msg);
    return 0;
}

extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    ostrel::tool::run_handler(ostrel::tool::on_notification, msg);
    return 0;
}
