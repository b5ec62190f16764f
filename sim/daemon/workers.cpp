// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The worker processes of ostrel-simd and the daemon's side of them.
#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ostrel_sim.hpp>

#include "bus_frame.h"

extern char **environ;

namespace ostrel::simd {

namespace {

using mts_bus::Frame;
using mts_bus::Header;
using mts_bus::Kind;

// Requests a worker holds at once: the one it works on and the next, so
// that it never waits for a request while others do; the rest wait in the
// daemon, so that a free worker takes the next one.
constexpr unsigned kWindow = 2;
constexpr int kWorkerFd = 3;  // where a worker finds its socket
constexpr size_t kMaxRefusedLogged = 1024;
// The longest a worker waits for its store to be read for a sync (a large
// store takes long); the daemon waits no longer than its caller asked.
constexpr auto kWorkerSyncWait = std::chrono::seconds(60);

Header frame_header(Kind kind, uint32_t opcode, uint32_t token, const uint8_t *payload, size_t len) {
    Header h;
    h.kind = kind;
    h.opcode = opcode;
    h.token = token;
    h.flags = payload != nullptr ? mts_bus::kFlagPayload : 0;
    h.payload_len = payload != nullptr ? static_cast<uint32_t>(len) : 0;
    return h;
}

}  // namespace

Workers::Workers(mts_bus::Hub &hub, const std::string &program, const std::string &store, unsigned n, Log log)
    : hub_(hub), program_(program), store_(store), log_(log), workers_(n) {
    for (Worker &w : workers_) start(w);
    if (pipe2(stop_, O_CLOEXEC) == 0) reader_ = std::thread([this] { read_replies(); });
}

Workers::~Workers() {
    if (reader_.joinable()) {
        const char one = 1;
        (void)!write(stop_[1], &one, 1);
        reader_.join();
    }
    retire_all();
    for (int fd : stop_)
        if (fd >= 0) close(fd);
}

unsigned Workers::running() const {
    std::lock_guard<std::mutex> lock(mu_);
    unsigned n = 0;
    for (const Worker &w : workers_) n += w.pid > 0 ? 1 : 0;
    return n;
}

bool Workers::any_running() const {
    for (const Worker &w : workers_)
        if (w.pid > 0) return true;
    return false;
}

bool Workers::spawn(Worker &w, std::string *error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return *error = std::strerror(errno), false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], kWorkerFd);  // the copy is open across exec
    // The daemon's threads leave SIGINT and SIGTERM blocked to its sigwait;
    // a worker starts with nothing blocked and SIGPIPE as the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string fd_text = std::to_string(kWorkerFd);
    const char *argv[] = {program_.c_str(), "--worker", fd_text.c_str(), "--store", store_.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = sv[1] == kWorkerFd ? EBADF
                                      : posix_spawn(&pid, program_.c_str(), &fa, &attr,
                                                    const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        return *error = std::strerror(rc), false;
    }
    w.pid = pid;
    w.fd = sv[0];
    w.held.clear();
    w.started = Clock::now();
    return true;
}

// Starts a worker in place |w|; one that cannot start is tried again after
// the next back-off step.
void Workers::start(Worker &w) {
    std::string error;
    if (spawn(w, &error)) return;
    step_backoff(w, false);
    log_("cannot start a worker: " + error + "; trying again in " + std::to_string(w.backoff.count()) + " ms");
}

void Workers::step_backoff(Worker &w, bool steady) {
    if (steady)
        w.backoff = std::chrono::milliseconds(0);
    else
        w.backoff = w.backoff.count() == 0 ? kFirstBackoff : std::min(w.backoff * 2, kMaxBackoff);
    w.respawn_at = Clock::now() + w.backoff;
}

// Ends the workers at the daemon's stop: their input closes, so each ends
// once it has answered what it holds; one that has not within a few seconds
// (it was stopped, or hangs) is killed.
void Workers::retire_all() {
    for (Worker &w : workers_)
        if (w.fd >= 0) close(w.fd);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    for (Worker &w : workers_) {
        while (w.pid > 0 && waitpid(w.pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) usleep(10000);
        if (w.pid > 0 && waitpid(w.pid, nullptr, WNOHANG) == 0) {
            kill(w.pid, SIGKILL);
            waitpid(w.pid, nullptr, 0);
        }
        w = Worker{};
    }
}

// How a worker ended, from its wait status.
std::string Workers::exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char *name = sigabbrev_np(WTERMSIG(status));
        return name != nullptr ? std::string("killed by SIG") + name
                               : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

// Worker |w| is gone (its socket ended) or broke the protocol (|broke|, and
// is killed): every request it held fails at once, and its place is filled
// again, at once or after the next back-off step.  Caller holds mu_.
void Workers::bury(Worker &w, bool broke) {
    const pid_t pid = w.pid;
    const std::vector<Held> lost = std::move(w.held);
    close(w.fd);
    if (broke) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    w.pid = -1;
    w.fd = -1;
    w.held.clear();
    step_backoff(w, Clock::now() - w.started >= kSteady);
    for (const Held &h : lost) hub_.fail(h.ref, kWorkerLost);
    std::string line = "worker " + std::to_string(pid) + " ended (" +
                       (broke ? std::string("broke the protocol; killed") : exit_text(status)) + ")";
    if (!lost.empty()) line += "; " + std::to_string(lost.size()) + " request(s) it held failed";
    line += w.backoff.count() == 0 ? "; starting another"
                                   : "; starting another in " + std::to_string(w.backoff.count()) + " ms";
    log_(line);
}

// Fills the places whose back-off is over.  Caller holds mu_.
void Workers::respawn_due() {
    const Clock::time_point now = Clock::now();
    for (Worker &w : workers_)
        if (w.pid < 0 && w.respawn_at <= now) start(w);
}

// Until the next place is due to be filled; -1 when none waits.
int Workers::ms_to_next_respawn() const {
    int ms = -1;
    const Clock::time_point now = Clock::now();
    for (const Worker &w : workers_) {
        if (w.pid > 0) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(w.respawn_at - now).count();
        const int m = left < 0 ? 0 : static_cast<int>(left);
        if (ms < 0 || m < ms) ms = m;
    }
    return ms;
}

bool Workers::hand(Worker &w, pid_t peer, uint32_t ref, uint32_t opcode, const uint8_t *payload, size_t len) {
    const Header h = frame_header(Kind::request, opcode, ref, payload, len);
    if (mts_bus::send_frame(w.fd, h, payload, MSG_DONTWAIT) != 0) return false;
    w.held.push_back(Held{ref, peer});
    return true;
}

// The worker that takes a request of |peer| next, or null when none may.
// An idle worker first, but a peer with requests in hand already leaves the
// last quarter of the idle ones (at least one) to peers with none, so that
// it never takes every core.  Else a worker that works on one request holds
// the next, so that it never idles between two: the request of a peer with
// none in hand, or, while no other peer waits (|alone|), one of the peer
// whose requests alone it holds.  So a newcomer never waits behind a greedy
// peer's request in a worker, and a greedy peer never holds a second place.
Workers::Worker *Workers::worker_for(pid_t peer, bool alone) {
    Worker *idle = nullptr, *own = nullptr, *next = nullptr;
    size_t idle_count = 0;
    bool in_hand = false;
    for (Worker &w : workers_) {
        if (w.pid <= 0) continue;
        const auto is_own = [&](const Held &h) { return h.peer == peer; };
        in_hand = in_hand || std::any_of(w.held.begin(), w.held.end(), is_own);
        if (w.held.empty()) {
            ++idle_count;
            if (idle == nullptr) idle = &w;
        } else if (w.held.size() < kWindow) {
            if (next == nullptr) next = &w;
            if (alone && own == nullptr && std::all_of(w.held.begin(), w.held.end(), is_own)) own = &w;
        }
    }
    const size_t kept = std::max<size_t>(1, workers_.size() / 4);
    if (idle != nullptr && (idle_count > kept || !in_hand)) return idle;
    return own != nullptr ? own : in_hand ? nullptr : next;
}

// Hands queued requests to workers with room, peers in turn; a peer that
// may not take the room there is passes its turn.  Caller holds mu_.
void Workers::dispatch_queued() {
    for (size_t passed = 0; !queued_.empty() && passed < queued_.peers();) {
        const Job &job = queued_.front();
        Worker *w = worker_for(job.peer, queued_.peers() == 1);
        if (w == nullptr) {
            queued_.pass();
            ++passed;
            continue;
        }
        const pid_t peer = job.peer;
        if (!hand(*w, peer, job.ref, job.opcode, job.has_payload ? job.payload.data() : nullptr, job.payload.size()))
            return;
        queued_.pop();
        if (queued_.empty())
            refused_.clear();
        else if (queued_.bytes_of(peer) == 0)
            refused_.erase(peer);
        passed = 0;
    }
}

// Logs the first refusal of |peer| since it last had nothing waiting (of
// at most kMaxRefusedLogged peers at once).  Caller holds mu_.
void Workers::note_refusal(pid_t peer, RequestQueue::Refusal why) {
    if (refused_.size() >= kMaxRefusedLogged || !refused_.insert(peer).second) return;
    log_("client pid " + std::to_string(peer) +
         (why == RequestQueue::Refusal::peer_full ? " has as many bytes of requests waiting as one client may"
                                                  : " is refused room among the requests waiting, which are at "
                                                    "their bound") +
         "; its further requests fail (EAGAIN) until some are answered");
}

// With no worker running, nothing waiting would be answered soon: each
// waiting request fails at once.  Caller holds mu_.
void Workers::fail_queued() {
    if (any_running() || queued_.empty()) return;
    log_("no worker runs: " + std::to_string(queued_.size()) + " waiting request(s) failed");
    for (const Job &job : queued_.take_all()) hub_.fail(job.ref, kWorkerLost);
    refused_.clear();
}

void Workers::post(const mts_bus::LocalRequest &r) {
    int error = kWorkerLost;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (any_running()) {
            // Nothing waits and a worker has room: the request goes on
            // without a copy.
            Worker *free = queued_.empty() ? worker_for(r.pid, true) : nullptr;
            if (free != nullptr && hand(*free, r.pid, r.ref, r.opcode, r.payload, r.len)) return;
            const uint8_t *end = r.payload != nullptr ? r.payload + r.len : nullptr;
            const RequestQueue::Refusal why =
                queued_.push(Job{r.ref, r.opcode, r.pid, std::vector<uint8_t>(r.payload, end), r.payload != nullptr});
            if (why == RequestQueue::Refusal::none) {
                dispatch_queued();  // the worker kept for others may take it
                return;
            }
            note_refusal(r.pid, why);
            error = EAGAIN;
        }
    }
    hub_.fail(r.ref, error);
}

bool Workers::sync(Clock::time_point deadline, const std::atomic<bool> *cancel) {
    std::unique_lock<std::mutex> lock(mu_);
    if (++sync_round_ == 0) ++sync_round_;
    const uint32_t round = sync_round_;
    std::vector<std::pair<size_t, pid_t>> asked;
    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker &w = workers_[i];
        if (w.pid <= 0) continue;
        if (mts_bus::send_frame(w.fd, mts_bus::header(Kind::ack, 0, round), nullptr, MSG_DONTWAIT) != 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;  // it holds far more than it may
            continue;  // its socket broke: the reader buries it and starts another
        }
        asked.emplace_back(i, w.pid);
    }
    const auto done = [&] {
        return std::all_of(asked.begin(), asked.end(), [&](const std::pair<size_t, pid_t> &a) {
            return workers_[a.first].pid != a.second || workers_[a.first].synced == round;
        });
    };
    while (!done()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline || (cancel != nullptr && *cancel)) return false;
        synced_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
    return true;
}

// One reply from |w|.
Workers::Taken Workers::take_reply(Worker &w) {
    static thread_local std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    const ssize_t n = mts_bus::recv_datagram(w.fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Taken::reply;
    if (n <= 0) return Taken::ended;
    Frame f;
    if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f))
        return Taken::broke;
    if (f.h.kind == Kind::ack) {  // a sync answered
        std::lock_guard<std::mutex> lock(mu_);
        if (f.h.value == 0) w.synced = f.h.token;
        synced_.notify_all();
        return Taken::reply;
    }
    if (f.h.kind != Kind::reply) return Taken::broke;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it =
            std::find_if(w.held.begin(), w.held.end(), [&](const Held &h) { return h.ref == f.h.token; });
        if (it == w.held.end()) return Taken::broke;  // an answer to nothing it was given
        w.held.erase(it);
    }
    hub_.reply(f.h.token, f.payload, f.h.payload_len, (f.h.flags & mts_bus::kFlagPayload) != 0);
    return Taken::reply;
}

void Workers::read_replies() {
    for (;;) {
        std::vector<pollfd> p = {{stop_[0], POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (const Worker &w : workers_) p.push_back({w.fd, POLLIN, 0});  // -1 for a place with none
            timeout = ms_to_next_respawn();
        }
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            const Taken t = take_reply(workers_[i - 1]);
            if (t == Taken::reply) continue;
            std::lock_guard<std::mutex> lock(mu_);
            bury(workers_[i - 1], t == Taken::broke);
            synced_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mu_);
        respawn_due();
        fail_queued();
        dispatch_queued();
    }
}

int run_worker(int fd, const std::string &store) {
    // The worker's one watcher reads each change once; it announces
    // nothing (the daemon's own watcher does).
    ostrel::sim::Options options;
    options.store_dir = store;
    std::string error;
    const std::unique_ptr<ostrel::sim::StoreWatcher> watcher = ostrel::sim::StoreWatcher::start(options, &error);
    if (!watcher) {
        const std::string line = "ostrel-simd: worker " + std::to_string(getpid()) + " cannot start: " + error + "\n";
        (void)!write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    ostrel::sim::Service service(*watcher);
    std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    for (;;) {
        const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the daemon closed: done
        Frame f;
        if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f))
            return 1;
        if (f.h.kind == Kind::ack) {  // a sync: answered once the store is read
            const bool read = watcher->sync(std::chrono::steady_clock::now() + kWorkerSyncWait).has_value();
            const Header h = mts_bus::header(Kind::ack, 0, f.h.token, read ? 0 : ETIMEDOUT);
            if (mts_bus::send_frame(fd, h, nullptr, 0) != 0) return 1;
            continue;
        }
        if (f.h.kind != Kind::request) return 1;
        const ostrel::sim::Reply reply = service.answer(f.h.opcode, f.payload, f.h.payload_len);
        const Header h = frame_header(Kind::reply, f.h.opcode, f.h.token, reply ? reply->data() : nullptr,
                                      reply ? reply->size() : 0);
        if (mts_bus::send_frame(fd, h, reply ? reply->data() : nullptr, 0) != 0) return 1;
    }
}

}  // namespace ostrel::simd
