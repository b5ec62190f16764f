// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store watcher: one inotify descriptor and one thread per process,
// the current snapshot of the store, and the notifications of each change.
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

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// File events of the store directory: entries made, written and closed,
// moved, removed, or given another mode or owner; and the directory's own
// going.  A write (IN_MODIFY) tells that a file is not whole yet.
constexpr uint32_t kStoreEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                  IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While the store is gone: its name coming back into the parent, and the
// parent itself going.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events that end a watch of a directory.
constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// How often the watcher looks by itself for what no event tells it: a
// store that comes back where its parent cannot be watched, or a directory
// above the store moved away.
constexpr int kRecheckMs = 250;
// The first pause before a load that could not read the store is tried
// again, and the longest: each try waits twice as long as the one before.
constexpr int kRetryFirstMs = 50;
constexpr int kRetryMaxMs = 5000;

// A failure that says nothing of the store, only of this moment.
bool transient_failure(int err) {
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN;
}

uint32_t notify_opcode(int type) {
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

std::optional<DirId> dir_id(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

// The directory that holds |dir|.
std::string parent_of(std::string dir) {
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
    void set_loading(bool l);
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
    mutable uint64_t asked = 0;  // requests that asked for a read now
    uint64_t answered = 0;       // of them, those a load has served
    uint64_t generation = 0;     // changes taken: loads swapped in after the first
    uint64_t announced = 0;      // the generation whose notifications have all gone out
};

StoreWatcher::Impl::~Impl() {
    if (thread.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe[1], &stop, 1);
        thread.join();
    }
    for (int fd : {inotify_fd, stop_pipe[0], stop_pipe[1], hurry_pipe[0], hurry_pipe[1]})
        if (fd >= 0) close(fd);
}

bool StoreWatcher::Impl::start(std::string *error) {
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0 || pipe2(stop_pipe, O_CLOEXEC) != 0 || pipe2(hurry_pipe, O_CLOEXEC | O_NONBLOCK) != 0 ||
        !add_store_watch()) {
        *error = "cannot watch " + options.store_dir + ": " + std::strerror(errno);
        return false;
    }
    if (!options.runtime_store_dir.empty()) {
        runtime = detail::RuntimeStore::open(options.runtime_store_dir, options.store_dir, options.on_runtime_store_error, error);
        if (!runtime) return false;
    }
    if (options.outlet && !(time = detail::TimeWatch::start(clock, error))) return false;
    // The snapshot is taken after the watch is in place, so no change
    // made after start() returns goes unseen.
    detail::LoadCount n;
    current = Store::reload(options.store_dir, {}, error, &n);
    if (!current) return false;
    announcer = std::make_unique<detail::Announcer>(
        runtime.get(), milliseconds(options.max_delay_ms),
        options.outlet ? detail::Announcer::Send([this](const Change &c) { send(c, clock->now()); })
                       : detail::Announcer::Send(),
        [this](const std::string &line) {
            if (options.on_runtime_store_error) options.on_runtime_store_error(line);
        });
    announcer->start(*current);
    if (skip_log) skip_log->report(*current);
    if (time) time->rebase(current, clock->now());
    ++loads;
    files_read += n.read;
    tell_read();
    thread = std::thread([this] { run(); });
    return true;
}

std::shared_ptr<const Store> StoreWatcher::Impl::settled() const {
    std::unique_lock<std::mutex> lock(mu);
    // A change made before this request is read now, without waiting for
    // its burst to settle: the watcher is woken to read what it has seen.
    // The events are looked at under the lock, so none is missed.
    const Clock::time_point deadline = Clock::now() + milliseconds(options.max_delay_ms + options.settle_ms);
    if (changes_seen()) {
        const uint64_t mine = hurry();
        while (!stopping && answered < mine && Clock::now() < deadline) cv.wait_for(lock, milliseconds(10));
    }
    while (!stopping && loading && Clock::now() < deadline) cv.wait_for(lock, milliseconds(10));
    return current;
}

uint64_t StoreWatcher::Impl::ask() {
    std::lock_guard<std::mutex> lock(mu);
    return changes_seen() || loading ? hurry() : 0;
}

// As settled(), and then until the notifications of the load that it
// reached have all gone to the outlet; bounded by |deadline| and |cancel|.
std::optional<StorePoint> StoreWatcher::Impl::sync(Clock::time_point deadline,
                                                   const std::atomic<bool> *cancel) const {
    std::unique_lock<std::mutex> lock(mu);
    const auto until = [&](const auto &done) {
        while (!done()) {
            const Clock::time_point now = Clock::now();
            if (stopping || now >= deadline || (cancel != nullptr && *cancel)) return false;
            cv.wait_until(lock, std::min(deadline, now + milliseconds(10)));
        }
        return true;
    };
    if (changes_seen()) {
        const uint64_t before = generation, mine = hurry();
        if (!until([&] { return answered >= mine; })) return std::nullopt;
        // A read that failed leaves the change pending, to be tried again
        // (retry_later): it is read once a later reading takes it.
        if (!until([&] { return generation != before || !changes_seen(); })) return std::nullopt;
    }
    if (!until([&] { return !loading; })) return std::nullopt;
    const uint64_t taken = generation;
    if (!until([&] { return announced >= taken; })) return std::nullopt;
    return StorePoint{taken, sent};
}

void StoreWatcher::Impl::answer_asked(uint64_t upto) {
    {
        std::lock_guard<std::mutex> lock(mu);
        answered = std::max(answered, upto);
        cv.notify_all();
    }
    tell_read();
}

// Tells on_read what is served now and how many asks it answers.
void StoreWatcher::Impl::tell_read() {
    if (!options.on_read) return;
    std::shared_ptr<const Store> now;
    uint64_t upto;
    {
        std::lock_guard<std::mutex> lock(mu);
        now = current;
        upto = answered;
    }
    options.on_read(now, upto);
}

// Waits for events, the stop or |timeout_ms|.
StoreWatcher::Impl::Wake StoreWatcher::Impl::wait(int timeout_ms) {
    pollfd fds[4] = {{inotify_fd, POLLIN, 0},
                     {stop_pipe[0], POLLIN, 0},
                     {hurry_pipe[0], POLLIN, 0},
                     {time ? time->fd() : -1, POLLIN, 0}};
    const int rc = poll(fds, 4, std::max(timeout_ms, 0));
    if (rc < 0 && errno != EINTR) {
        // Nothing to wait on (no memory for poll): pause rather than spin.
        std::this_thread::sleep_for(milliseconds(kRecheckMs));
        return Wake::timeout;
    }
    if (rc <= 0) return Wake::timeout;
    if (fds[3].revents != 0) time->heard();  // looked at once the wait is over
    if (fds[1].revents != 0) {
        std::lock_guard<std::mutex> lock(mu);
        stopping = true;
        cv.notify_all();
        return Wake::stop;
    }
    if (fds[2].revents != 0) {
        char buf[64];
        while (read(hurry_pipe[0], buf, sizeof buf) > 0) {
        }
        hurried = true;
        return Wake::events;
    }
    return (fds[0].revents & POLLIN) != 0 ? Wake::events : Wake::timeout;
}

void StoreWatcher::Impl::set_loading(bool l) {
    std::lock_guard<std::mutex> lock(mu);
    loading = l;
    cv.notify_all();
}

// Reads every waiting event; true when the store's own watch ended (the
// directory was removed or moved away).  A parent watch that ended is
// dropped, to be placed again.
bool StoreWatcher::Impl::drain() {
    reading = true;  // until the events read are noted as pending
    alignas(inotify_event) char buf[4096];
    bool lost = false;
    for (;;) {
        const ssize_t n = read(inotify_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            const ssize_t next = at + static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (next > n) break;
            if ((ev.mask & kSelfGone) != 0 && ev.wd == store_wd) lost = true;
            if ((ev.mask & IN_Q_OVERFLOW) != 0) overflowed();
            if ((ev.mask & kSelfGone) != 0 && ev.wd == parent_wd) drop_parent_watch();
            if (ev.wd == store_wd && ev.len == 0 && (ev.mask & IN_ATTRIB) != 0) attributes_changed();
            if (ev.wd == store_wd && ev.len > 0) {
                // The name is NUL-padded within its |len| bytes.
                const char *name = buf + at + sizeof(inotify_event);
                event(ev, std::string(name, strnlen(name, ev.len)).c_str());
            }
            at = next;
        }
    }
    reading = false;
    return lost;
}

// The store directory's own mode or owner changed: whether it can still
// be read (or can be again) is found by reading it whole.
void StoreWatcher::Impl::attributes_changed() {
    const Clock::time_point now = Clock::now();
    if (!pending) first_event = now;
    last_event = now;
    pending = true;
    full_rescan = true;
}

// Notes what one event of file |name| asks for.  A file made empty (not a
// link, nor another name of a file) and a file written to are not whole
// until closed; the rest is a change to read.
void StoreWatcher::Impl::event(const inotify_event &ev, const char *name) {
    const Clock::time_point now = Clock::now();
    bool change = (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB)) != 0;
    if ((ev.mask & IN_MODIFY) != 0) writing[name] = now;
    if ((ev.mask & IN_CREATE) != 0) {
        struct stat st;
        const std::string path = options.store_dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
            writing[name] = now;
        else
            change = true;
    }
    if ((ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0) writing.erase(name);
    if (!change) return;
    changed.insert(name);
    if (!pending) first_event = now;
    pending = true;
    last_event = now;
}

void StoreWatcher::Impl::run() {
    while (!stopping) {
        if (store_wd >= 0)
            watch_store();
        else
            await_store();
    }
}

// While the store is watched: the next events, and the store read again
// once a burst of them ends.  The burst ends when the directory rests for
// settle_ms, or at max_delay_ms after it began, so a directory that never
// rests still has its changes announced.  A file still being written waits
// for its close, or for max_delay_ms without a write.
void StoreWatcher::Impl::watch_store() {
    const Clock::time_point now = Clock::now();
    const milliseconds settle(options.settle_ms), longest(options.max_delay_ms);
    Clock::time_point until = now + milliseconds(kRecheckMs);
    if (pending) until = std::min({until, last_event + settle, first_event + longest});
    if (retry_at) until = std::max(until, *retry_at);  // no sooner than the next try
    if (const auto at = announcer->retry_at()) until = std::min(until, *at);
    for (const auto &[name, last] : writing) until = std::min(until, last + longest);
    if (const int64_t due = time ? time->due_ms() : -1; due >= 0 && due < kRecheckMs)
        until = std::min(until, now + milliseconds(due));
    const auto left = std::chrono::duration_cast<milliseconds>(until - now).count();
    const Wake w = wait(static_cast<int>(left) + (until > now ? 1 : 0));
    if (w == Wake::stop) return;
    const std::lock_guard<std::mutex> busy(work);
    if (w == Wake::events && drain()) return lose_store();
    look_at_time();
    const Clock::time_point t = Clock::now();
    for (auto it = writing.begin(); it != writing.end();) {
        if (t - it->second < longest) {
            ++it;
            continue;
        }
        // Open for writing this long without a write: read it as it is.
        changed.insert(it->first);
        if (!pending) first_event = last_event = t;
        pending = true;
        it = writing.erase(it);
    }
    if (const auto at = announcer->retry_at(); at && t >= *at && announcer->retry(snapshot()))
        mark_announced(generation_now());
    const bool due = !retry_at || t >= *retry_at;
    if (pending && due && (hurried || t - last_event >= settle || t - first_event >= longest)) return rescan();
    if (hurried) hurried = false, answer_asked(asked_now());
    // No event tells that a directory above the store was moved away.
    if (!pending && w == Wake::timeout && dir_id(options.store_dir) != store_id) lose_store();
}

// While the store is gone: the parent is watched for the store's name to
// appear, and any event or kRecheckMs without one leads to a look.
void StoreWatcher::Impl::await_store() {
    std::unique_lock<std::mutex> busy(work);
    if (parent_wd < 0) parent_wd = inotify_add_watch(inotify_fd, parent.c_str(), kParentEvents);
    if (add_store_watch()) {
        drop_parent_watch();
        report(StoreEvent::back);
        // A store coming back is often still being filled: it is read once
        // it rests.
        first_event = last_event = Clock::now();
        pending = true;
        full_rescan = true;
        return;
    }
    busy.unlock();
    const Wake w = wait(kRecheckMs);
    busy.lock();
    if (w == Wake::events) (void)drain();
    if (hurried) hurried = false, answer_asked(asked_now());  // nothing to read while the store is gone
}

bool StoreWatcher::Impl::add_store_watch() {
    store_wd = inotify_add_watch(inotify_fd, options.store_dir.c_str(), kStoreEvents);
    if (store_wd < 0) return false;
    store_id = dir_id(options.store_dir);
    return true;
}

void StoreWatcher::Impl::drop_parent_watch() {
    // The kernel has dropped it already unless the parent was moved away.
    if (parent_wd >= 0) (void)inotify_rm_watch(inotify_fd, parent_wd);
    parent_wd = -1;
}

void StoreWatcher::Impl::lose_store() {
    if (store_wd >= 0) (void)inotify_rm_watch(inotify_fd, store_wd);
    store_wd = -1;
    changed.clear();
    writing.clear();
    pending = false;
    const std::optional<DirId> there = dir_id(options.store_dir);
    report(there && there != store_id ? StoreEvent::replaced : StoreEvent::gone);
    swap_in(Store::empty(), asked_now());
}

void StoreWatcher::Impl::rescan() {
    if (dir_id(options.store_dir) != store_id) return lose_store();
    detail::Reload how;
    const std::shared_ptr<const Store> before = snapshot();
    how.before = before.get();
    how.changed.swap(changed);
    for (const auto &[name, last] : writing) how.held.insert(name);
    how.rescan = full_rescan;
    set_loading(true);  // before pending goes: a sync that looks between them sees one or the other
    pending = false;
    hurried = false;
    const uint64_t serving = asked_now();  // every request asked until now sees this load
    detail::LoadCount n;
    detail::LoadError why;
    std::shared_ptr<const Store> now = Store::reload(options.store_dir, how, nullptr, &n, &why);
    ++loads;
    files_read += n.read;
    if (!now) {  // the last view stands until the load is tried again
        set_loading(false);
        retry_later(std::move(how), why);
        return answer_asked(serving);
    }
    if (retry_told && options.on_store_error) options.on_store_error(options.store_dir + ": read again");
    full_rescan = false;
    retry_at.reset();
    retry_delay = milliseconds(0);
    retry_told = false;
    if (skip_log) skip_log->report(*now);
    swap_in(std::move(now), serving);
}

// Keeps what a load that failed was to read, for the next try: at once
// for a directory that cannot be read at all, after a pause that doubles
// up to kRetryMaxMs for a failure of the moment.  Told once, until a load
// succeeds.
void StoreWatcher::Impl::retry_later(detail::Reload &&how, const detail::LoadError &why) {
    changed.merge(how.changed);
    pending = true;
    if (!transient_failure(why.err)) {
        // The directory is there but unreadable (its mode, say): the names
        // wait for the next event, which a mended directory brings.
        full_rescan = true;
        pending = false;
        if (!retry_told && options.on_store_error)
            options.on_store_error(why.text + "; serving what was read before until the store can be read");
        retry_told = true;
        return;
    }
    retry_delay = std::min(milliseconds(kRetryMaxMs), std::max(milliseconds(kRetryFirstMs), retry_delay * 2));
    retry_at = Clock::now() + retry_delay;
    if (!retry_told && options.on_store_error)
        options.on_store_error(why.text + "; the store is read again until it can be");
    retry_told = true;
}

// Serves |now| from here on, then announces what changed.
void StoreWatcher::Impl::swap_in(std::shared_ptr<const Store> now, uint64_t serving) {
    std::shared_ptr<const Store> before;
    uint64_t taken = 0;
    // Its CA files are written before anyone hears of it; what serves it
    // is in place before it is announced.
    const bool out = announcer->changed(snapshot(), now, [&] {
        {
            std::lock_guard<std::mutex> lock(mu);
            before = current;
            current = now;
            loading = false;
            taken = ++generation;
            answered = std::max(answered, serving);
            cv.notify_all();
        }
        if (time) time->rebase(now, clock->now());
        tell_read();
    });
    if (out) mark_announced(taken);
    // The snapshot before is let go here, one change later, so that a
    // thread that answered from it never frees it (the bus's thread above
    // all).
    retired = std::move(before);
}

// The records whose status time changed, announced as a change of them.
void StoreWatcher::Impl::look_at_time() {
    if (!time || time->due_ms() != 0) return;
    int64_t at = 0;
    std::vector<detail::CertId> by_time = time->look(&at);
    if (!by_time.empty()) send({kNotifyChanged, time->store(), std::move(by_time)}, at, true);
}

void StoreWatcher::Impl::send(const Change &c, int64_t at, bool by_time) {
    size_t from = 0;
    do {  // at most 16 records a notification; a change without records still is one
        const size_t n = std::min<size_t>(CERT_INFO_MAX_ENTRIES, c.which.size() - from);
        std::vector<CertId> part(c.which.begin() + static_cast<long>(from),
                                 c.which.begin() + static_cast<long>(from + n));
        Bytes payload;
        if (detail::encode_records(*c.store, part, at, &payload)) {
            // Counted before it goes out: whoever receives it sees it counted.
            ++sent;
            options.outlet(Notification{notify_opcode(c.type), c.type, static_cast<uint32_t>(n), payload.data(),
                                        payload.size(), by_time});
        }
        from += n;
    } while (from < c.which.size());
}

std::unique_ptr<StoreWatcher> StoreWatcher::start(const Options &options, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    std::unique_ptr<StoreWatcher> w(new StoreWatcher());
    w->impl_ = std::make_unique<Impl>(options);
    if (!w->impl_->start(error)) return nullptr;
    return w;
}

StoreWatcher::~StoreWatcher() = default;

const std::string &StoreWatcher::store_dir() const { return impl_->options.store_dir; }
const std::shared_ptr<ServiceClock> &StoreWatcher::clock() const { return impl_->clock; }
std::shared_ptr<const Store> StoreWatcher::snapshot() const { return impl_->snapshot(); }
std::shared_ptr<const Store> StoreWatcher::settled() const { return impl_->settled(); }
uint64_t StoreWatcher::ask() { return impl_->ask(); }
std::unique_lock<std::mutex> StoreWatcher::try_pause() { return impl_->try_pause(); }
std::optional<StorePoint> StoreWatcher::sync(Clock::time_point deadline, const std::atomic<bool> *cancel) const {
    return impl_->sync(deadline, cancel);
}
StorePoint StoreWatcher::point() const { return impl_->point(); }
uint64_t StoreWatcher::notifications_sent() const { return impl_->sent; }
uint64_t StoreWatcher::loads() const { return impl_->loads; }
uint64_t StoreWatcher::files_read() const { return impl_->files_read; }

}  // namespace ostrel::sim
