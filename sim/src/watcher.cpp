// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store watcher: one inotify descriptor and one thread per process,
// the current snapshot of the store, and the notifications of each change.
#include "watcher_impl.h"

namespace ostrel::sim {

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

// A request needs a reading that began after the last event seen before
// it: the next one while an event is still to be read, else the one that
// runs, if any.
uint64_t StoreWatcher::Impl::ask() {
    std::lock_guard<std::mutex> lock(mu);
    if (changes_seen()) return hurry();
    return loading ? load_ticket : 0;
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
