// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store watcher's inside, shared by its two halves: watcher.cpp (its
// start, the snapshot it serves and the changes it announces) and
// watcher_loop.cpp (its thread: the events, the readings, the retries).
#pragma once

#include <ostrel.h>
#include <ostrel_sim.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "announcer.h"
#include "changes.h"
#include "records.h"
#include "runtime_store.h"
#include "store.h"
#include "time_watch.h"

namespace ostrel::sim {

using detail::Bytes;
using detail::Store;

inline namespace watcher_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// File events of the store directory: entries made, written and closed,
// moved, removed, or given another mode or owner; and the directory's own
// going.  A write (IN_MODIFY) tells that a file is not whole yet.
inline constexpr uint32_t kStoreEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                         IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While the store is gone: its name coming back into the parent, and the
// parent itself going.
inline constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events that end a watch of a directory.
inline constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// How often the watcher looks by itself for what no event tells it: a
// store that comes back where its parent cannot be watched, or a directory
// above the store moved away.
inline constexpr int kRecheckMs = 250;
// The first pause before a load that could not read the store is tried
// again, and the longest: each try waits twice as long as the one before.
inline constexpr int kRetryFirstMs = 50;
inline constexpr int kRetryMaxMs = 5000;

// A failure that says nothing of the store, only of this moment.
inline bool transient_failure(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN;
}

inline uint32_t notify_opcode(int type) {
    switch (type) {
    case kNotifyAdded: return CERT_OPC_NOTIFY_1;
    case kNotifyRemoved: return CERT_OPC_NOTIFY_2;
    case kNotifyChanged: return CERT_OPC_NOTIFY_3;
    default: return CERT_OPC_NOTIFY_4;
    }
}

using detail::CertId;
using detail::Change;
using detail::changes;

// The directory at |path|, to tell whether the store's path still leads to
// the directory that is watched.
struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId &) const = default;
};

inline std::optional<DirId> dir_id(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// The directory that holds |dir|.
inline std::string parent_of(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : dir.substr(0, slash);
}

}  // namespace

// The watcher's thread reads the store again after every burst of file
// events and sends a notification for each kind of change it finds.  When
// the store directory goes, it announces its records removed, watches the
// parent for the store's name to come back (or, with the parent gone too,
// looks again every kRecheckMs), and once a directory is there again
// watches it and announces its records added.  It ends only when stopped.
struct StoreWatcher::Impl {
    explicit Impl(const Options &o)
        : options(o), clock(o.clock ? o.clock : std::make_shared<ServiceClock>()), parent(parent_of(o.store_dir)) {
        if (o.on_skipped_file) skip_log = std::make_unique<detail::SkipLog>(o.on_skipped_file);
    }
    ~Impl();

    bool start(std::string *error);
    std::shared_ptr<const Store> snapshot() const {
        std::lock_guard<std::mutex> lock(mu);
        return current;
    }
    std::shared_ptr<const Store> settled() const;
    uint64_t ask();
    std::unique_lock<std::mutex> try_pause() { return std::unique_lock<std::mutex>(work, std::try_to_lock); }
    std::optional<StorePoint> sync(Clock::time_point deadline, const std::atomic<bool> *cancel) const;
    StorePoint point() const {
        std::lock_guard<std::mutex> lock(mu);
        return StorePoint{generation, sent};
    }

private:
    enum class Wake { stop, events, timeout };

    Wake wait(int timeout_ms);
    bool drain();
    void event(const inotify_event &ev, const char *name);
    void run();
    void watch_store();
    void await_store();
    bool add_store_watch();
    void drop_parent_watch();
    void lose_store();
    void attributes_changed();
    void rescan();
    void retry_later(detail::Reload &&how, const detail::LoadError &why);
    // A load begins: the ticket it answers.
    uint64_t begin_load();
    void end_load();
    // Events were lost: the whole store is looked at again.
    void overflowed() {
        full_rescan = true;
        if (!pending) first_event = Clock::now();
        pending = true;
        last_event = Clock::now();
    }
    void answer_asked(uint64_t upto);
    void tell_read();
    uint64_t asked_now() const {
        std::lock_guard<std::mutex> lock(mu);
        return asked;
    }
    bool events_waiting() const {
        pollfd p = {inotify_fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
    // Whether a change may have been seen and not yet read.  Asked in the
    // reverse of the order in which the watcher's thread moves a change
    // along (events, then |reading|, then |pending|, then |loading|, which
    // a load sets before it clears |pending|), so a change that is on its
    // way is seen at one of the steps.  Caller holds mu.
    bool changes_seen() const { return events_waiting() || reading || pending; }
    // Asks the watcher's thread to read what it has seen now; the ticket
    // that answered reaches once it has.  Caller holds mu.
    uint64_t hurry() const {
        const uint64_t mine = ++asked;
        const char one = 1;
        (void)!write(hurry_pipe[1], &one, 1);  // a full pipe has woken the watcher already
        return mine;
    }
    void swap_in(std::shared_ptr<const Store> now, uint64_t serving);
    // Every notification of the changes up to generation |g| has gone out.
    void mark_announced(uint64_t g) {
        std::lock_guard<std::mutex> lock(mu);
        announced = std::max(announced, g);
        cv.notify_all();
    }
    uint64_t generation_now() const {
        std::lock_guard<std::mutex> lock(mu);
        return generation;
    }
    void send(const Change &c, int64_t at, bool by_time = false);
    void look_at_time();
    void report(StoreEvent e) const {
        if (options.on_store_event) options.on_store_event(e);
    }

public:
    const Options options;
    const std::shared_ptr<ServiceClock> clock;
    std::atomic<uint64_t> sent{0}, loads{0}, files_read{0};

private:
    const std::string parent;
    std::unique_ptr<detail::SkipLog> skip_log;  // null: skipped files go untold
    std::unique_ptr<detail::RuntimeStore> runtime;  // null: none kept
    std::unique_ptr<detail::Announcer> announcer;
    std::unique_ptr<detail::TimeWatch> time;  // with an outlet: what time changes
    int inotify_fd = -1;
    int stop_pipe[2] = {-1, -1};
    int hurry_pipe[2] = {-1, -1};  // a request wants what was seen read now
    int store_wd = -1;   // -1 while the store is gone
    int parent_wd = -1;  // while the store is gone and its parent is there
    std::optional<DirId> store_id;
    bool stopping = false;
    std::thread thread;
    // Held by the watcher's thread while it reads and announces, and by
    // whoever pauses it.
    std::mutex work;

    // What the events since the last load ask for (the watcher's thread
    // alone): files to read again, files still being written (with their
    // last write), and when the burst began and last moved.
    std::set<std::string> changed;
    std::map<std::string, Clock::time_point> writing;
    std::atomic<bool> pending{false}, reading{false};
    bool hurried = false;
    Clock::time_point first_event, last_event;
    // Every name is looked at in the next load, not only those of the
    // events: at the start, when the store comes back, when the kernel's
    // queue of events overflowed.
    bool full_rescan = false;
    // A load that could not read the store for now (no descriptors, no
    // memory, an I/O error) is tried again at |retry_at|, each time later.
    std::optional<Clock::time_point> retry_at;
    milliseconds retry_delay{0};
    bool retry_told = false;

    // Shared with the threads that answer: the snapshot, and whether the
    // next one is being read.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::shared_ptr<const Store> current;
    std::shared_ptr<const Store> retired;  // the watcher's thread alone
    bool loading = false;
    // Tickets: a request that asks for a read now takes the next (asked),
    // and so does each load as it begins (load_ticket), so that a request
    // that finds no change left to see but a load running waits for that
    // load alone; a load answers every ticket up to its own.
    mutable uint64_t asked = 0;
    uint64_t load_ticket = 0;  // of the load that runs, while |loading|
    uint64_t answered = 0;     // every ticket up to this one has been read
    uint64_t generation = 0;     // changes taken: loads swapped in after the first
    uint64_t announced = 0;      // the generation whose notifications have all gone out
};

}  // namespace ostrel::sim
