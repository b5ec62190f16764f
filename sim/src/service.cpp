// The simulator's request handling: every request is read through a
// bounds-checked cursor, every length in it is checked against the bytes
// that really came, and every malformed request gets an error status.
#include <ostrel.h>
#include <ostrel_sim.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/be32.h"
#include "common/cursor.h"
#include "records.h"
#include "store.h"

namespace ostrel::sim {

using detail::Bytes;
using detail::Ossl;
using detail::Store;

namespace {

constexpr size_t kVerifyReplySize = 1040;
constexpr size_t kRevocationReplySize = 20;
constexpr size_t kNamesBlockSize = sizeof(kiv_remote_names);
constexpr size_t kDetailSize = sizeof(kiv_verify_result::verify_detail);
constexpr size_t kVerifyHeader = 20;      // req_type, req_len, cert_format, verify_flags, body_len
constexpr size_t kRevocationHeader = 16;  // req_type, req_len, cert_format, body_len
constexpr size_t kGetAllSize = 8;
static_assert(kNamesBlockSize == 128, "the remote name block is 128 bytes");
static_assert(12 + 4 + kDetailSize == kVerifyReplySize, "a verification reply is 1040 bytes");

// A request that cannot be answered: its status and why.
struct Refusal {
    uint32_t status;
    std::string why;
};

// A certificate request as read from the wire.
struct CertRequest {
    uint32_t format = 0;
    uint32_t flags = 0;
    const uint8_t *cert = nullptr;
    size_t cert_len = 0;
};

// Writes |words| big-endian from offset 0, then |text| and its NUL at
// |text_at|, cut to the reply's end.
Bytes reply_of(size_t size, std::initializer_list<uint32_t> words, size_t text_at = 0, const std::string &text = {}) {
    Bytes out(size, 0);
    WriteCursor w(out.data(), out.size());
    for (uint32_t v : words) w.put_u32(v);
    if (text_at != 0 && text_at < size) {
        const size_t n = std::min(text.size(), size - text_at - 1);
        std::memcpy(out.data() + text_at, text.data(), n);
    }
    return out;
}

Bytes verify_reply(uint32_t request_status, uint32_t verify_status, const std::string &detail) {
    return reply_of(kVerifyReplySize,
                    {CERT_REQ_VERIFY, request_status, static_cast<uint32_t>(kVerifyReplySize), verify_status}, 16,
                    detail);
}

Bytes revocation_reply(uint32_t request_status, uint32_t info, uint32_t status) {
    return reply_of(kRevocationReplySize,
                    {CERT_REQ_REVOCATION_CHECK, request_status, static_cast<uint32_t>(kRevocationReplySize), info,
                     status});
}

// A get-all reply with a status and no records: the header alone.
Bytes cert_info_error(uint32_t status) { return reply_of(16, {CERT_REQ_GET_ALL_CERT_INFO, status, 16, 0}); }

std::string describe(const Refusal &r) {
    const char *what = status_text(r.status);
    return std::string(what ? what : "refused") + ": " + r.why;
}

// The reply to a request whose type is not known: every status word of
// every reply shape carries the status.
Bytes universal_error(uint32_t type, const Refusal &r) {
    return reply_of(kVerifyReplySize, {type, r.status, static_cast<uint32_t>(kVerifyReplySize), r.status, r.status},
                    20, describe(r));
}

// Reads a verify request (which has a flag word) or a revocation check
// request (which has none) that fills |r| exactly.
bool read_cert_request(ReadCursor r, uint32_t expected_type, CertRequest *out, Refusal *refusal) {
    const bool verify = expected_type == CERT_REQ_VERIFY;
    const size_t total = r.remaining();
    uint32_t type, req_len, body_len;
    if (!r.get_u32(&type) || !r.get_u32(&req_len) || !r.get_u32(&out->format) ||
        (verify && !r.get_u32(&out->flags)) || !r.get_u32(&body_len)) {
        *refusal = {kStatusMalformed, std::string(verify ? "a verify" : "a revocation check") +
                                          " request is at least " +
                                          std::to_string(verify ? kVerifyHeader : kRevocationHeader) +
                                          " bytes, this one " + std::to_string(total)};
        return false;
    }
    if (type != expected_type) {
        *refusal = {kStatusMalformed,
                    "request type " + std::to_string(type) + " where " + std::to_string(expected_type) + " belongs"};
        return false;
    }
    if (req_len != total) {
        *refusal = {kStatusMalformed,
                    "req_len " + std::to_string(req_len) + " but the request is " + std::to_string(total) + " bytes"};
        return false;
    }
    if (body_len != req_len - 8) {  // req_len is at least the header here
        *refusal = {kStatusMalformed,
                    "body_len " + std::to_string(body_len) + " where req_len - 8 = " + std::to_string(req_len - 8)};
        return false;
    }
    out->cert = r.position();
    out->cert_len = r.remaining();
    return true;
}

// Certificates parsed before, by format and bytes.
class ParsedCerts {
public:
    Ossl<X509> find(const std::string &key) {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = map_.find(key);
        if (it == map_.end() || X509_up_ref(it->second.get()) != 1) return nullptr;
        return Ossl<X509>(it->second.get());
    }
    void keep(std::string key, X509 *cert) {
        std::lock_guard<std::mutex> lock(mu_);
        if (map_.size() >= kMaxKept) map_.clear();  // a new working set
        if (X509_up_ref(cert) == 1) map_.emplace(std::move(key), Ossl<X509>(cert));
    }

private:
    static constexpr size_t kMaxKept = 256;
    std::mutex mu_;
    std::unordered_map<std::string, Ossl<X509>> map_;
};

std::string cert_key(const CertRequest &req) {
    std::string key(1, static_cast<char>(req.format));
    key.append(reinterpret_cast<const char *>(req.cert), req.cert_len);
    return key;
}

// The certificate of a request, in the format it names.
Ossl<X509> read_cert(const CertRequest &req, Refusal *refusal) {
    if (req.format != CERT_FORMAT_DER && req.format != CERT_FORMAT_PEM) {
        *refusal = {kStatusBadFormat, "format code " + std::to_string(req.format) + " is neither 1 (DER) nor 2 (PEM)"};
        return nullptr;
    }
    Ossl<X509> cert = req.format == CERT_FORMAT_DER ? detail::parse_der_cert(req.cert, req.cert_len)
                                                    : detail::parse_pem_cert(req.cert, req.cert_len);
    if (!cert) {
        const std::string err = detail::take_openssl_error();
        *refusal = {kStatusBadCert, std::string("the ") + std::to_string(req.cert_len) + "-byte certificate is not " +
                                        (req.format == CERT_FORMAT_DER ? "DER" : "PEM") +
                                        (err.empty() ? "" : " (" + err + ")")};
    }
    return cert;
}

// A name field of the remote block: up to its first NUL or all 64 bytes.
std::string name_field(const uint8_t *p) {
    const void *nul = std::memchr(p, '\0', 64);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : 64;
    return std::string(reinterpret_cast<const char *>(p), n);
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

std::string demo_store_dir() { return OSTREL_SIM_DEMO_DIR "/store"; }
std::string demo_certs_dir() { return OSTREL_SIM_DEMO_DIR "/certs"; }

struct Service::Impl {
    std::string dir;
    std::mutex mu;
    std::string signature;
    std::shared_ptr<const Store> store;
    ParsedCerts parsed;
    int inotify_fd = -1;  // with reload_on_change; closed when the store goes away
    std::atomic<bool> watching{false};
    bool stale = true;

    ~Impl() {
        if (inotify_fd >= 0) close(inotify_fd);
    }

    // Reads the waiting inotify events: whether any came, and false in
    // |*alive| when the directory itself went away.
    bool store_events(bool *alive) {
        alignas(inotify_event) char buf[4096];
        bool any = false;
        ssize_t n;
        while ((n = read(inotify_fd, buf, sizeof buf)) > 0) {
            any = true;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event ev;
                std::memcpy(&ev, buf + at, sizeof ev);
                if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) *alive = false;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            }
        }
        return any;
    }

    // The store, read again only after a change was reported.
    std::shared_ptr<const Store> watched() {
        std::lock_guard<std::mutex> lock(mu);
        bool alive = true;
        if (inotify_fd < 0) return store;
        if (store_events(&alive)) stale = true;
        if (!alive) {  // from now on, look at the files on every request
            close(inotify_fd);
            inotify_fd = -1;
            signature.clear();
            watching = false;
        }
        if (stale || !store) store = Store::load(dir, nullptr);
        stale = false;
        return store;
    }

    Ossl<X509> cert_of(const CertRequest &req, Refusal *refusal) {
        std::string key = cert_key(req);
        if (Ossl<X509> cert = parsed.find(key)) return cert;
        Ossl<X509> cert = read_cert(req, refusal);
        if (cert) parsed.keep(std::move(key), cert.get());
        return cert;
    }

    // The store as the directory holds it now; null when it cannot be read.
    std::shared_ptr<const Store> current() {
        if (watching) return watched();
        const std::string sig = detail::directory_signature(dir);
        std::lock_guard<std::mutex> lock(mu);
        if (!store || sig != signature) {
            store = Store::load(dir, nullptr);
            signature = sig;
        }
        return store;
    }

    Bytes verify(ReadCursor r, const std::string &remote_note) {
        CertRequest req;
        Refusal refusal;
        Ossl<X509> cert;
        if (read_cert_request(r, CERT_REQ_VERIFY, &req, &refusal)) cert = cert_of(req, &refusal);
        if (!cert) return verify_reply(refusal.status, refusal.status, describe(refusal));
        const std::shared_ptr<const Store> s = current();
        if (!s) return verify_reply(kStatusStoreError, kStatusStoreError, status_text(kStatusStoreError));
        const detail::Verdict v = s->verify(cert.get(), req.flags);
        const std::string subject = detail::name_text(X509_get_subject_name(cert.get()));
        return verify_reply(0, v.status, v.text + "; subject: " + subject + remote_note);
    }

    Bytes revocation(ReadCursor r) {
        CertRequest req;
        Refusal refusal;
        Ossl<X509> cert;
        if (read_cert_request(r, CERT_REQ_REVOCATION_CHECK, &req, &refusal)) cert = cert_of(req, &refusal);
        if (!cert) return revocation_reply(refusal.status, kMethodNone, refusal.status);
        const std::shared_ptr<const Store> s = current();
        if (!s) return revocation_reply(kStatusStoreError, kMethodNone, kStatusStoreError);
        const detail::Revocation rev = s->revocation(cert.get());
        return revocation_reply(0, rev.method, rev.status);
    }

    Bytes get_all(ReadCursor r) {
        const size_t total = r.remaining();
        uint32_t type, req_len;
        if (!r.get_u32(&type) || !r.get_u32(&req_len) || req_len != kGetAllSize || total != kGetAllSize)
            return cert_info_error(kStatusMalformed);
        const std::shared_ptr<const Store> s = current();
        if (!s) return cert_info_error(kStatusStoreError);
        std::vector<size_t> all;
        for (size_t i = 0; i < s->certs().size() && i < CERT_INFO_MAX_ENTRIES; ++i) all.push_back(i);
        Bytes out;
        if (!detail::encode_records(*s, all, &out)) return cert_info_error(kStatusStoreError);
        return out;
    }

    Bytes app_request(const uint8_t *payload, size_t len) {
        ReadCursor r(payload, len);
        ReadCursor peek = r;
        uint32_t type;
        if (!peek.get_u32(&type))
            return universal_error(0, {kStatusMalformed, "a request starts with its 4-byte type, this one has " +
                                                             std::to_string(len) + " bytes"});
        switch (type) {
        case CERT_REQ_VERIFY: return verify(r, "");
        case CERT_REQ_REVOCATION_CHECK: return revocation(r);
        case CERT_REQ_GET_ALL_CERT_INFO: return get_all(r);
        default: return universal_error(type, {kStatusMalformed, "unknown request type " + std::to_string(type)});
        }
    }

    Bytes remote_request(const uint8_t *payload, size_t len) {
        ReadCursor r(payload, len);
        ReadCursor names(nullptr, 0);
        if (!r.get_child(kNamesBlockSize, &names)) {
            const Refusal refusal{kStatusMalformed, "a remote verify request is at least 148 bytes, this one " +
                                                        std::to_string(len)};
            return verify_reply(refusal.status, refusal.status, describe(refusal));
        }
        const std::string note =
            "; remote: " + name_field(names.position()) + " / " + name_field(names.position() + 64);
        return verify(r, note);
    }

    Reply ldap(const uint8_t *payload, size_t len) {
        // The name and its NUL, and no other NUL.
        if (len == 0 || std::memchr(payload, '\0', len) != payload + len - 1) return std::nullopt;
        const std::shared_ptr<const Store> s = current();
        if (!s) return std::nullopt;
        const std::string name(reinterpret_cast<const char *>(payload), len - 1);
        Bytes out(4);
        store_be32(out.data(), s->group_in_use(name) ? 1 : 0);
        return out;
    }
};

Service::Service(std::string store_dir) : impl_(new Impl) { impl_->dir = std::move(store_dir); }
Service::~Service() = default;

const std::string &Service::store_dir() const { return impl_->dir; }

bool Service::reload_on_change(std::string *error) {
    constexpr uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, impl_->dir.c_str(), kEvents) < 0) {
        if (error) *error = "cannot watch " + impl_->dir + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->inotify_fd >= 0) close(impl_->inotify_fd);
    impl_->inotify_fd = fd;
    impl_->stale = true;  // the watch is in place: what is read now is current
    impl_->watching = true;
    return true;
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
