// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel-simd's verification workers: processes of their own, each with
// its own OpenSSL and its own watcher of the store (which reads each change
// once), since OpenSSL serialises parts of every signature check across the
// threads of one process.
//
// The daemon and its workers speak bus frames (bus_frame.h) over one
// SOCK_SEQPACKET socket pair each: a request (token = the hub's request id)
// goes out, a reply with the same token comes back.  A worker is this same
// program, started as "ostrel-simd --worker 3 --store DIR".
//
// Requests wait in a RequestQueue (request_queue.h), client processes in
// turn, and go to workers so that a greedy process never stands between a
// newcomer and an idle worker (worker_for).  A worker that dies costs its
// clients no wait: each request it held fails at once with kWorkerLost, and
// how it ended is logged.  Its place is filled again at once after a steady
// run; one that dies young is replaced after a back-off that doubles up to
// kMaxBackoff, one log line per step.
//
// An ack frame with token R asks a worker to read every change of the
// store made before it (sync round R): the worker answers it, in its turn
// after the requests it holds, with an ack of token R, value 0 once it has
// read them (else an errno).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub.h"
#include "request_queue.h"

namespace ostrel::simd {

// The errno a client's wait ends with when the worker that held its request
// died, or no worker runs: the service lost the request, not the bus.
inline constexpr int kWorkerLost = EHOSTDOWN;

class Workers {
public:
    using Log = void (*)(const std::string &);
    // Starts |n| worker processes of |program| over |store|; their answers
    // go back through |hub|.
    Workers(mts_bus::Hub &hub, const std::string &program, const std::string &store, unsigned n, Log log);
    // Ends the workers (they finish what they hold) and waits for them.
    ~Workers();
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    unsigned running() const;
    // Hands a request to the least busy worker, or queues it in its peer's
    // turn (request_queue.h); one that finds no room fails with EAGAIN, and
    // one that finds no worker running with kWorkerLost.  Never blocks.
    void post(const mts_bus::LocalRequest &r);
    // Waits until every worker that runs now has read every change made to
    // the store before the call; a worker that ends meanwhile counts as
    // done (the one in its place reads the store afresh).  False when
    // |deadline| passes first or |cancel| turns true.  One call at a time.
    bool sync(std::chrono::steady_clock::time_point deadline, const std::atomic<bool> *cancel);

    using Clock = std::chrono::steady_clock;
    // A worker that ran this long before it died is replaced at once.
    static constexpr std::chrono::milliseconds kSteady{2000};
    static constexpr std::chrono::milliseconds kFirstBackoff{100};
    static constexpr std::chrono::milliseconds kMaxBackoff{3200};

private:
    struct Held {
        uint32_t ref;
        pid_t peer;
    };
    struct Worker {
        pid_t pid = -1;  // -1: none runs in this place
        int fd = -1;
        std::vector<Held> held;  // requests handed and not answered
        Clock::time_point started{}, respawn_at{};
        std::chrono::milliseconds backoff{0};
        uint32_t synced = 0;  // the latest sync round it answered having read the store
    };

    enum class Taken { reply, ended, broke };

    bool spawn(Worker &w, std::string *error);
    void start(Worker &w);
    void step_backoff(Worker &w, bool steady);
    void retire_all();
    static std::string exit_text(int status);
    void bury(Worker &w, bool broke);
    void respawn_due();
    int ms_to_next_respawn() const;
    bool any_running() const;
    Worker *worker_for(pid_t peer, bool alone);
    bool hand(Worker &w, pid_t peer, uint32_t ref, uint32_t opcode, const uint8_t *payload, size_t len);
    void dispatch_queued();
    void fail_queued();
    void note_refusal(pid_t peer, RequestQueue::Refusal why);
    void read_replies();
    Taken take_reply(Worker &w);

    mts_bus::Hub &hub_;
    std::string program_, store_;
    Log log_;
    mutable std::mutex mu_;
    std::vector<Worker> workers_;
    RequestQueue queued_;
    std::set<pid_t> refused_;  // peers refused since they last had nothing waiting
    uint32_t sync_round_ = 0;  // never 0 once a sync asked
    std::condition_variable synced_;
    int stop_[2] = {-1, -1};
    std::thread reader_;
};

// The worker's side: answers requests on |fd| until it closes.
int run_worker(int fd, const std::string &store);

}  // namespace ostrel::simd
