// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel_sim.hpp - a simulator of the certificate service, for development
// machines, where the platform's service does not exist.
//
// The simulator serves one certificate store directory and answers the
// library's requests over the messaging stand-in (mts_standin.h), attached
// at the service address FE 00 00 00 00 00 00 00, with real checks done by
// OpenSSL.  It reads every request with its own bounds-checked parsing and
// answers a malformed one with an error status, never by trusting a length.
//
// The store directory
// -------------------
// Regular files directly in the directory (no subdirectories, no names
// starting with "."):
// - PEM files holding CA certificates ("CERTIFICATE", "X509 CERTIFICATE",
//   "TRUSTED CERTIFICATE" with its trust settings) and CRLs, in any mix and
//   any number per file.  Each file is read once, through one descriptor
//   opened without blocking: what is not a regular file when opened, files
//   of more than 64 MiB, files without PEM certificates or CRLs, and files
//   whose names are longer than 192 characters are skipped (and told to
//   Options::on_skipped_file).  A file of more than 1 MiB is read for its
//   CRLs alone (a CRL of 100,000 entries is some 3 MB); its certificates
//   are told and left out, and without a CRL it is skipped as "larger than
//   1 MiB".  Each PEM block is tried on its own: one that cannot be decoded
//   (a line that is not base64) or does not parse is told with its place
//   ("block 2 (CERTIFICATE) cannot be decoded") and left out, and the
//   blocks after it are read.  Bytes after the certificate in a
//   "CERTIFICATE" block are passed over, as OpenSSL's PEM reader does;
// - "ldap-groups.txt": the LDAP server groups in use, one name a line;
//   blank lines and lines starting with "#" are skipped, and the blanks
//   around a name are not part of it.
//
// The runtime store
// -----------------
// The library's CA name lookup reads the first certificate of the runtime
// store file that a record's ca_files entry names.  A store may keep
// several CAs in one file, so the simulator keeps a runtime store of its
// own (Options::runtime_store_dir), never the store itself: one PEM file
// per CA that a record names, holding that CA alone.  A CA that is the
// first CERTIFICATE block of its store file has that file's name; any
// other has "." FILE "." BLOCK (its PEM block's place in the file, from
// 1), which no store file can be named; the entry is "" when that name
// is longer than 192 characters.  The names are the same whether or not a
// runtime store is kept, so records are alike on every road.
//
// Requests and replies (integers big-endian, as the library sends them)
// -----------------------------------------------------------------------
// Opcode 8438, by request type:
// - verify (3): the certificate is verified against the store
//   (X509_verify_cert), as `openssl verify -CAfile ANCHORS -untrusted CAS
//   -CRLfile CRLS` verifies it: ANCHORS are the store's self-signed CA
//   certificates and those with trust settings of their own, CAS the other
//   CA certificates (a path may pass through them, and an indirect CRL's
//   issuer is found among them), CRLS every CRL, each in the order of the
//   store's file names and of the blocks in a file.  Reply, 1040 bytes:
//     0 reply type 3 | 4 request status | 8 length 1040 |
//     12 verify_status | 16 verify_detail, 1024 bytes
//   The request status is 0 when the request could be read, else its
//   kStatus* value (then also in verify_status).
//   verify_status is 0 for a valid certificate, otherwise the OpenSSL
//   verification error code (10 expired, 20 unknown issuer, 23 revoked,
//   ...).  verify_detail is a NUL-terminated text "<error text>; subject:
//   <subject>" (and "; remote: <name 1> / <name 2>" for a remote verify),
//   zero-filled.
//   Flag bits, of verify_flags OR remote_flags, each the verification
//   option of `openssl verify` beside it:
//     1    also check the certificate against its issuer's CRL  -crl_check
//     2    check every certificate of the chain against its CRL -crl_check_all
//     4    ignore validity periods                              -no_check_time
//     8    check certificate policies                           -policy_check
//     16   require an explicit policy                           -explicit_policy
//     32   inhibit any-policy                                   -inhibit_any
//     64   inhibit policy mapping                               -inhibit_map
//     128  extended CRL support: indirect CRLs and CRL scopes   -extended_crl
//     256  apply delta CRLs over their base                     -use_deltas
//     512  strict X.509 checks                                  -x509_strict
//     1024 the purpose of a TLS server certificate              -purpose sslserver
//     2048 the purpose of a TLS client certificate              -purpose sslclient
//   other bits are ignored.  With 1024 and 2048 together the certificate
//   is verified for each purpose in turn, and the first that fails
//   answers.
// - revocation check (2): the certificate's own CRL check as OpenSSL
//   decides it in a verification with flags 1, 128 and 256
//   (kRevocationFlags: indirect CRLs, CRL scopes and deltas), whatever else
//   that verification finds wrong with the path: a CRL counts only when it
//   is valid now, signed by the certificate's issuer or by the CRL issuer
//   the certificate names, with a signer allowed to sign CRLs, without an
//   unhandled critical extension, and covers the certificate.  Reply, 20 bytes:
//     0 reply type 2 | 4 request status | 8 length 20 | 12 revoke_info |
//     16 revoke_status
//   revoke_status: kRevokeGood (0, a usable CRL covers the certificate and
//   does not list it), kRevokeRevoked (1, a usable CRL lists it),
//   kRevokeUnknown (2, no usable CRL covers it); revoke_info names the
//   method used: kMethodCrl (1) for good and revoked, kMethodNone (0) for
//   unknown.  `verify` with kRevocationFlags says why a check is unknown,
//   in OpenSSL's words ("CRL has expired", "unable to get certificate CRL").
// - get-all (1): a certificate information reply, made with
//   pack_cert_info_to_reply, with one record per certificate of the store in
//   file-name order (the first 16, the most one reply carries):
//     info_word_1   the certificate's own verification status (as above)
//     info_word_2   1 for a CA certificate, else 0
//     revoke_check_methods  {kMethodCrl} when the revocation check finds a
//                   usable CRL for the certificate, else none
//     long_text     subject (RFC 2253, UTF-8)  mid_text_1  issuer (so)
//     short_text_1  serial, as `openssl x509 -serial` prints it
//     mid_text_2    the file holding it
//     short_text_2  validity "notBefore/notAfter", ISO 8601 UTC
//     first_ca_name the issuer's DER name (CA list position 0)
//     ca_files      the chain's CA files in the runtime store (below),
//                   issuer first, up to the self-signed root: entry k is
//                   the file of the CA of position k (entry 0 is "" when
//                   the issuer is not in the store).  Of several CAs of
//                   one name, each position takes the one OpenSSL takes
//                   as it builds the chain: a trust anchor before another
//                   CA, and of those that issued the certificate (name,
//                   key identifier) the first valid now, else the one
//                   whose validity ended last; so the list is the chain of
//                   `openssl verify -show_chain` wherever that verifies
//     ca_count      the number of positions, at least 1 (the issuer)
//   Texts longer than their field are cut at a UTF-8 character boundary
//   and end with "..."; an issuer DER name longer than first_ca_name's 513
//   bytes leaves it empty (first_ca_name_len 0).
// Opcode 7946, remote verify: the 128-byte block of two names, then a verify
// request; answered like a verify request.
// Any other opcode is answered without payload.
// Opcode 7950, LDAP group query: the group name and its NUL.  Reply, 4
// bytes: 1 when the name is in "ldap-groups.txt", else 0.
// Any other opcode is answered without payload.
//
// Malformed requests: a payload shorter than its header, a req_len other
// than the payload's length, a body_len other than req_len - 8, an unknown
// request type, a format code other than 1 (DER) or 2 (PEM), a certificate
// that does not parse.  The reply has the shape of its request type with the
// status (kStatus*) in every status word and a text saying what was wrong
// in the detail; a request too short to carry a known type gets a 1040-byte
// reply with the status at offsets 4, 12 and 16 (so every reader of the
// library sees it) and the text from offset 20.  A malformed LDAP query (no
// NUL at its end, or a NUL inside) is answered without payload, which the
// library reports as -1.
//
// Notifications
// -------------
// When a file of the store is added, removed or changed (inotify; moves
// count as a removal and an addition; a file counts once it is closed after
// writing, and a change of its mode or owner counts), the simulator sends to every endpoint
// registered for it (kiv_cert_app_register) one notification per kind of
// change, each carrying a certificate information reply with the affected
// records (at most 16 per notification; more records take more
// notifications):
//   notify type 1, opcode 8455  certificates added: a file with
//                               certificates appeared (records as now)
//   notify type 2, opcode 8456  certificates removed: a file with
//                               certificates went away, or holds none now
//                               (records as they were before)
//   notify type 3, opcode 8459  certificates changed: a file's certificates
//                               were rewritten (records as now)
//   notify type 4, opcode 8460  revocation data changed: a CRL was added,
//                               removed or changed (records of the CAs that
//                               issued it), or the LDAP group list changed
//                               (no records)
// File events that follow each other within settle_ms are read as one
// change; a directory that never rests that long still has its changes
// announced at most max_delay_ms after the first of them.
//
// The store directory itself may go (removed, moved away, or its path no
// longer leading to it) and come back.  When it goes, the records it held
// are announced removed (type 2, as they were; the revocation data it held
// as type 4) and the store is served empty: get-all answers no records,
// verify fails as for a certificate whose issuer is unknown (20, or 18 for
// a self-signed one), revocation is unknown (kRevokeUnknown, kMethodNone)
// and no LDAP group is in use.  A path that leads to something that cannot
// be read as a directory but is there answers kStatusStoreError instead.
// The watcher then watches the parent directory for the store's name, or,
// while the parent is missing too, looks every quarter of a second; once a
// directory is at the path again it is watched and its records are
// announced added.  Options::on_store_event hears of each going and coming
// back, before the notifications that follow from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_sim_clock.hpp>
#include <ostrel_sim_protocol.hpp>  // the statuses, flag bits, notify types and details it uses

namespace ostrel::sim {

namespace detail {
class SkipLog;
class RuntimeStore;
}

// The name of the LDAP group list in the store.
inline constexpr const char *kLdapGroupsFile = "ldap-groups.txt";

// The store made at build time (the demo PKI), absolute: the installed one
// for a program run from an install (<prefix>/share/ostrel/demo/store).
std::string demo_store_dir();
// The certificates made with it (valid.pem, revoked.pem, ...), absolute.
std::string demo_certs_dir();

// The answer to one request, as the service sends it: a payload, or none.
using Reply = std::optional<std::vector<uint8_t>>;

namespace detail {
class Store;
}
class StoreWatcher;

// The request handling alone, over one store directory, attached nowhere.
// Safe to use from several threads.  A certificate parsed once is kept by
// its bytes (a few hundred of them), so a certificate verified again is not
// parsed again.
class Service {
public:
    // Serves |store_dir| as it is at each request: the files are looked at
    // each time, and those that changed are read again.  Served empty while
    // the directory is gone.  Answers by |clock| (null: real time).
    explicit Service(std::string store_dir, std::shared_ptr<ServiceClock> clock = nullptr);
    // Serves the snapshots of |watcher|, which outlives the service.  A
    // request made after a change (the watcher has seen its events) waits
    // for it to be read, at once rather than when its burst settles; one
    // made without a change waits for nothing.  Answers by the watcher's
    // clock.
    explicit Service(StoreWatcher &watcher);
    // Serves |snapshot| alone, which a watcher of |store_dir| read, and
    // never looks at a file: what a process forked with that snapshot
    // answers from, by |clock| (null: real time).
    Service(std::shared_ptr<const detail::Store> snapshot, std::string store_dir,
            std::shared_ptr<ServiceClock> clock = nullptr);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    const std::string &store_dir() const;
    // The reply to a request with |opcode| and |len| payload bytes; nullopt
    // for an answer without payload (an unknown opcode, a malformed LDAP
    // group query).
    Reply answer(uint32_t opcode, const uint8_t *payload, size_t len);
    // The reply to an LDAP group query from the snapshot there is now,
    // without waiting for a change to be read or looking at any file (for
    // an event loop): nullopt when the service serves no watcher.
    std::optional<Reply> ldap_now(const uint8_t *payload, size_t len);

private:
    // Tells the skipped files of each store it reads to |log|.
    void set_skip_log(std::shared_ptr<detail::SkipLog> log);
    // Fills |runtime| from the store it reads now and from each one it
    // reads after.
    void keep_runtime_store(std::unique_ptr<detail::RuntimeStore> runtime);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend class Simulator;
};

// What the watcher tells an observer about the store directory itself.
enum class StoreEvent {
    gone,      // the directory was removed or moved away; "removed" for what it held follows
    replaced,  // another directory stands at the store's path; as gone, and "back" follows
    back,      // a directory is at the store's path again; "added" for what it holds follows
};

// One notification of a store change: its opcode (CERT_OPC_NOTIFY_*), its
// notify type (kNotify*), the number of records it carries and its payload,
// a certificate information reply.
struct Notification {
    uint32_t opcode;
    int type;
    uint32_t records;
    const uint8_t *payload;
    size_t len;
    bool by_time = false;  // statuses that time changed (the clock moved, or passed a boundary)
};

struct Options {
    std::string store_dir = demo_store_dir();
    bool watch = true;             // send notifications when the store changes
    unsigned settle_ms = 40;       // how long a burst of file events may last
    unsigned max_delay_ms = 1000;  // the longest a change waits while events keep coming
    // Called on the watcher thread (so only with watch set) when the store
    // directory goes or comes back, before the notifications that follow
    // from it; it must not destroy the simulator.
    std::function<void(StoreEvent)> on_store_event;
    // Called with "<file>: <why>" for each store file that is skipped
    // (cannot be opened, not a regular file, larger than 64 MiB, or than
    // 1 MiB without a CRL, not a PEM certificate or CRL, a block that
    // cannot be decoded or does not parse), once per version of that
    // file; on the thread that read the store.
    std::function<void(const std::string &)> on_skipped_file;
    // The runtime store to keep, "" for none: a directory that the
    // simulator takes for itself (made when it is not there; else one of
    // this user that others cannot write, empty or left by a runtime store
    // before; never the store, inside it or around it), fills with one PEM
    // file per CA that the records' ca_files name (writing, replacing and
    // removing only files it made), rewrites after each change of the store, before the change is
    // served or announced, and removes when it stops.  Point the library's
    // CA name lookup there (libstoremap's root) to find the CA of every
    // position, those kept inside a bundle included.
    std::string runtime_store_dir;
    // Called on the watcher thread when the store cannot be read for a
    // while (no descriptors, no memory, an I/O error: "<path>: <why>; the
    // store is read again until it can be"), once, and again with
    // "<store>: read again" when it could be.  The changes seen meanwhile
    // are kept and read then.
    std::function<void(const std::string &)> on_store_error;
    // Called with "<file>: <why>" for each runtime store file that cannot
    // be written or removed.
    std::function<void(const std::string &)> on_runtime_store_error;
    // Where the notifications go, called on the watcher thread.  A
    // Simulator left without one sends them through the stand-in
    // (mts_standin_notify); a StoreWatcher without one sends none.
    std::function<void(const Notification &)> outlet;
    // The service's clock, which every answer that depends on time reads
    // (ostrel_sim_clock.hpp); null: real time.  When it moves, or passes
    // a time at which a certificate's or a CRL's validity begins or ends,
    // the records whose status changed are announced as a change (type
    // 3, with the records as they now are), once per move; a timer for
    // the next such time does it, without polling.
    std::shared_ptr<ServiceClock> clock;
    // Called each time the watcher has read what was asked of it: the first
    // reading (in StoreWatcher::start), each change, and each ask
    // (StoreWatcher::ask) that found nothing left to read; with the
    // snapshot served from then on and the number of asks answered so far.
    // On the watcher's thread, before any notification of the change goes
    // out, while the thread holds the pause (StoreWatcher::try_pause) and
    // is inside no OpenSSL call: a process may fork there.
    std::function<void(const std::shared_ptr<const detail::Store> &now, uint64_t answered)> on_read;
};

// Where a watcher's store stands: the changes it has taken (each read of
// the store after a change counts one; the first reading is generation 0)
// and the notifications it has sent since it started.
struct StorePoint {
    uint64_t generation;
    uint64_t notifications;
};

// The one watcher of a store directory in a process: it owns the
// process's inotify descriptor and the current snapshot of the store, reads
// the store again on its own thread after each change (only the files that
// changed), and announces the change to its outlet.  A file is read once
// it was closed after writing, moved in, or had its mode or owner changed;
// one still open for writing keeps its former content until then (or until
// max_delay_ms without a write).
class StoreWatcher {
public:
    // Watches options.store_dir and reads it; null, with |*error| set, when
    // it is not a readable directory or it cannot be watched.
    static std::unique_ptr<StoreWatcher> start(const Options &options, std::string *error);
    // Stops the thread.
    ~StoreWatcher();
    StoreWatcher(const StoreWatcher &) = delete;
    StoreWatcher &operator=(const StoreWatcher &) = delete;

    const std::string &store_dir() const;
    // The clock it and its services answer by.
    const std::shared_ptr<ServiceClock> &clock() const;
    // The snapshot there is now, never waiting.
    std::shared_ptr<const detail::Store> snapshot() const;
    // The snapshot once the changes seen so far are read (they are read
    // at once, a burst still settling included; a file still being
    // written keeps its former content).
    std::shared_ptr<const detail::Store> settled() const;
    // Waits until every change made to the store before the call is read
    // (at once, a burst still settling included) and every notification it
    // caused has been handed to the outlet, and tells where the store then
    // stands.  Nullopt when |deadline| passes first, the watcher stops, or
    // |cancel| turns true (it is looked at every few milliseconds).
    std::optional<StorePoint> sync(std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool> *cancel = nullptr) const;
    // Where the store stands now, never waiting.
    StorePoint point() const;
    // Whether a change seen is still to be read, never waiting: 0 when none
    // is, else a ticket that on_read's count reaches once a reading that
    // began after every change seen so far is served.  That is the reading
    // that runs when no change is left to see (it answers the asks made
    // while it runs), else the next one, which the watcher is woken to
    // make at once.
    uint64_t ask();
    // Keeps the watcher's thread out of reading and announcing while the
    // lock is held: a lock that owns nothing when the thread is at it now.
    // For a fork, which must find no thread inside OpenSSL.
    std::unique_lock<std::mutex> try_pause();
    // Notifications sent so far (each counted before it is delivered).
    uint64_t notifications_sent() const;
    // Loads so far, the first included, and the store files they read.
    uint64_t loads() const;
    uint64_t files_read() const;

private:
    StoreWatcher() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The simulator attached at the service address: requests sent there are
// answered on the sender's thread; with watch set, a StoreWatcher's thread
// sends the notifications.  One at a time per process.
class Simulator {
public:
    // Attaches a simulator; null, with |*error| set, when the store is not a
    // readable directory or it cannot be watched.
    static std::unique_ptr<Simulator> start(const Options &options, std::string *error);
    // Detaches from the service address and stops the watcher.
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    Service &service();
    // The watcher, with watch set; else null.
    StoreWatcher *watcher();
    // Notifications sent so far (each counted before it is delivered).
    uint64_t notifications_sent() const;

private:
    Simulator() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::sim
