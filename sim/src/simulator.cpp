// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator attached at the service address of the stand-in in this
// process, with the store's watcher sending its notifications there.
#include <ostrel.h>
#include <ostrel_sim.hpp>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <mts_standin.h>
#include <ostrel/wire/service.h>

#include "runtime_store.h"
#include "store.h"

namespace ostrel::sim {

namespace {

// True from a successful claim in start until the destructor, or a failing return after the claim,
// gives it back; one Simulator at a time can hold it.
std::atomic<bool> g_attached{false};

void to_standin(const Notification &n) {
    mts_standin_notify(n.opcode, n.payload, static_cast<uint32_t>(n.len));
}

}  // namespace

struct Simulator::Impl {
    // ctx is the Impl handed over at attach. A reply that is present but has size 0 still goes out
    // as a payload of length 0, distinct from no payload.
    static void handle(void *ctx, const mts_standin_request *req) {
        auto *self = static_cast<Impl *>(ctx);
        const Reply reply = self->service->answer(req->opcode, req->payload, req->payload_len);
        if (reply)
            mts_standin_reply(req, reply->data(), static_cast<uint32_t>(reply->size()));
        else
            mts_standin_reply_without_payload(req);
    }

    // Null without options.watch. Members are destroyed in reverse order, so the service built on
    // *watcher goes first.
    std::unique_ptr<StoreWatcher> watcher;  // outlives the service
    std::unique_ptr<Service> service;
};

std::unique_ptr<Simulator> Simulator::start(const Options &options, std::string *error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // Opened only to see that it can be; done before the claim below, so a failure here has
    // nothing to give back.
    DIR *d = opendir(options.store_dir.c_str());
    if (d == nullptr) {
        *error = options.store_dir + ": " + std::strerror(errno);
        return nullptr;
    }
    closedir(d);
    // Tests and claims in one atomic step: of two starts racing, one reads false and goes on, the
    // other reads true and fails.
    if (g_attached.exchange(true)) {
        *error = "a simulator is already attached in this process";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    if (options.watch) {
        Options o = options;
        if (!o.outlet) o.outlet = to_standin;
        impl->watcher = StoreWatcher::start(o, error);
        if (!impl->watcher) {
            // Without this, every later start in the process would be refused.
            g_attached = false;
            return nullptr;
        }
        impl->service = std::make_unique<Service>(*impl->watcher);
    } else {
        impl->service = std::make_unique<Service>(options.store_dir, options.clock);
        if (options.on_skipped_file)
            impl->service->set_skip_log(std::make_shared<detail::SkipLog>(options.on_skipped_file));
        if (!options.runtime_store_dir.empty()) {
            std::unique_ptr<detail::RuntimeStore> runtime =
                detail::RuntimeStore::open(options.runtime_store_dir, options.store_dir, options.on_runtime_store_error, error);
            if (!runtime) {
                g_attached = false;
                return nullptr;
            }
            impl->service->keep_runtime_store(std::move(runtime));
        }
    }
    std::unique_ptr<Simulator> sim(new Simulator());
    sim->impl_ = std::move(impl);
    // Comes last because requests reach the service through this raw pointer, so the Impl must be
    // complete and stay at its address.
    mts_standin_attach(wire::kServiceAddress.bytes, &Impl::handle, sim->impl_.get());
    return sim;
}

Simulator::~Simulator() {
    if (!impl_) return;
    // Undoes start in reverse: the handler's pointer is withdrawn before the Impl is freed, and
    // the claim is released last so that no new simulator attaches in between.
    mts_standin_detach(wire::kServiceAddress.bytes);
    impl_.reset();
    g_attached = false;
}

Service &Simulator::service() { return *impl_->service; }

// Null when started without options.watch.
StoreWatcher *Simulator::watcher() { return impl_->watcher.get(); }

uint64_t Simulator::notifications_sent() const { return impl_->watcher ? impl_->watcher->notifications_sent() : 0; }

}  // namespace ostrel::sim
