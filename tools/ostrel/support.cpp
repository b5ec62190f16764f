// Output, the session, the callbacks, result meanings and files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <iostream>
#include <iterator>

#include <mts_standin.h>
#include <storemap.h>

#include "app.h"

namespace ostrel::tool {

namespace {
std::FILE *tool_out = stdout;
}  // namespace

void Output::take_stdout(bool trace_to_stderr) {
    std::fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    if (own < 0) return;  // keep writing where we are
    std::FILE *f = fdopen(own, "w");
    if (f == nullptr) {
        close(own);
        return;
    }
    const int sink = trace_to_stderr ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
        dup2(sink, STDOUT_FILENO);
        close(sink);
    }
    tool_out = f;
}

void Output::write(const std::string &text) { std::fwrite(text.data(), 1, text.size(), tool_out); }

void Output::json_line(const json &j) { write(j.dump(2, ' ', false, json::error_handler_t::replace) + "\n"); }

void Output::flush() { std::fflush(tool_out); }

void error(const std::string &command, const std::string &message) {
    Output::flush();
    std::cerr << "ostrel " << command << ": " << message << std::endl;
}

std::function<void(msg_handle *)> on_response;
std::function<void(msg_handle *)> on_notification;

namespace {

// The bus to talk through, or "" for the simulator in process.
std::string bus_to_use(const Globals &g) {
    const char *named = std::getenv("MTS_STANDIN_BUS");
    if (named != nullptr && named[0] != '\0') return named;
    char path[4096];
    if (g.no_sim || g.store_named || mts_standin_bus_default_path(path, sizeof path) != 0) return "";
    return mts_standin_bus_served(path) ? path : "";
}

}  // namespace

std::unique_ptr<Session> Session::open(const Globals &g, bool watch, std::string *why) {
    std::unique_ptr<Session> s(new Session());
    if (g.vdc) setenv("SYSMGR_VDC", std::to_string(*g.vdc).c_str(), 1);
    const std::string bus = bus_to_use(g);
    if (!bus.empty()) {
        setenv("MTS_STANDIN_BUS", bus.c_str(), 1);  // the stand-in opens the endpoint there
        s->where_ = "the bus at " + bus;
    } else if (g.no_sim) {
        s->where_ = "the service attached in process";
    } else {
        s->where_ = "the simulator in process, store " + g.store;
        sim::Options options;
        options.store_dir = g.store;
        options.watch = watch;
        s->sim_ = sim::Simulator::start(options, why);
        if (!s->sim_) return nullptr;
        // The runtime store's fixed paths lead to the simulator's store.
        if (storemap_set_root(g.store.c_str()) != 0) {
            *why = "store path too long: " + g.store;
            return nullptr;
        }
    }
    s->ep_ = mts_standin_open();
    if (const int err = mts_standin_bus_error(s->ep_); err != 0) {
        *why = "cannot reach the bus at " + bus + ": " + std::strerror(err);
        return nullptr;
    }
    if (g.verbose) std::cerr << "ostrel: using " << s->where_ << std::endl;
    return s;
}

Session::~Session() {
    if (ep_ != 0) mts_standin_close(ep_);
    sim_.reset();
}

bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg) {
    const uint32_t opts[10] = {token != 0 ? 1u : 0u, 0, seconds, token};
    return mts_recv(ep, msg, opts) == 0;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string result_text(uint32_t code) {
    const std::string_view name = ostrel::result_name(code);
    return (name.empty() ? std::string("status") : std::string(name)) + " (" + hex32(code) +
           "): " + ostrel::result_message(code);
}

std::string result_text(const std::error_code &ec) { return result_text(ostrel::result_of(ec)); }

std::optional<std::string> refusal_text(uint32_t status) {
    if (const char *refusal = sim::status_text(status))
        return "the certificate service refused the request, status " + hex32(status) + ": " + refusal;
    return std::nullopt;
}

std::optional<Bytes> read_input(const std::string &path, std::string *why) {
    if (path == "-") {
        Bytes out(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *why = path + ": read error";
        return std::nullopt;
    }
    return out;
}

bool write_output(const std::string &path, const Bytes &bytes, std::string *why) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        *why = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace ostrel::tool

// The two functions that the library calls: the dispatcher hands them the
// messages of the tool's receive loops.
extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    if (ostrel::tool::on_response) ostrel::tool::on_response(msg);
    return 0;
}

extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    if (ostrel::tool::on_notification) ostrel::tool::on_notification(msg);
    return 0;
}
