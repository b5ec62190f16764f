// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd: the certificate service simulator as a program of its own.
//
// It hosts the messaging bus on its socket and serves the certificate
// service's address there, so that applications in other processes reach
// it through the messaging stand-in with MTS_STANDIN_BUS set.  LDAP group
// queries are answered on the bus's own thread from the store's current
// snapshot; verification, revocation and record requests by worker
// processes (workers.h), forked from each reading of the store.  The
// store's watcher reads the store once and again, on its own thread, only
// after a change, for the whole daemon; each change goes out as
// notifications to every registered endpoint on the bus.  That thread is
// the only one of the daemon that calls OpenSSL.
//
//   ostrel-simd [--store DIR] [--bus PATH] [--runtime-store DIR] [--workers N]
//               [--fault SPEC]... [--journal N] [--time WHEN [--frozen]]
//               (options.h reads them)
//
// The daemon keeps a journal of the calls it answers (journal.h) and one
// clock that every answer depending on time follows, in the workers too
// (ostrel_sim_clock.hpp); both are read and changed over the control
// service (control.h).
//
// The store's watcher keeps the runtime store: one file per CA that the
// records name, for the library's CA name lookup, written before a change
// is announced and removed at the stop.
//
// Logs one line per start, stop, store change and injected fault on
// standard error; stops on SIGINT and SIGTERM, removing its socket.  Under
// systemd it takes the bus socket handed in (socket activation) and reports
// when it is ready and when it stops; elsewhere both are no-ops.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mts.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>
#include <ostrel_sim_control.hpp>
#include <ostrel_sim_text.hpp>
#include <ostrel/wire/service.h>
#include <systemd/sd-daemon.h>

#include "bus_frame.h"
#include "bus_rules.h"
#include "control.h"
#include "dispatch.h"
#include "answers.h"
#include "faults.h"
#include "hub.h"
#include "journal.h"
#include "options.h"
#include "sync.h"
#include "workers.h"

namespace {

// Every line of the log goes out here: what it quotes from outside (file
// names, certificate texts, command names) is shown with its control
// characters written out, so that it cannot end the line or forge another.
void log_line(const std::string &line) {
    const std::string l = "ostrel-simd: " + ostrel::sim::printable(line) + "\n";
    (void)!write(STDERR_FILENO, l.data(), l.size());  // one write: lines of threads never mix
}

using ostrel::simd::Settings;

// The settings of the command line and the environment, or the exit status
// when there is nothing to serve (help, version, a refusal).
std::optional<int> read_settings(int argc, char **argv, Settings *s) {
    std::string why;
    switch (ostrel::simd::parse_options(argc, argv, s, &why)) {
    case ostrel::simd::Parsed::help:
        std::fputs(ostrel::simd::usage_text().c_str(), stdout);
        return 0;
    case ostrel::simd::Parsed::version:
        std::fputs(ostrel::simd::version_text().c_str(), stdout);
        return 0;
    case ostrel::simd::Parsed::refused:
        std::fprintf(stderr, "ostrel-simd: %s\n", why.c_str());
        return 2;
    case ostrel::simd::Parsed::run:
        break;
    }
    if (s->store.empty()) s->store = ostrel::sim::demo_store_dir();
    if (s->workers == 0) s->workers = ostrel::simd::default_workers();
    if (s->bus.empty()) s->bus = mts_bus::named_bus_path();  // "default" names the default socket
    if (s->bus.empty()) {
        char path[4096];
        if (mts_standin_bus_default_path(path, sizeof path) != 0) {
            std::fputs("ostrel-simd: the default bus path is too long; give --bus\n", stderr);
            return 2;
        }
        s->bus = path;
    }
    return std::nullopt;  // the runtime store follows the socket served (serve)
}

// The store's notifications go straight to the bus, each with a line in
// the log.
void announce(mts_bus::Hub &hub, const ostrel::sim::Notification &n) {
    const size_t reached = hub.notify(n.opcode, n.payload, n.len);
    const char *what = ostrel::sim::notify_type_text(n.type);
    log_line(std::string(n.by_time ? "status change by the clock: " : "store change: ") + (what ? what : "?") + ", " +
             std::to_string(n.records) +
             " record(s), " + std::to_string(reached) + " endpoint(s) notified");
}

// The codec's trace lines go nowhere: standard output is not the log.
void quiet_stdout() {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

int wait_for_stop_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

// The connections the bus may hold.  The soft limit on descriptors is
// raised to the hard one first (a shell's 1024 would run out long before
// the bus's cap), and beside the connections the daemon keeps descriptors
// for its workers, the store's reading and its own files, so that a
// newcomer past the cap is told "connection limit reached" (EUSERS) instead
// of waiting for a descriptor to be accepted with.
mts_bus::HubLimits bus_limits(unsigned workers) {
    mts_bus::HubLimits limits;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return limits;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    const rlim_t kept = 64 + 4 * static_cast<rlim_t>(workers);
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= kept + limits.connections) return limits;
    const size_t room = rl.rlim_cur > kept ? static_cast<size_t>(rl.rlim_cur - kept) : 0;
    limits.connections = std::max<size_t>(room, 8);
    limits.connections_reserve = std::min(limits.connections_reserve, limits.connections / 4);
    log_line("descriptors: at most " + std::to_string(rl.rlim_cur) + ", so the bus takes " +
             std::to_string(limits.connections) + " connections");
    return limits;
}

// The bus, with the certificate service's rules: the socket systemd handed
// in, when it did, else one bound at |path|.
std::unique_ptr<mts_bus::Hub> open_bus(const std::string &path, unsigned workers, std::string *error) {
    const int n = sd_listen_fds(1);  // 0 without socket activation
    if (n > 1) return *error = "systemd handed in " + std::to_string(n) + " sockets; the bus takes one", nullptr;
    const mts_bus::HubLimits limits = bus_limits(workers);
    std::unique_ptr<mts_bus::Hub> hub = n == 1 ? mts_bus::Hub::adopt(SD_LISTEN_FDS_START, error, log_line, limits)
                                               : mts_bus::Hub::open(path, error, log_line, limits);
    if (hub) hub->restrict_notifications(ostrel_simd::certificate_notifications());
    return hub;
}

int serve(Settings s) {
    std::string error;
    std::unique_ptr<mts_bus::Hub> hub = open_bus(s.bus, s.workers, &error);
    if (!hub) return log_line("cannot start: " + error), 1;
    // Beside the socket served: systemd's may be another than --bus names.
    if (s.runtime_store.empty()) s.runtime_store = hub->path() + ".runtime-store";
    const std::shared_ptr<ostrel::sim::ServiceClock> clock = ostrel::sim::ServiceClock::make_shared(
        s.time ? ostrel::sim::clock_at(*s.time, s.frozen) : ostrel::sim::ClockSetting{}, &error);
    if (!clock) return log_line("cannot start: " + error), 1;
    ostrel::simd::Journal journal(s.journal);
    ostrel::simd::Answers answers(*hub, journal);
    ostrel::simd::Workers workers(answers, s.store, clock, s.workers, log_line);
    ostrel::simd::Dispatch dispatch(answers, workers, log_line);
    for (const ostrel::simd::FaultSpec &f : s.faults) {
        if (!dispatch.faults().add(f, &error)) return log_line("cannot start: " + error), 1;
        log_line("fault added: " + ostrel::simd::fault_text(f));
    }
    hub->attach_local(ostrel::wire::kServiceAddress.bytes,
                      [&](const mts_bus::LocalRequest &r) { dispatch.service_request(r); });
    ostrel::simd::Syncs syncs(*hub);
    std::atomic<bool> store_gone{false};
    ostrel::simd::Control control(*hub, dispatch.faults(), syncs, journal, *clock, s.store, s.runtime_store, log_line,
                                  &store_gone);
    hub->attach_local(ostrel::wire::kControlAddress.bytes, [&](const mts_bus::LocalRequest &r) { control.request(r); });
    // The bus greets and serves from here on while the store is read for
    // the first time; requests wait for that reading.
    hub->start();
    ostrel::sim::Options options;
    options.store_dir = s.store;
    options.on_skipped_file = [](const std::string &line) { log_line("store file skipped: " + line); };
    options.on_store_error = [](const std::string &line) { log_line("store: " + line); };
    options.on_store_event = [&store_gone, dir = s.store](ostrel::sim::StoreEvent e) {
        store_gone = e != ostrel::sim::StoreEvent::back;
        log_line(e == ostrel::sim::StoreEvent::back ? "store directory back: " + dir + "; serving it again"
                 : e == ostrel::sim::StoreEvent::replaced
                     ? "store directory replaced: " + dir + "; serving nothing until the new one is read"
                     : "store directory gone: " + dir + "; serving nothing until it returns");
    };
    options.runtime_store_dir = s.runtime_store;
    options.on_runtime_store_error = [](const std::string &line) { log_line("runtime store: " + line); };
    options.outlet = [&hub](const ostrel::sim::Notification &n) { announce(*hub, n); };
    options.clock = clock;
    // Each reading gets its generation of workers, forked from it.
    options.on_read = [&workers](const std::shared_ptr<const ostrel::sim::detail::Store> &now, uint64_t answered) {
        workers.serve(now, answered);
    };
    std::unique_ptr<ostrel::sim::StoreWatcher> watcher = ostrel::sim::StoreWatcher::start(options, &error);
    if (!watcher || workers.running() == 0) {
        if (watcher) error = "no worker started";
        hub->stop();
        syncs.stop();
        watcher.reset();
        return log_line("cannot start: " + error), 1;
    }
    workers.watch(watcher.get());
    ostrel::sim::Service service(*watcher);
    dispatch.serve_from(&service);
    syncs.serve_from(watcher.get());
    log_line("started on " + hub->path() + " (store " + s.store + ", runtime store " + s.runtime_store + ", " +
             std::to_string(workers.running()) + " worker processes, pid " + std::to_string(getpid()) + ")");
    if (s.time) log_line("clock " + ostrel::sim::setting_text(clock->setting()));
    sd_notifyf(0, "READY=1\nSTATUS=serving %s on %s\nMAINPID=%d", s.store.c_str(), hub->path().c_str(),
               static_cast<int>(getpid()));
    const int sig = wait_for_stop_signal();
    sd_notify(0, "STOPPING=1");
    log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    hub->stop();  // no more requests; the workers answer what they hold
    dispatch.serve_from(nullptr);
    syncs.stop();  // before the watcher it waits on goes
    workers.watch(nullptr);
    watcher.reset();  // no more notifications, nor generations
    log_line("stopped");
    return 0;
}

}  // namespace

// The library wants the application's two callbacks; the daemon dispatches
// nothing.
extern "C" int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }

int main(int argc, char **argv) {
    Settings s;
    if (const std::optional<int> status = read_settings(argc, argv, &s)) return *status;
    unsetenv("MTS_STANDIN_BUS");  // the simulator's own stand-in stays in this process
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread leaves them to sigwait
    signal(SIGPIPE, SIG_IGN);
    quiet_stdout();
    return serve(s);
}
