// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's verification workers: processes of their own, since
// OpenSSL serialises parts of every signature check across the threads of
// one process, that share the one reading of the store the daemon made.
//
// The process model: the daemon's store watcher reads the store, once at
// the start and once after each change (on_read, ostrel_sim.hpp).  Each
// reading gives a snapshot, and the daemon forks a generation of workers
// from it, on the watcher's own thread, where no thread of the daemon is
// inside OpenSSL: each worker holds the snapshot copy-on-write and answers
// from it alone, reading no file.  The first worker is forked there; the
// others a cloner makes (worker_cloner.h), so that the daemon forks twice
// per generation.  The generation before finishes what it holds and ends;
// a request made after a change (the watcher has seen its events) waits in
// the daemon until the generation that read it runs.
//
// The daemon and its workers speak bus frames (bus_frame.h) over one
// SOCK_SEQPACKET socket pair each: a request (token = the hub's request id)
// goes out, a reply with the same token comes back; a worker's input ends
// when its generation is over.
//
// Requests wait in a RequestQueue (request_queue.h), client processes in
// turn, and go to workers so that a greedy process never stands between a
// newcomer and an idle worker (worker_for).  A worker that dies costs its
// clients no wait: each request it held fails at once with kWorkerLost, and
// how it ended is logged.  Its place is filled again at once after a steady
// run; one that dies young is replaced after a back-off that doubles up to
// kMaxBackoff, one log line per step.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ostrel_sim.hpp>

#include "answers.h"
#include "hub.h"
#include "request_queue.h"
#include "worker_process.h"

namespace ostrel::simd {

// The errno a client's wait ends with when the worker that held its request
// died, or no worker runs: the service lost the request, not the bus.
inline constexpr int kWorkerLost = EHOSTDOWN;

// A reply kept whole.
inline constexpr size_t kWholeReply = SIZE_MAX;

class Workers {
public:
    using Log = void (*)(const std::string &);
    using Snapshot = std::shared_ptr<const sim::detail::Store>;
    // |n| places of workers over |store|, answering by |clock| (whose
    // setting a forked worker shares), whose answers go back through |hub|
    // and the journal of calls; the first generation starts at the first
    // serve().
    Workers(Answers &hub, const std::string &store, std::shared_ptr<sim::ServiceClock> clock, unsigned n, Log log);
    // Ends the workers (they finish what they hold) and waits for them.
    ~Workers();
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // The watcher's on_read: a snapshot that differs from the one served
    // gets a generation of workers of its own; requests that waited for
    // the |answered| asks go on.  On the watcher's thread (or before it
    // runs), where a fork is safe.
    void serve(const Snapshot &now, uint64_t answered);
    // The watcher to ask whether a change is still to be read, and to pause
    // for a fork that fills a place again; null before it goes.
    void watch(sim::StoreWatcher *watcher);

    unsigned running() const;
    // Hands a request to the least busy worker, or queues it in its peer's
    // turn (request_queue.h); one that finds no room fails with EAGAIN, and
    // one that finds no worker running with kWorkerLost.  Its reply is cut
    // to |keep| bytes.  Never blocks.
    void post(const mts_bus::LocalRequest &r, size_t keep = kWholeReply);

    using Clock = std::chrono::steady_clock;
    // A worker that ran this long before it died is replaced at once (unless
    // it failed by itself before it answered anything: it never ran).
    static constexpr std::chrono::milliseconds kSteady{2000};
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{3200};
    // The longest a request waits for a change to be read; then it is
    // answered from the snapshot there is.
    static constexpr std::chrono::milliseconds kMaxReadWait{1040};

private:
    struct Held {
        uint32_t ref;
        pid_t peer;
        size_t keep;
    };
    struct Worker {
        pid_t pid = -1;  // -1: none runs in this place
        int fd = -1;
        std::vector<Held> held;  // requests handed and not answered
        bool answered = false;   // it has answered a request
        bool steady = false;     // seen alive kSteady after its start
        Clock::time_point started{}, respawn_at{};
        std::chrono::milliseconds backoff{0};
    };
    void install(Worker &w, const ForkedWorker &f);
    void retire(Worker &w);
    void step_backoff(Worker &w, bool steady);
    void retire_all();
    static std::string exit_text(int status);
    void bury(Worker &w, bool broke, bool current);
    bool respawn_due();
    int ms_to_next_wake(bool respawn_blocked) const;
    void mark_steady();
    bool any_running() const;
    bool read_waits() const;
    Worker *worker_for(pid_t peer, bool alone);
    Worker *by_fd(int fd, bool *current);
    bool hand(Worker &w, pid_t peer, uint32_t ref, uint32_t opcode, const uint8_t *payload, size_t len,
              size_t keep);
    void dispatch_queued();
    void fail_queued();
    void note_refusal(pid_t peer, RequestQueue::Refusal why);
    void read_replies();
    enum class Taken { reply, ended, broke };
    Taken take_reply(int fd);

    Answers &hub_;
    const std::shared_ptr<sim::ServiceClock> clock_;
    const std::string store_;
    Log log_;
    mutable std::mutex mu_;
    std::vector<Worker> workers_;  // the places, of the generation that serves
    std::list<Worker> retiring_;   // of generations before, finishing what they hold
    Snapshot snapshot_;            // what the generation serves; set and let go on the watcher's thread
    bool first_pending_ = false;   // the generation's first worker is being forked
    sim::StoreWatcher *watcher_ = nullptr;
    uint64_t wanted_ = 0, answered_ = 0;  // asks for a reading, and those answered
    Clock::time_point wanted_since_{};
    RequestQueue queued_;
    std::set<pid_t> refused_;  // peers refused since they last had nothing waiting
    int stop_[2] = {-1, -1}, wake_[2] = {-1, -1};
    std::thread reader_;
};

}  // namespace ostrel::simd
