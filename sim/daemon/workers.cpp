// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The daemon's side of ostrel-simd's worker processes: their places and
// generations, and the requests they are handed.
#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "bus_frame.h"
#include "worker_cloner.h"

namespace ostrel::simd {

namespace {

using mts_bus::Frame;
using mts_bus::Header;
using mts_bus::Kind;

// Requests a worker holds at once: the one it works on and the next, so
// that it never waits for a request while others do; the rest wait in the
// daemon, so that a free worker takes the next one.
constexpr unsigned kWindow = 2;
constexpr size_t kMaxRefusedLogged = 1024;
// How soon a place due to be filled again is tried while the watcher
// reads (it cannot be paused for the fork then).
constexpr int kPauseRetryMs = 10;

}  // namespace

Workers::Workers(Answers &hub, const std::string &store, std::shared_ptr<sim::ServiceClock> clock, unsigned n,
                 Log log)
    : hub_(hub), clock_(std::move(clock)), store_(store), log_(log), workers_(n) {
    if (pipe2(stop_, O_CLOEXEC) == 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0)
        reader_ = std::thread([this] { read_replies(); });
}

Workers::~Workers() {
    if (reader_.joinable()) {
        const char one = 1;
        (void)!write(stop_[1], &one, 1);
        reader_.join();
    }
    retire_all();
    for (int fd : {stop_[0], stop_[1], wake_[0], wake_[1]})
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

void Workers::watch(sim::StoreWatcher *watcher) {
    std::lock_guard<std::mutex> lock(mu_);
    watcher_ = watcher;
}

// A new generation for a new snapshot: the workers before finish what they
// hold, and each place gets a copy of the snapshot, one after the other,
// outside the lock so that requests go on meanwhile; they wait only for the
// first, forked here, and the cloner makes the others (worker_cloner.h).
// Places in a back-off are filled too: what kept their workers from
// starting (a store directory that was gone) may be what the new snapshot
// mends.  The snapshot before is let go here, on the watcher's thread,
// where its OpenSSL objects may be freed.
void Workers::serve(const Snapshot &now, uint64_t answered) {
    std::vector<size_t> places;
    Snapshot before;
    {
        std::lock_guard<std::mutex> lock(mu_);
        answered_ = std::max(answered_, answered);
        if (now != snapshot_) {
            before = std::exchange(snapshot_, now);
            for (size_t i = 0; i < workers_.size(); ++i) {
                retire(workers_[i]);
                places.push_back(i);
            }
            first_pending_ = !places.empty();
        }
        if (places.empty()) {
            fail_queued();
            dispatch_queued();
        }
    }
    std::optional<WorkerCloner> cloner;
    for (size_t i : places) {
        if (i != places.front() && !cloner) cloner.emplace(places.size() - 1, now, store_, clock_);
        const ForkedWorker f = cloner ? cloner->next() : fork_worker(now, store_, clock_);
        std::lock_guard<std::mutex> lock(mu_);
        install(workers_[i], f);
        first_pending_ = false;
        if (i == places.back()) fail_queued();
        dispatch_queued();
    }
    const char one = 1;
    (void)!write(wake_[1], &one, 1);  // the reader takes the new sockets in
}

// The worker of place |w| finishes what it holds and ends: its input ends
// after the requests it was handed.  Caller holds mu_.
void Workers::retire(Worker &w) {
    if (w.pid <= 0) return;
    shutdown(w.fd, SHUT_WR);
    Worker old;
    old.pid = w.pid;
    old.fd = w.fd;
    old.held = std::move(w.held);
    old.started = w.started;
    retiring_.push_back(std::move(old));
    w.pid = -1;
    w.fd = -1;
    w.held.clear();
}

// Puts the worker forked for place |w| there; one that could not be forked
// is tried again after the next back-off step.  Caller holds mu_.
void Workers::install(Worker &w, const ForkedWorker &f) {
    if (f.pid > 0) {
        w.pid = f.pid;
        w.fd = f.fd;
        w.held.clear();
        w.answered = false;
        w.steady = false;
        w.started = Clock::now();
        return;
    }
    step_backoff(w, false);
    log_("cannot start a worker: " + f.error + "; trying again in " + std::to_string(w.backoff.count()) + " ms");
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
    std::vector<Worker *> all;
    for (Worker &w : workers_) all.push_back(&w);
    for (Worker &w : retiring_) all.push_back(&w);
    for (Worker *w : all)
        if (w->fd >= 0) close(w->fd);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    for (Worker *w : all) {
        while (w->pid > 0 && waitpid(w->pid, nullptr, WNOHANG) == 0 && Clock::now() < deadline) usleep(10000);
        if (w->pid > 0 && waitpid(w->pid, nullptr, WNOHANG) == 0) {
            kill(w->pid, SIGKILL);
            waitpid(w->pid, nullptr, 0);
        }
        *w = Worker{};
    }
    retiring_.clear();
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
// is killed): every request it held fails at once.  The place of one of
// the generation that serves (|current|) is filled again, at once or after
// the next back-off step; one of a generation before that ended as it
// should, having answered everything, goes without a word.  Caller holds
// mu_.
void Workers::bury(Worker &w, bool broke, bool current) {
    const pid_t pid = w.pid;
    const std::vector<Held> lost = std::move(w.held);
    close(w.fd);
    if (broke) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    w.pid = -1;
    w.fd = -1;
    w.held.clear();
    for (const Held &h : lost) hub_.fail(h.ref, kWorkerLost);
    const bool clean = !broke && lost.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!current) retiring_.remove_if([&](const Worker &r) { return &r == &w; });
    if (!current && clean) return;
    std::string line = "worker " + std::to_string(pid) + " ended (" +
                       (broke ? std::string("broke the protocol; killed") : exit_text(status)) + ")";
    if (!lost.empty()) line += "; " + std::to_string(lost.size()) + " request(s) it held failed";
    if (current) {
        // One that failed by itself before it answered anything (it could
        // not start) never ran, however late its end is seen here.
        const bool never_ran = WIFEXITED(status) && WEXITSTATUS(status) != 0 && !w.answered;
        step_backoff(w, !never_ran && w.steady);
        line += w.backoff.count() == 0 ? "; starting another"
                                       : "; starting another in " + std::to_string(w.backoff.count()) + " ms";
    }
    log_(line);
}

// Fills the places whose back-off is over, from the snapshot served, while
// the watcher is paused so that no thread is inside OpenSSL; false when it
// could not be paused now.  Caller holds mu_.
bool Workers::respawn_due() {
    const Clock::time_point now = Clock::now();
    const auto due = [&](const Worker &w) { return w.pid < 0 && w.respawn_at <= now; };
    if (!snapshot_ || watcher_ == nullptr || std::none_of(workers_.begin(), workers_.end(), due)) return true;
    const std::unique_lock<std::mutex> paused = watcher_->try_pause();
    if (!paused.owns_lock()) return false;
    for (Worker &w : workers_)
        if (due(w)) install(w, fork_worker(snapshot_, store_, clock_));
    return true;
}

// Until the reader has something to do by itself: a place to fill, or the
// end of the longest wait for a reading; -1 when nothing waits.
int Workers::ms_to_next_wake(bool respawn_blocked) const {
    int ms = -1;
    const Clock::time_point now = Clock::now();
    const auto until = [&](Clock::time_point t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
        const int m = left < 0 ? 0 : static_cast<int>(left);
        if (ms < 0 || m < ms) ms = m;
    };
    for (const Worker &w : workers_) {
        if (w.pid <= 0 && snapshot_) until(w.respawn_at);
        if (w.pid > 0 && !w.steady) until(w.started + kSteady);
    }
    if (answered_ < wanted_) until(wanted_since_ + kMaxReadWait);
    if (respawn_blocked && (ms < 0 || ms > kPauseRetryMs)) ms = kPauseRetryMs;
    return ms;
}

// A worker has run steadily once it is found alive kSteady after its
// start; how late its end is seen says nothing, as the daemon itself may
// have been held up.  Its ends already seen were buried before this look,
// and one that ended since is still a child to wait for: either way it is
// not marked.  Caller holds mu_.
void Workers::mark_steady() {
    const Clock::time_point now = Clock::now();
    for (Worker &w : workers_) {
        if (w.pid <= 0 || w.steady || now - w.started < kSteady) continue;
        siginfo_t info{};
        w.steady = waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
}

// Whether requests wait for a reading: the first, or that of a change seen
// before they came (at most kMaxReadWait), or for the first worker forked
// from the reading.  Caller holds mu_.
bool Workers::read_waits() const {
    if (!snapshot_ || first_pending_) return true;
    return answered_ < wanted_ && Clock::now() - wanted_since_ < kMaxReadWait;
}

bool Workers::hand(Worker &w, pid_t peer, uint32_t ref, uint32_t opcode, const uint8_t *payload, size_t len,
                   size_t keep) {
    const Header h = frame_header(Kind::request, opcode, ref, payload, len);
    if (mts_bus::send_frame(w.fd, h, payload, MSG_DONTWAIT) != 0) return false;
    w.held.push_back(Held{ref, peer, keep});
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
    const auto is_own = [&](const Held &h) { return h.peer == peer; };
    bool in_hand = std::any_of(retiring_.begin(), retiring_.end(),
                               [&](const Worker &w) { return std::any_of(w.held.begin(), w.held.end(), is_own); });
    for (Worker &w : workers_) {
        if (w.pid <= 0) continue;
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
    if (read_waits()) return;
    for (size_t passed = 0; !queued_.empty() && passed < queued_.peers();) {
        const Job &job = queued_.front();
        Worker *w = worker_for(job.peer, queued_.peers() == 1);
        if (w == nullptr) {
            queued_.pass();
            ++passed;
            continue;
        }
        const pid_t peer = job.peer;
        if (!hand(*w, peer, job.ref, job.opcode, job.has_payload ? job.payload.data() : nullptr, job.payload.size(),
                  job.keep))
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

// With no worker running once the store is read, nothing waiting would be
// answered soon: each waiting request fails at once.  Caller holds mu_.
void Workers::fail_queued() {
    if (!snapshot_ || first_pending_ || any_running() || queued_.empty()) return;
    log_("no worker runs: " + std::to_string(queued_.size()) + " waiting request(s) failed");
    for (const Job &job : queued_.take_all()) hub_.fail(job.ref, kWorkerLost);
    refused_.clear();
}

void Workers::post(const mts_bus::LocalRequest &r, size_t keep) {
    int error = kWorkerLost;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A change seen before this request is read first.
        if (const uint64_t ask = watcher_ != nullptr ? watcher_->ask() : 0) {
            if (answered_ >= wanted_) wanted_since_ = Clock::now();
            wanted_ = std::max(wanted_, ask);
        }
        const bool waits = read_waits();
        if (waits || any_running()) {
            // Nothing waits and a worker has room: the request goes on
            // without a copy.
            Worker *free = !waits && queued_.empty() ? worker_for(r.pid, true) : nullptr;
            if (free != nullptr && hand(*free, r.pid, r.ref, r.opcode, r.payload, r.len, keep)) return;
            const uint8_t *end = r.payload != nullptr ? r.payload + r.len : nullptr;
            const RequestQueue::Refusal why = queued_.push(
                Job{r.ref, r.opcode, r.pid, std::vector<uint8_t>(r.payload, end), r.payload != nullptr, keep});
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

// The worker whose socket is |fd|, of the generation that serves
// (|*current|) or of one before; null when none.  Caller holds mu_.
Workers::Worker *Workers::by_fd(int fd, bool *current) {
    for (Worker &w : workers_)
        if (w.fd == fd) return *current = true, &w;
    for (Worker &w : retiring_)
        if (w.fd == fd) return *current = false, &w;
    return nullptr;
}

// One reply on |fd|, cut as its request asked.
Workers::Taken Workers::take_reply(int fd) {
    static thread_local std::vector<uint8_t> buf(mts_bus::kMaxFrame);
    const ssize_t n = mts_bus::recv_datagram(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Taken::reply;
    if (n <= 0) return Taken::ended;
    Frame f;
    if (static_cast<size_t>(n) > buf.size() || !mts_bus::parse_frame(buf.data(), static_cast<size_t>(n), &f) ||
        f.h.kind != Kind::reply)
        return Taken::broke;
    size_t keep = kWholeReply;
    {
        std::lock_guard<std::mutex> lock(mu_);
        bool current = false;
        Worker *w = by_fd(fd, &current);
        if (w == nullptr) return Taken::reply;  // buried already
        const auto it = std::find_if(w->held.begin(), w->held.end(), [&](const Held &h) { return h.ref == f.h.token; });
        if (it == w->held.end()) return Taken::broke;  // an answer to nothing it was given
        keep = it->keep;
        w->held.erase(it);
        w->answered = true;
    }
    const bool has_payload = (f.h.flags & mts_bus::kFlagPayload) != 0;
    hub_.reply(f.h.token, f.payload, std::min<size_t>(f.h.payload_len, keep), has_payload);
    return Taken::reply;
}

// The reply reader: every worker's socket, of each generation, until the
// stop.  The sockets only this thread closes, so a descriptor it polls
// stays its worker's.
void Workers::read_replies() {
    bool respawn_blocked = false;
    for (;;) {
        std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (const Worker &w : workers_)
                if (w.fd >= 0) p.push_back({w.fd, POLLIN, 0});
            for (const Worker &w : retiring_) p.push_back({w.fd, POLLIN, 0});
            timeout = ms_to_next_wake(respawn_blocked);
        }
        if (poll(p.data(), p.size(), timeout) < 0 && errno != EINTR) return;
        if (p[0].revents != 0) return;
        char drain[64];
        while (p[1].revents != 0 && read(wake_[0], drain, sizeof drain) > 0) {
        }
        for (size_t i = 2; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            const Taken t = take_reply(p[i].fd);
            if (t == Taken::reply) continue;
            std::lock_guard<std::mutex> lock(mu_);
            bool current = false;
            if (Worker *w = by_fd(p[i].fd, &current)) bury(*w, t == Taken::broke, current);
        }
        std::lock_guard<std::mutex> lock(mu_);
        mark_steady();
        respawn_blocked = !respawn_due();
        fail_queued();
        dispatch_queued();
    }
}

}  // namespace ostrel::simd
