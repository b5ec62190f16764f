// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The session with the certificate service, the receive block, and the
// two callbacks that the library calls.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <utility>

#include <mts_standin.h>
#include <ostrel_sim_text.hpp>
#include <storemap.h>
#include <sysmgr_standin.h>

#include "app.h"
#include "control_client.h"
#include "road.h"

namespace ostrel::tool {

// Handlers for the two extern "C" callbacks at the end. While one is empty, its messages are
// dropped and the callback still returns 0.
std::function<void(msg_handle *)> on_response;
std::function<void(msg_handle *)> on_notification;

namespace {

// Holds the first exception a handler threw, for both callbacks, until rethrow_callback_failure()
// takes it.
std::exception_ptr callback_failure;

// Runs a callback's handler; an exception is kept, not thrown into C code.
void run_handler(const std::function<void(msg_handle *)> &handler, msg_handle *msg) {
    // Once a handler has thrown, later messages are skipped, so the first failure is not
    // overwritten by one that follows from it.
    if (!handler || callback_failure) return;
    try {
        handler(msg);
    } catch (...) {
        callback_failure = std::current_exception();
    }
}

}  // namespace

// To be called from C++ code after the library has returned. The exchange empties the slot before
// the throw, so the handlers run again afterwards and a second call does nothing.
void rethrow_callback_failure() {
    if (callback_failure) std::rethrow_exception(std::exchange(callback_failure, nullptr));
}

// Goes by the option alone; what learn_who_serves() finds on the bus does not change it.
Peer peer_of(const Globals &g) { return g.no_sim ? Peer::other : Peer::simulator; }

// Only an absolute path counts. An unset, empty or relative value falls through: with
// XDG_RUNTIME_DIR=run and TMPDIR=/var/tmp the result is /var/tmp.
std::string private_base_dir() {
    const char *base = std::getenv("XDG_RUNTIME_DIR");
    if (base == nullptr || *base != '/') base = std::getenv("TMPDIR");
    if (base == nullptr || *base != '/') base = "/tmp";
    return base;
}

// mkdtemp() replaces the six X's in the string's own buffer, so dir then holds the real name. On
// failure the result is empty and errno tells why, which open_on() reports.
std::string private_dir(const std::string &prefix) {
    std::string dir = private_base_dir() + "/" + prefix + "XXXXXX";
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();  // mode 0700
}

std::unique_ptr<Session> Session::open(const Globals &g, bool watch, Failure *failure,
                                       std::function<void(sim::StoreEvent)> on_store_event) {
    const std::optional<Road> road = choose_road(g, /*bus_only=*/false, failure);
    return road ? open_on(g, *road, watch, failure, std::move(on_store_event)) : nullptr;
}

// Each null return sets *failure first. The order matters: the bus or in-process choice is made
// first, then the simulator starts if it is wanted here, and the endpoint opens last.
std::unique_ptr<Session> Session::open_on(const Globals &g, const Road &road, bool watch, Failure *failure,
                                          std::function<void(sim::StoreEvent)> on_store_event, bool runtime_store) {
    // Only the in-process simulator below reads g.time, so on the other roads the option is
    // refused rather than ignored.
    if (!g.time.empty() && (road.on_bus() || g.no_sim)) {
        *failure = plain_failure(kExitUsage, "--time sets the clock of the simulator in process; for ostrel-simd's, "
                                             "use ostrel clock set");
        return nullptr;
    }
    std::unique_ptr<Session> s(new Session());
    s->bus_ = road.bus;
    if (g.vdc) sysmgr_standin_set_vdc(*g.vdc);
    // The endpoint, and the simulator when it is attached here, go on the
    // road chosen: the bus there, or none (in process).
    if (mts_standin_use_bus(road.on_bus() ? road.bus.c_str() : nullptr) != 0) {
        *failure = plain_failure(kExitFailed, "cannot reach the bus at " + road.bus + ": " + bus_problem(errno, road.bus) +
                                                  " (see ostrel-simd(8))");
        return nullptr;
    }
    if (road.on_bus())
        s->where_ = "the bus at " + road.bus;
    else
        s->where_ = g.no_sim ? "the service attached in process" : "the simulator in process, store " + g.store;
    if (!road.on_bus() && !g.no_sim) {
        sim::Options options;
        options.store_dir = g.store;
        options.watch = watch;
        options.on_store_event = std::move(on_store_event);
        // Without --time the clock option stays unset, whatever parse_when() makes of the empty
        // text.
        if (const std::optional<int64_t> at = sim::parse_when(g.time); at && !g.time.empty())
            options.clock = std::make_shared<sim::ServiceClock>(sim::clock_at(*at, false));
        if (g.verbose)
            options.on_skipped_file = [](const std::string &line) {
                std::cerr << "ostrel: store file skipped: " + sim::printable(line) << std::endl;
            };
        if (runtime_store) {
            options.runtime_store_dir = private_dir("ostrel-runtime-store.");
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
            // rmdir() takes away only an empty directory. Its result is ignored because the failed
            // start is what gets reported.
            if (runtime_store) (void)rmdir(options.runtime_store_dir.c_str());
            *failure = plain_failure(kExitFailed, "cannot attach the certificate service simulator: " + why);
            return nullptr;
        }
        // Stays empty when no runtime store was asked for.
        s->runtime_store_ = options.runtime_store_dir;
        // The runtime store's fixed paths lead to the simulator's store.
        if (storemap_set_root(g.store.c_str()) != 0) {
            *failure = plain_failure(kExitFailed, "store path too long: " + g.store);
            return nullptr;
        }
    }
    // From here the session owns the endpoint, so the error return below closes it through the
    // destructor.
    s->ep_ = mts_standin_open();
    if (const int err = mts_standin_bus_error(s->ep_); err != 0) {
        *failure = plain_failure(kExitFailed, "cannot reach the bus at " + road.bus + ": " + bus_problem(err, road.bus) +
                                                  " (see ostrel-simd(8))");
        return nullptr;
    }
    // Needs the open endpoint to ask through, and must come before the verbose line, which prints
    // who_. In process who_ stays empty.
    if (road.on_bus()) s->learn_who_serves(g);
    if (g.verbose) std::cerr << "ostrel: using " << s->where_ << " (" << road.why << ")" << s->who_ << std::endl;
    return s;
}

namespace {

// True when |a| and |b| name the same directory.
bool same_directory(const std::string &a, const std::string &b) {
    std::error_code ec;
    // Compares the directories themselves, so two spellings or a symbolic link still match. When
    // the check reports an error, the plain text decides.
    const bool same = std::filesystem::equivalent(a, b, ec);
    return ec ? a == b : same;
}

}  // namespace

// Fills who_, simulator_on_bus_ and runtime_store_ from the service's answer. Without an answer
// only who_ is set.
void Session::learn_who_serves(const Globals &g) {
    std::optional<wire::ClockState> clock;
    const std::optional<wire::Identity> id = ask_identity(ep_, &clock);
    if (!id) {
        who_ = ": another service, which does not say who it is";
        return;
    }
    simulator_on_bus_ = is_simulator(*id);
    runtime_store_ = id->runtime_store;
    who_ = std::string(": ") + id->name + " " + id->version + " on the store " + id->store +
           (runtime_store_.empty() ? "" : ", runtime store " + runtime_store_) +
           ((id->flags & wire::kIdentityFaults) != 0 ? ", with faults in force" : "") +
           ((id->flags & wire::kIdentityStoreGone) != 0 ? "; the store directory is gone: it serves nothing until it returns"
                                                         : "") +
           clock_note(clock);
    // Only a store taken from the environment is compared. A mismatch gives a note and the session
    // goes on with the service's store.
    if (g.store_from_env && !same_directory(id->store, g.store))
        note(*g.out, "ostrel: the service on " + where_ + " serves the store " + id->store + ", not " + g.store +
             " that OSTREL_STORE names");
}

// Also runs for a session that open_on() gives up halfway, when ep_ may still be 0. The endpoint
// is closed before the simulator is released, whatever order the members are declared in.
Session::~Session() {
    if (ep_ != 0) mts_standin_close(ep_);
    sim_.reset();
}

// The one place where the tool builds a receive block.
bool receive(endpoint ep, uint32_t token, uint32_t seconds, msg_handle *msg) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, seconds);
    // Callers learn only whether a message came; the return code itself is not passed on.
    return mts_recv(ep, msg, opts) == 0;
}

}  // namespace ostrel::tool

// The two functions that the library calls: the dispatcher hands them the
// messages of the tool's receive loops.
extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    // The library gets 0 even when the handler threw. The failure surfaces only through
    // rethrow_callback_failure().
    ostrel::tool::run_handler(ostrel::tool::on_response, msg);
    return 0;
}

extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    ostrel::tool::run_handler(ostrel::tool::on_notification, msg);
    return 0;
}
