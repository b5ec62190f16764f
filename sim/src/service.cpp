// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator's request handling: dispatch by opcode and request type,
// and OpenSSL's checks.  Every request is read and every reply written
// through the wire format's layouts; every length in a request is checked
// against the bytes that really came, and every malformed request gets an
// error status.
#include <ostrel.h>
#include <ostrel/wire/certinfo.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>
#include <ostrel_sim.hpp>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "fields.h"
#include "records.h"
#include "runtime_store.h"
#include "store.h"

namespace ostrel::sim {

using detail::Bytes;
using detail::Store;

namespace {

// A request that cannot be answered: its status and why.
struct Refusal {
    uint32_t status;
    std::string why;
};

std::string describe(const Refusal &r) {
    const char *what = status_text(r.status);
    return std::string(what ? what : "refused") + kDetailReason + r.why;
}

// A reply of exactly the message's size.
template <typename Message>
Bytes reply_of(const Message &message) {
    Bytes out(sizeof message);
    wire::WriteCursor w(out.data(), out.size());
    wire::encode(w, message);
    return out;
}

Bytes verify_reply(uint32_t request_status, uint32_t verify_status, const std::string &detail) {
    wire::VerifyReply reply{{CERT_REQ_VERIFY, request_status, wire::kVerifyReplySize}, {verify_status, {}}};
    detail::put_field_text(reinterpret_cast<char *>(reply.result.verify_detail), sizeof reply.result.verify_detail,
                           detail);
    return reply_of(reply);
}

Bytes verify_refusal(const Refusal &r) { return verify_reply(r.status, r.status, describe(r)); }

Bytes revocation_reply(uint32_t request_status, uint32_t info, uint32_t status) {
    const wire::ReplyHead head{CERT_REQ_REVOCATION_CHECK, request_status, wire::kRevocationReplySize};
    return reply_of(wire::RevocationReply{head, {info, status}});
}

// A get-all reply with a status and no records: the head alone.
Bytes cert_info_error(uint32_t status) {
    return reply_of(wire::CertInfoReplyHead{CERT_REQ_GET_ALL_CERT_INFO, status, wire::kCertInfoHeadSize, 0});
}

// The reply to a request whose type is not known: every reader of the
// library finds the status in it.
Bytes universal_error(uint32_t type, const Refusal &r) {
    wire::ErrorReply reply{{type, r.status, wire::kVerifyReplySize}, r.status, r.status, {}};
    detail::put_field_text(reply.text, sizeof reply.text, describe(r));
    return reply_of(reply);
}

// Reads a verify request (which has a flag word) or a revocation check
// request (which has none), named |what|, that fills |r| exactly.
template <typename Head>
bool read_cert_request(wire::ReadCursor r, uint32_t type, const char *what, wire::CertRequest<Head> *req,
                       Refusal *refusal) {
    const size_t total = r.remaining();
    if (!wire::decode(r, req)) {
        *refusal = {kStatusMalformed, std::string(what) + " request is at least " + std::to_string(sizeof(Head)) +
                                          " bytes, this one " + std::to_string(total)};
        return false;
    }
    const Head &h = req->head;
    if (h.req_type != type) {
        *refusal = {kStatusMalformed,
                    "request type " + std::to_string(h.req_type) + " where " + std::to_string(type) + " belongs"};
        return false;
    }
    if (h.req_len != total) {
        *refusal = {kStatusMalformed, "req_len " + std::to_string(h.req_len) + " but the request is " +
                                          std::to_string(total) + " bytes"};
        return false;
    }
    const uint32_t body_len = wire::body_len_of(h.req_len);  // req_len is at least the head here
    if (h.body_len != body_len) {
        *refusal = {kStatusMalformed, "body_len " + std::to_string(h.body_len) + " where req_len - " +
                                          std::to_string(wire::kBodyStart) + " = " + std::to_string(body_len)};
        return false;
    }
    return true;
}

// Certificates parsed before, by format and bytes.
class ParsedCerts {
public:
    ossl_ptr<X509> find(const std::string &key) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(key);
        if (it == map_.end() || X509_up_ref(it->second.get()) != 1) return nullptr;
        return ossl_ptr<X509>(it->second.get());
    }
    void keep(std::string key, X509 *cert) {
        std::lock_guard<std::mutex> lock(mu_);
        if (map_.size() >= kMaxKept) map_.clear();  // a new working set
        if (X509_up_ref(cert) == 1) map_.emplace(std::move(key), ossl_ptr<X509>(cert));
    }

private:
    static constexpr size_t kMaxKept = 256;
    std::mutex mu_;
    std::unordered_map<std::string, ossl_ptr<X509>> map_;
};

template <typename Head>
std::string cert_key(const wire::CertRequest<Head> &req) {
    std::string key(1, static_cast<char>(req.head.cert_format));
    key.append(reinterpret_cast<const char *>(req.cert), req.cert_len);
    return key;
}

// The certificate of a request, in the format it names.
template <typename Head>
ossl_ptr<X509> read_cert(const wire::CertRequest<Head> &req, Refusal *refusal) {
    const uint32_t format = req.head.cert_format;
    if (format != CERT_FORMAT_DER && format != CERT_FORMAT_PEM) {
        *refusal = {kStatusBadFormat, "format code " + std::to_string(format) + " is neither 1 (DER) nor 2 (PEM)"};
        return nullptr;
    }
    ossl_ptr<X509> cert = format == CERT_FORMAT_DER ? detail::parse_der_cert(req.cert, req.cert_len)
                                                    : detail::parse_pem_cert(req.cert, req.cert_len);
    if (!cert) {
        const std::string err = detail::take_openssl_error();
        *refusal = {kStatusBadCert, std::string("the ") + std::to_string(req.cert_len) + "-byte certificate is not " +
                                        (format == CERT_FORMAT_DER ? "DER" : "PEM") +
                                        (err.empty() ? "" : " (" + err + ")")};
    }
    return cert;
}

// The detail's note of a remote verify: its two names.
std::string remote_note(const kiv_remote_names &names) {
    return kDetailRemote + detail::field_string(names.remote_name_1, sizeof names.remote_name_1) +
           kDetailRemoteBetween + detail::field_string(names.remote_name_2, sizeof names.remote_name_2);
}

}  // namespace

const char *status_text(uint32_t status) {
    switch (status) {
    case kStatusMalformed: return "malformed request";
    case kStatusBadFormat: return "unknown certificate format";
    case kStatusBadCert: return "certificate cannot be read";
    case kStatusStoreError: return "certificate store cannot be read";
    default: return nullptr;
    }
}

const char *notify_type_text(int type) {
    switch (type) {
    case kNotifyAdded: return "certificates added";
    case kNotifyRemoved: return "certificates removed";
    case kNotifyChanged: return "certificates changed";
    case kNotifyRevocation: return "revocation data changed";
    default: return nullptr;
    }
}

namespace {

// The demo PKI of an installed program lies at OSTREL_SIM_INSTALLED_DEMO_DIR
// from the program's directory (../share/ostrel/demo); any other program, a
// build tree's above all, uses the one its build made.
std::string demo_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = (program.parent_path() / OSTREL_SIM_INSTALLED_DEMO_DIR).lexically_normal();
        if (fs::is_directory(installed / "store", ec))
            return installed.string();
    }
    return OSTREL_SIM_DEMO_DIR;
}

}  // namespace

std::string demo_store_dir() { return demo_dir() + "/store"; }
std::string demo_certs_dir() { return demo_dir() + "/certs"; }

struct Service::Impl {
    std::string dir;
    StoreWatcher *watcher = nullptr;  // or the files looked at on each request
    bool fixed = false;               // or |store| alone
    std::shared_ptr<ServiceClock> clock;
    std::mutex mu;
    std::string signature;
    std::shared_ptr<const Store> store;
    ParsedCerts parsed;
    std::shared_ptr<detail::SkipLog> skip_log;  // null: skipped files go untold
    std::unique_ptr<detail::RuntimeStore> runtime;  // null: none kept

    template <typename Head>
    ossl_ptr<X509> cert_of(const wire::CertRequest<Head> &req, Refusal *refusal) {
        std::string key = cert_key(req);
        if (ossl_ptr<X509> cert = parsed.find(key)) return cert;
        ossl_ptr<X509> cert = read_cert(req, refusal);
        if (cert) parsed.keep(std::move(key), cert.get());
        return cert;
    }

    // The store as the directory holds it now, empty while the directory is
    // gone; null when it is there but cannot be read.  A watcher's snapshot
    // once the changes it has seen are read.
    std::shared_ptr<const Store> current() {
        if (watcher) return watcher->settled();
        if (fixed) return store;
        const std::string sig = detail::directory_signature(dir);
        std::lock_guard<std::mutex> lock(mu);
        if (!store || sig != signature) {
            detail::Reload how;
            how.before = store.get();
            how.signature = true;
            std::shared_ptr<const Store> now = Store::reload(dir, how, nullptr);
            const bool read = now != nullptr;
            if (!now && detail::directory_missing(dir)) now = Store::empty();
            if (now && runtime) (void)runtime->publish(*now);  // what is missing is tried at the next request
            store = std::move(now);
            if (read && skip_log) skip_log->report(*store);
            // A store read from files that changed meanwhile is read again
            // at the next request.
            signature = read ? store->signature() : sig;
        }
        return store;
    }

    Bytes verify(wire::ReadCursor r, const std::string &note) {
        wire::VerifyRequest req{};
        Refusal refusal;
        ossl_ptr<X509> cert;
        if (read_cert_request(r, CERT_REQ_VERIFY, "a verify", &req, &refusal)) cert = cert_of(req, &refusal);
        if (!cert) return verify_refusal(refusal);
        const std::shared_ptr<const Store> s = current();
        if (!s) return verify_reply(kStatusStoreError, kStatusStoreError, status_text(kStatusStoreError));
        const detail::Verdict v = s->verify(cert.get(), req.head.verify_flags, clock->now());
        const std::string subject = detail::name_or_mark(X509_get_subject_name(cert.get()));
        return verify_reply(0, v.status, v.text + kDetailSubject + subject + note);
    }

    Bytes revocation(wire::ReadCursor r) {
        wire::RevocationRequest req{};
        Refusal refusal;
        ossl_ptr<X509> cert;
        if (read_cert_request(r, CERT_REQ_REVOCATION_CHECK, "a revocation check", &req, &refusal))
            cert = cert_of(req, &refusal);
        if (!cert) return revocation_reply(refusal.status, kMethodNone, refusal.status);
        const std::shared_ptr<const Store> s = current();
        if (!s) return revocation_reply(kStatusStoreError, kMethodNone, kStatusStoreError);
        const detail::Revocation rev = s->revocation(cert.get(), clock->now());
        return revocation_reply(0, rev.method, rev.status);
    }

    Bytes get_all(wire::ReadCursor r) {
        const size_t total = r.remaining();
        wire::GetAllRequest req;
        if (!wire::decode(r, &req) || req.req_len != sizeof req || total != sizeof req)
            return cert_info_error(kStatusMalformed);
        const std::shared_ptr<const Store> s = current();
        if (!s) return cert_info_error(kStatusStoreError);
        Bytes out;
        if (!detail::encode_records(*s, s->first_certs(CERT_INFO_MAX_ENTRIES), clock->now(), &out))
            return cert_info_error(kStatusStoreError);
        return out;
    }

    Bytes app_request(const uint8_t *payload, size_t len) {
        const wire::ReadCursor r(payload, len);
        uint32_t type;
        if (!wire::ReadCursor(r).get_u32(&type))
            return universal_error(0, {kStatusMalformed, "a request starts with its " + std::to_string(sizeof type) +
                                                             "-byte type, this one has " + std::to_string(len) +
                                                             " bytes"});
        switch (type) {
        case CERT_REQ_VERIFY: return verify(r, "");
        case CERT_REQ_REVOCATION_CHECK: return revocation(r);
        case CERT_REQ_GET_ALL_CERT_INFO: return get_all(r);
        default: return universal_error(type, {kStatusMalformed, "unknown request type " + std::to_string(type)});
        }
    }

    Bytes remote_request(const uint8_t *payload, size_t len) {
        wire::ReadCursor r(payload, len);
        kiv_remote_names names;
        if (!wire::decode(r, &names))
            return verify_refusal({kStatusMalformed, "a remote verify request is at least " +
                                                         std::to_string(wire::kRemoteVerifyHeadSize) +
                                                         " bytes, this one " + std::to_string(len)});
        return verify(r, remote_note(names));
    }

    Reply ldap(const uint8_t *payload, size_t len) { return ldap_in(payload, len, [this] { return current(); }); }

    template <typename Snapshot>
    Reply ldap_in(const uint8_t *payload, size_t len, Snapshot snapshot) {
        wire::ReadCursor r(payload, len);
        wire::LdapQuery query;
        if (!wire::decode(r, &query)) return std::nullopt;
        const std::shared_ptr<const Store> s = snapshot();
        if (!s) return std::nullopt;
        return reply_of(wire::LdapReply{s->group_in_use(std::string(query.name, query.name_len)) ? 1u : 0u});
    }
};

Service::Service(std::string store_dir, std::shared_ptr<ServiceClock> clock) : impl_(new Impl) {
    impl_->dir = std::move(store_dir);
    impl_->clock = clock ? std::move(clock) : std::make_shared<ServiceClock>();
}

Service::Service(StoreWatcher &watcher) : impl_(new Impl) {
    impl_->clock = watcher.clock();
    impl_->dir = watcher.store_dir();
    impl_->watcher = &watcher;
}
Service::Service(std::shared_ptr<const Store> snapshot, std::string store_dir, std::shared_ptr<ServiceClock> clock)
    : impl_(new Impl) {
    impl_->clock = clock ? std::move(clock) : std::make_shared<ServiceClock>();
    impl_->dir = std::move(store_dir);
    impl_->store = std::move(snapshot);
    impl_->fixed = true;
}
Service::~Service() = default;

void Service::set_skip_log(std::shared_ptr<detail::SkipLog> log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->skip_log = std::move(log);
}

void Service::keep_runtime_store(std::unique_ptr<detail::RuntimeStore> runtime) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->runtime = std::move(runtime);
        impl_->store.reset();  // read again now, and the runtime store filled from it
    }
    (void)impl_->current();
}

const std::string &Service::store_dir() const { return impl_->dir; }

std::optional<Reply> Service::ldap_now(const uint8_t *payload, size_t len) {
    if (impl_->watcher == nullptr) return std::nullopt;
    StoreWatcher &w = *impl_->watcher;
    return impl_->ldap_in(payload, len, [&w] { return w.snapshot(); });
}

Reply Service::answer(uint32_t opcode, const uint8_t *payload, size_t len) {
    Reply out;
    switch (opcode) {
    case CERT_OPC_APP_REQ: out = impl_->app_request(payload, len); break;
    case CERT_OPC_APP_REQ_REMOTE: out = impl_->remote_request(payload, len); break;
    case CERT_OPC_LDAP_GROUP_IN_USE: out = impl_->ldap(payload, len); break;
    default: break;
    }
    ERR_clear_error();
    return out;
}

}  // namespace ostrel::sim
