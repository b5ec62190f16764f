// ostrel-simd: the certificate service simulator as a program of its own.
//
// It hosts the messaging bus on its socket and serves the certificate
// service's address there, so that applications in other processes reach
// it through the messaging stand-in with MTS_STANDIN_BUS set.  LDAP group
// queries are answered on the bus's own thread; verification, revocation
// and record requests on a pool of workers.  The store is read once and
// again only after a change; each change goes out as notifications to every
// registered endpoint on the bus.
//
//   ostrel-simd [--store DIR] [--bus PATH] [--workers N]
//
// Logs one line per start, stop and store change on standard error; stops
// on SIGINT and SIGTERM, removing its socket.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mts.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel_sim.hpp>

#include "hub.h"

namespace {

const uint8_t kServiceAddr[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
const uint32_t kNotifyOpcodes[] = {CERT_OPC_NOTIFY_1, CERT_OPC_NOTIFY_2, CERT_OPC_NOTIFY_3, CERT_OPC_NOTIFY_4};

void log_line(const std::string &line) {
    const std::string l = "ostrel-simd: " + line + "\n";
    (void)!write(STDERR_FILENO, l.data(), l.size());  // one write: lines of threads never mix
}

struct Settings {
    std::string store = ostrel::sim::demo_store_dir();
    std::string bus;
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
};

// False, with the message printed, for a command line that cannot run.
bool parse_args(int argc, char **argv, Settings *s) {
    const char *named = std::getenv("MTS_STANDIN_BUS");
    s->bus = named != nullptr && named[0] != '\0' ? named : "";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--store" && has_value) {
            s->store = argv[++i];
        } else if (a == "--bus" && has_value) {
            s->bus = argv[++i];
        } else if (a == "--workers" && has_value) {
            s->workers = static_cast<unsigned>(std::clamp(std::atoi(argv[++i]), 1, 64));
        } else {
            std::fprintf(stderr, "usage: ostrel-simd [--store DIR] [--bus PATH] [--workers N]\n");
            return false;
        }
    }
    if (s->bus.empty()) {
        char path[4096];
        if (mts_standin_bus_default_path(path, sizeof path) != 0) return false;
        s->bus = path;
    }
    return true;
}

// Requests that take real work, answered by a pool of threads.
class Workers {
public:
    Workers(mts_bus::Hub &hub, ostrel::sim::Service &service, unsigned n) : hub_(hub), service_(service) {
        for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    // Lets the threads finish what is queued, then ends them.
    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    void post(const mts_bus::LocalRequest &r) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(Job{r.ref, r.opcode, std::vector<uint8_t>(r.payload, r.payload + r.len)});
        }
        cv_.notify_one();
    }

private:
    struct Job {
        uint32_t ref;
        uint32_t opcode;
        std::vector<uint8_t> payload;
    };

    void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            const ostrel::sim::Reply reply = service_.answer(job.opcode, job.payload.data(), job.payload.size());
            hub_.reply(job.ref, reply ? reply->data() : nullptr, reply ? reply->size() : 0, reply.has_value());
        }
    }

    mts_bus::Hub &hub_;
    ostrel::sim::Service &service_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

uint32_t records_in(const msg_handle &m) {
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&m));
    if (p == nullptr || mts_payload_size(&m) < 16) return 0;
    return (uint32_t{p[12]} << 24) | (uint32_t{p[13]} << 16) | (uint32_t{p[14]} << 8) | p[15];  // no_entries
}

// Passes the simulator's notifications (sent in this process) on to the
// bus, until |ep| is closed.
void forward_notifications(endpoint ep, mts_bus::Hub &hub) {
    const uint32_t oldest[10] = {0, 0, 3600, 0};
    msg_handle m;
    while (mts_recv(ep, &m, oldest) == 0) {
        const uint32_t opcode = mts_opc_get(&m);
        const size_t reached = hub.notify(opcode, mts_payload_get(&m), mts_payload_size(&m));
        const int type = kiv_get_cert_notify_type(&m);
        const char *what = ostrel::sim::notify_type_text(type);
        log_line(std::string("store change: ") + (what ? what : "?") + ", " + std::to_string(records_in(m)) +
                 " record(s), " + std::to_string(reached) + " endpoint(s) notified");
        mts_drop(ep, &m);
    }
}

// The simulator's own endpoint in this process, registered for its
// notifications.
endpoint notification_endpoint() {
    const endpoint ep = mts_standin_open();
    for (uint32_t op : kNotifyOpcodes) (void)mts_options_set(ep, op, 17);
    return ep;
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

int serve(const Settings &s) {
    std::string error;
    std::unique_ptr<mts_bus::Hub> hub = mts_bus::Hub::open(s.bus, &error, log_line);
    if (!hub) return log_line("cannot start: " + error), 1;
    ostrel::sim::Options options;
    options.store_dir = s.store;
    std::unique_ptr<ostrel::sim::Simulator> sim = ostrel::sim::Simulator::start(options, &error);
    if (!sim || !sim->service().reload_on_change(&error)) return log_line("cannot start: " + error), 1;
    const endpoint ep = notification_endpoint();
    std::thread forwarder([ep, &hub] { forward_notifications(ep, *hub); });
    {
        Workers workers(*hub, sim->service(), s.workers);
        ostrel::sim::Service &service = sim->service();
        hub->attach_local(kServiceAddr, [&](const mts_bus::LocalRequest &r) {
            if (r.opcode != CERT_OPC_LDAP_GROUP_IN_USE) return workers.post(r);
            const ostrel::sim::Reply reply = service.answer(r.opcode, r.payload, r.len);  // trivial work
            hub->reply(r.ref, reply ? reply->data() : nullptr, reply ? reply->size() : 0, reply.has_value());
        });
        hub->start();
        log_line("started on " + s.bus + " (store " + s.store + ", " + std::to_string(s.workers) + " workers, pid " +
                 std::to_string(getpid()) + ")");
        const int sig = wait_for_stop_signal();
        log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
        hub->stop();  // no more requests; the workers answer what they hold
        mts_standin_close(ep);  // ends the forwarder
        forwarder.join();
    }
    hub.reset();  // the socket is removed
    sim.reset();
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
    if (!parse_args(argc, argv, &s)) return 2;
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
