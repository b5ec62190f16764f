// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator attached at the service address, and its watcher of the
// store directory.
#include <ostrel.h>
#include <ostrel_sim.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <mts_standin.h>
#include <ostrel/wire/service.h>

#include "records.h"
#include "store.h"

namespace ostrel::sim {

using detail::Bytes;
using detail::Store;

namespace {

std::atomic<bool> g_attached{false};

constexpr uint32_t kStoreEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// While the store is gone: its name coming back into the parent, and the
// parent itself going.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The events that end a watch of a directory.
constexpr uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// How often the watcher looks by itself for what no event tells it: a
// store that comes back where its parent cannot be watched, or a directory
// above the store moved away.
constexpr int kRecheckMs = 250;

uint32_t notify_opcode(int type) {
    switch (type) {
    case kNotifyAdded: return CERT_OPC_NOTIFY_1;
    case kNotifyRemoved: return CERT_OPC_NOTIFY_2;
    case kNotifyChanged: return CERT_OPC_NOTIFY_3;
    default: return CERT_OPC_NOTIFY_4;
    }
}

// Indices of the certificates that store file |name| holds.
std::vector<size_t> certs_in(const Store &s, const std::string &name) {
    std::vector<size_t> out;
    for (size_t i = 0; i < s.certs().size(); ++i)
        if (s.certs()[i].file == name) out.push_back(i);
    return out;
}

void append(std::vector<size_t> *to, const std::vector<size_t> &from) { to->insert(to->end(), from.begin(), from.end()); }

// One notification to send: its type and the records it carries, from the
// store they belong to.
struct Change {
    int type;
    std::shared_ptr<const Store> store;
    std::vector<size_t> which;
};

// What changed from |before| to |now|, one entry per kind of change.
std::vector<Change> changes(const std::shared_ptr<const Store> &before, const std::shared_ptr<const Store> &now) {
    std::vector<size_t> added, removed, changed;
    std::set<size_t> revocation;  // in |now|
    bool groups = false;
    // The CAs of |now| that issued the CRLs of file |name| of |s|.
    auto crl_issuers = [&](const Store &s, const std::string &name) {
        for (const detail::StoreCrl &c : s.crls())
            if (c.file == name)
                for (size_t i : now->certs_named(X509_CRL_get_issuer(c.crl.get()))) revocation.insert(i);
    };
    for (const auto &[name, content] : now->files()) {
        const auto it = before->files().find(name);
        const detail::FileContent *old = it == before->files().end() ? nullptr : &it->second;
        const std::vector<Bytes> no_bytes;
        if (content.certs != (old ? old->certs : no_bytes)) {
            if (old == nullptr || old->certs.empty())
                append(&added, certs_in(*now, name));
            else if (content.certs.empty())
                append(&removed, certs_in(*before, name));
            else
                append(&changed, certs_in(*now, name));
        }
        if (content.crls != (old ? old->crls : no_bytes)) {
            crl_issuers(*now, name);
            if (old) crl_issuers(*before, name);
        }
        const bool was_groups = old != nullptr && old->groups;
        if (content.groups != was_groups || (was_groups && content.group_names != old->group_names)) groups = true;
    }
    for (const auto &[name, old] : before->files()) {
        if (now->files().count(name) != 0) continue;
        append(&removed, certs_in(*before, name));
        crl_issuers(*before, name);
        groups = groups || old.groups;
    }
    std::vector<Change> out;
    if (!added.empty()) out.push_back({kNotifyAdded, now, added});
    if (!removed.empty()) out.push_back({kNotifyRemoved, before, removed});
    if (!changed.empty()) out.push_back({kNotifyChanged, now, changed});
    if (!revocation.empty() || groups)
        out.push_back({kNotifyRevocation, now, std::vector<size_t>(revocation.begin(), revocation.end())});
    return out;
}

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

// The watcher: an inotify thread that reads the store again after every
// burst of file events and sends a notification for each kind of change it
// finds.  When the store directory goes, it announces its records removed,
// watches the parent for the store's name to come back (or, with the parent
// gone too, looks again every kRecheckMs), and once a directory is there
// again watches it and announces its records added.  It ends only when
// stopped.
class Watcher {
public:
    Watcher(const Options &o, std::shared_ptr<detail::SkipLog> skip_log)
        : options_(o), parent_(parent_of(o.store_dir)), skip_log_(std::move(skip_log)) {}
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Watches the store and starts the thread; false with |*error| set.
    bool start(std::string *error);
    uint64_t sent() const { return sent_; }

private:
    enum class Wake { stop, events, timeout };

    Wake wait(int timeout_ms);
    bool drain();
    void run();
    void watch_store();
    void settle(bool lost);
    void await_store();
    bool add_store_watch();
    void drop_parent_watch();
    void lose_store();
    void rescan();
    void announce(std::shared_ptr<const Store> now);
    void send(const Change &c);
    void report(StoreEvent e) const {
        if (options_.on_store_event) options_.on_store_event(e);
    }

    const Options options_;
    const std::string parent_;
    const std::shared_ptr<detail::SkipLog> skip_log_;  // may be null
    int inotify_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int store_wd_ = -1;   // -1 while the store is gone
    int parent_wd_ = -1;  // while the store is gone and its parent is there
    std::optional<DirId> store_id_;
    bool stopping_ = false;
    std::shared_ptr<const Store> snapshot_;  // the watcher's view
    std::thread thread_;
    std::atomic<uint64_t> sent_{0};
};

Watcher::~Watcher() {
    if (thread_.joinable()) {
        const char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : {inotify_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
}

bool Watcher::start(std::string *error) {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0 || !add_store_watch()) {
        *error = "cannot watch " + options_.store_dir + ": " + std::strerror(errno);
        return false;
    }
    // The snapshot is taken after the watch is in place, so no change
    // made after start() returns goes unseen.
    snapshot_ = Store::load(options_.store_dir, error);
    if (!snapshot_) return false;
    if (skip_log_) skip_log_->report(*snapshot_);
    thread_ = std::thread([this] { run(); });
    return true;
}

// Waits for events, the stop or |timeout_ms|.
Watcher::Wake Watcher::wait(int timeout_ms) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int rc = poll(fds, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) {
        // Nothing to wait on (no memory for poll): pause rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(kRecheckMs));
        return Wake::timeout;
    }
    if (rc <= 0) return Wake::timeout;
    if (fds[1].revents != 0) {
        stopping_ = true;
        return Wake::stop;
    }
    return (fds[0].revents & POLLIN) != 0 ? Wake::events : Wake::timeout;
}

// Reads every waiting event; true when the store's own watch ended (the
// directory was removed or moved away).  A parent watch that ended is
// dropped, to be placed again.
bool Watcher::drain() {
    alignas(inotify_event) char buf[4096];
    bool lost = false;
    for (;;) {
        const ssize_t n = read(inotify_fd_, buf, sizeof buf);
        if (n <= 0) return lost;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            if ((ev.mask & kSelfGone) != 0 && ev.wd == store_wd_) lost = true;
            if ((ev.mask & kSelfGone) != 0 && ev.wd == parent_wd_) drop_parent_watch();
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        }
    }
}

void Watcher::run() {
    while (!stopping_) {
        if (store_wd_ >= 0)
            watch_store();
        else
            await_store();
    }
}

// While the store is watched: the next burst of events, or a look at
// whether the path still leads to the watched directory.
void Watcher::watch_store() {
    const Wake first = wait(kRecheckMs);
    if (first == Wake::stop) return;
    if (first == Wake::timeout) {
        // No event tells that a directory above the store was moved away.
        if (dir_id(options_.store_dir) != store_id_) lose_store();
        return;
    }
    settle(drain());
}

// Reads the rest of a burst of events as one change (a copy is a create,
// writes and a close), then the store; or announces the store gone when
// its watch ended (|lost|).  The burst ends when the directory rests for
// settle_ms, or at max_delay_ms after it began, so a directory that never
// rests still has its changes announced.
void Watcher::settle(bool lost) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options_.max_delay_ms);
    while (!lost) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const Wake w = wait(static_cast<int>(std::min<long long>(options_.settle_ms, left)));
        if (w == Wake::stop) return;
        if (w == Wake::timeout) break;
        lost = drain();
    }
    if (lost)
        lose_store();
    else
        rescan();
}

// While the store is gone: the parent is watched for the store's name to
// appear, and any event or kRecheckMs without one leads to a look.
void Watcher::await_store() {
    if (parent_wd_ < 0) parent_wd_ = inotify_add_watch(inotify_fd_, parent_.c_str(), kParentEvents);
    if (add_store_watch()) {
        drop_parent_watch();
        report(StoreEvent::back);
        settle(false);  // a store coming back is often still being filled
        return;
    }
    if (wait(kRecheckMs) == Wake::events) (void)drain();
}

bool Watcher::add_store_watch() {
    store_wd_ = inotify_add_watch(inotify_fd_, options_.store_dir.c_str(), kStoreEvents);
    if (store_wd_ < 0) return false;
    store_id_ = dir_id(options_.store_dir);
    return true;
}

void Watcher::drop_parent_watch() {
    // The kernel has dropped it already unless the parent was moved away.
    if (parent_wd_ >= 0) (void)inotify_rm_watch(inotify_fd_, parent_wd_);
    parent_wd_ = -1;
}

void Watcher::lose_store() {
    if (store_wd_ >= 0) (void)inotify_rm_watch(inotify_fd_, store_wd_);
    store_wd_ = -1;
    report(StoreEvent::gone);
    announce(Store::empty());
}

void Watcher::rescan() {
    if (dir_id(options_.store_dir) != store_id_) {
        lose_store();
        return;
    }
    std::shared_ptr<const Store> now = Store::load(options_.store_dir, nullptr);
    if (!now) return;  // there but unreadable: the last view stands until the next event
    if (skip_log_) skip_log_->report(*now);
    announce(std::move(now));
}

void Watcher::announce(std::shared_ptr<const Store> now) {
    for (const Change &c : changes(snapshot_, now)) send(c);
    snapshot_ = std::move(now);
}

void Watcher::send(const Change &c) {
    size_t from = 0;
    do {  // at most 16 records a notification; a change without records still is one
        const size_t n = std::min<size_t>(CERT_INFO_MAX_ENTRIES, c.which.size() - from);
        std::vector<size_t> part(c.which.begin() + static_cast<long>(from),
                                 c.which.begin() + static_cast<long>(from + n));
        Bytes payload;
        if (detail::encode_records(*c.store, part, &payload)) {
            // Counted before it goes out: whoever receives it sees it counted.
            ++sent_;
            mts_standin_notify(notify_opcode(c.type), payload.data(), static_cast<uint32_t>(payload.size()));
        }
        from += n;
    } while (from < c.which.size());
}

}  // namespace

struct Simulator::Impl {
    explicit Impl(const Options &o) : service(o.store_dir) {
        // The watcher and the service read the store each; a file is told
        // once, whichever reads it first.
        std::shared_ptr<detail::SkipLog> skip_log;
        if (o.on_skipped_file) skip_log = std::make_shared<detail::SkipLog>(o.on_skipped_file);
        service.set_skip_log(skip_log);
        if (o.watch) watcher = std::make_unique<Watcher>(o, skip_log);
    }

    static void handle(void *ctx, const mts_standin_request *req) {
        auto *self = static_cast<Impl *>(ctx);
        const Reply reply = self->service.answer(req->opcode, req->payload, req->payload_len);
        if (reply)
            mts_standin_reply(req, reply->data(), static_cast<uint32_t>(reply->size()));
        else
            mts_standin_reply_without_payload(req);
    }

    Service service;
    std::unique_ptr<Watcher> watcher;
};

std::unique_ptr<Simulator> Simulator::start(const Options &options, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    DIR *d = opendir(options.store_dir.c_str());
    if (d == nullptr) {
        *error = options.store_dir + ": " + std::strerror(errno);
        return nullptr;
    }
    closedir(d);
    if (g_attached.exchange(true)) {
        *error = "a simulator is already attached in this process";
        return nullptr;
    }
    std::unique_ptr<Simulator> sim(new Simulator());
    sim->impl_ = std::make_unique<Impl>(options);
    if (sim->impl_->watcher && !sim->impl_->watcher->start(error)) {
        sim->impl_.reset();
        g_attached = false;
        return nullptr;
    }
    mts_standin_attach(wire::kServiceAddress.bytes, &Impl::handle, sim->impl_.get());
    return sim;
}

Simulator::~Simulator() {
    if (!impl_) return;
    mts_standin_detach(wire::kServiceAddress.bytes);
    impl_.reset();
    g_attached = false;
}

Service &Simulator::service() { return impl_->service; }

uint64_t Simulator::notifications_sent() const { return impl_->watcher ? impl_->watcher->sent() : 0; }

}  // namespace ostrel::sim
