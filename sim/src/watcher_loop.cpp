// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store watcher's thread: it waits for file events, reads the store
// again once a burst of them ends, follows the store directory as it goes
// and comes back, and tries again a reading that could not be made.
#include "watcher_impl.h"

#include <sys/resource.h>
#include <sys/syscall.h>

#include <system_error>

namespace ostrel::sim {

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

// Its ticket is taken with |loading| set, in one step, so that a request
// that sees the load running always finds the ticket of that load.
uint64_t StoreWatcher::Impl::begin_load() {
    std::lock_guard<std::mutex> lock(mu);
    loading = true;
    load_ticket = ++asked;
    cv.notify_all();
    return load_ticket;
}

void StoreWatcher::Impl::end_load() {
    std::lock_guard<std::mutex> lock(mu);
    loading = false;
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

namespace {

// The nice value of a reading after a change: it yields the cores to the
// bus and the workers.
constexpr int kReadingNice = 10;

// Store::reload on a thread of its own at a low priority, joined before
// the reading is used.  The watcher's thread keeps its own priority, which
// the workers it forks inherit; the reading's thread is gone before any
// fork.  Read here when no thread can be made.
std::shared_ptr<const Store> read_low(const std::string &dir, const detail::Reload &how, detail::LoadCount *n,
                                      detail::LoadError *why) {
    std::shared_ptr<const Store> out;
    const auto read = [&] { out = Store::reload(dir, how, nullptr, n, why); };
    try {
        std::thread t([&] {
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kReadingNice);
            read();
        });
        t.join();
    } catch (const std::system_error &) {
        read();
    }
    return out;
}

}  // namespace

void StoreWatcher::Impl::rescan() {
    if (dir_id(options.store_dir) != store_id) return lose_store();
    detail::Reload how;
    const std::shared_ptr<const Store> before = snapshot();
    how.before = before.get();
    how.changed.swap(changed);
    for (const auto &[name, last] : writing) how.held.insert(name);
    how.rescan = full_rescan;
    // Before pending goes: a request or a sync that looks between them
    // sees one or the other.  Every request that asked until now sees
    // this load.
    const uint64_t serving = begin_load();
    pending = false;
    hurried = false;
    detail::LoadCount n;
    detail::LoadError why;
    std::shared_ptr<const Store> now = read_low(options.store_dir, how, &n, &why);
    ++loads;
    files_read += n.read;
    if (!now) {  // the last view stands until the load is tried again
        end_load();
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

}  // namespace ostrel::sim
