// The simulator attached at the service address, and its watcher: an
// inotify thread that reads the store again after every burst of file
// events and sends a notification for each kind of change it finds.
#include <ostrel.h>
#include <ostrel_sim.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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

constexpr uint32_t kWatchedEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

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

}  // namespace

struct Simulator::Impl {
    explicit Impl(const Options &o) : options(o), service(o.store_dir) {}

    ~Impl() {
        if (watcher.joinable()) {
            const char stop = 1;
            (void)!write(stop_pipe[1], &stop, 1);
            watcher.join();
        }
        for (int fd : {inotify_fd, stop_pipe[0], stop_pipe[1]})
            if (fd >= 0) close(fd);
    }

    static void handle(void *ctx, const mts_standin_request *req) {
        auto *self = static_cast<Impl *>(ctx);
        const Reply reply = self->service.answer(req->opcode, req->payload, req->payload_len);
        if (reply)
            mts_standin_reply(req, reply->data(), static_cast<uint32_t>(reply->size()));
        else
            mts_standin_reply_without_payload(req);
    }

    bool start_watching(std::string *error) {
        inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd < 0 || inotify_add_watch(inotify_fd, options.store_dir.c_str(), kWatchedEvents) < 0 ||
            pipe2(stop_pipe, O_CLOEXEC) != 0) {
            *error = "cannot watch " + options.store_dir + ": " + std::strerror(errno);
            return false;
        }
        // The snapshot is taken after the watch is in place, so no change
        // made after start() returns goes unseen.
        snapshot = Store::load(options.store_dir, error);
        if (!snapshot) return false;
        watcher = std::thread([this] { watch(); });
        return true;
    }

    // Reads every waiting event; false when the directory itself went away.
    bool drain() {
        alignas(inotify_event) char buf[4096];
        bool alive = true;
        for (;;) {
            const ssize_t n = read(inotify_fd, buf, sizeof buf);
            if (n <= 0) return alive;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) alive = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            }
        }
    }

    void watch() {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            bool alive = drain();
            // A burst of events (a copy is a create, writes and a close)
            // is read as one change.
            for (;;) {
                const int rc = poll(fds, 2, static_cast<int>(options.settle_ms));
                if (rc < 0 && errno == EINTR) continue;
                if (rc <= 0) break;
                if (fds[1].revents != 0) return;
                alive = drain() && alive;
            }
            rescan();
            if (!alive) return;  // the store directory is gone: nothing more to watch
        }
    }

    void rescan() {
        std::shared_ptr<const Store> now = Store::load(options.store_dir, nullptr);
        if (!now) return;
        for (const Change &c : changes(snapshot, now)) {
            size_t from = 0;
            do {  // at most 16 records a notification; a change without records still is one
                const size_t n = std::min<size_t>(CERT_INFO_MAX_ENTRIES, c.which.size() - from);
                std::vector<size_t> part(c.which.begin() + static_cast<long>(from),
                                         c.which.begin() + static_cast<long>(from + n));
                Bytes payload;
                if (detail::encode_records(*c.store, part, &payload)) {
                    // Counted before it goes out: whoever receives it sees it counted.
                    ++sent;
                    mts_standin_notify(notify_opcode(c.type), payload.data(), static_cast<uint32_t>(payload.size()));
                }
                from += n;
            } while (from < c.which.size());
        }
        snapshot = std::move(now);
    }

    Options options;
    Service service;
    int inotify_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::shared_ptr<const Store> snapshot;  // the watcher's view
    std::thread watcher;
    std::atomic<uint64_t> sent{0};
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
    if (options.watch && !sim->impl_->start_watching(error)) {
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

uint64_t Simulator::notifications_sent() const { return impl_->sent; }

}  // namespace ostrel::sim
