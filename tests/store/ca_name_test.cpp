// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The CA name lookup: position 0 from the record, later positions from the
// first PEM certificate of a file in the runtime store, and the refusals of
// records that break their limits.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_child.h"
#include "store_fixture.h"
#include "support/alloc_probe.h"

namespace ostrel::test {
namespace {

constexpr uint32_t kUntouched = 0xA5A5A5A5u;
constexpr uint32_t kNoSuchFile = 0x80DB0002u;

const NameEntries kRootSubject = {{"C", "DE"}, {"O", "Ostrel Test"}, {"CN", "Root CA 1"}};
const NameEntries kSecondSubject = {{"C", "FR"}, {"O", "Ostrel Test"}, {"CN", "Second CA"}};
const NameEntries kRemoteSubject = {{"O", "Ostrel Remote"}, {"OU", "Lookup"}, {"CN", "Remote CA"}};

struct Certs {
    TestCert root = make_cert(kRootSubject);
    TestCert second = make_cert(kSecondSubject);
    TestCert remote = make_cert(kRemoteSubject);
};

const Certs &certs() {
    static const Certs c;
    return c;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A record with |ca_count| positions; files[k - 1] is entry k of ca_files.
kiv_cert_info record_of(uint32_t ca_count, const std::vector<std::string> &files = {}) {
    kiv_cert_info rec;
    std::memset(&rec, 0, sizeof rec);
    rec.ca_count = ca_count;
    std::memcpy(rec.ca_files[0], "entry-zero-is-not-read.pem", 27);
    for (size_t k = 0; k < files.size(); ++k) {
        std::memset(rec.ca_files[k + 1], 0, sizeof rec.ca_files[k + 1]);
        std::memcpy(rec.ca_files[k + 1], files[k].data(), files[k].size());
    }
    return rec;
}

// One lookup, seen from outside: the name pointer starts as a non-null
// sentinel and the length as kUntouched.
struct Lookup {
    uint32_t rc;
    bool name_null;
    uint32_t len;
    Bytes name;
};

Lookup lookup(const kiv_cert_info &rec, int32_t index) {
    uint8_t sentinel = 0;
    uint8_t *name = &sentinel;
    uint32_t len = kUntouched;
    Lookup out{};
    out.rc = kiv_get_ca_name_from_cert_info(&rec, index, &name, &len);
    out.name_null = name == nullptr;
    out.len = len;
    if (name != nullptr && name != &sentinel) {
        out.name.assign(name, name + len);
        std::free(name);
    }
    return out;
}

void expect_refused(const Lookup &r, uint32_t rc) {
    EXPECT_EQ(r.rc, rc);
    EXPECT_TRUE(r.name_null);
    EXPECT_EQ(r.len, kUntouched);
}

void expect_name(const Lookup &r, const Bytes &expected) {
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.len, expected.size());
    EXPECT_EQ(r.name, expected);
}

size_t open_fds() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A lookup under the allocation probe: what it returned, and how many blocks
// it left live (the returned name is released before the probe stops).
struct Probed {
    Lookup result;
    bool allocation_failed;
    size_t live;
};

Probed probed_lookup(const kiv_cert_info &rec, int32_t index, long fail_at) {
    uint8_t sentinel = 0;
    uint8_t *name = &sentinel;
    uint32_t len = kUntouched;
    alloc::Recording probe(alloc::failing(static_cast<unsigned>(fail_at)));
    const uint32_t rc = kiv_get_ca_name_from_cert_info(&rec, index, &name, &len);
    Probed out{{rc, name == nullptr, len, {}}, probe.injected(), 0};
    {
        alloc::Pause pause;
        if (name != nullptr && name != &sentinel) out.result.name.assign(name, name + len);
    }
    if (name != nullptr && name != &sentinel) std::free(name);
    // OpenSSL keeps the error texts of this thread for reuse; release them
    // so that only what the lookup leaked stays live.
    OPENSSL_thread_stop();
    out.live = probe.live();
    return out;
}

// A lookup made in a child process (in_child.h): what it gave, whether the
// child had as many descriptors open after it as before, and whether
// OpenSSL's error queue was left empty.
struct ChildLookup {
    ChildRun run;
    Lookup result;
    bool fds_kept;
    bool queue_empty;
};

struct LookupHeader {
    uint32_t rc;
    uint32_t len;
    uint8_t name_null;
    uint8_t fds_kept;
    uint8_t queue_empty;
};

ChildLookup lookup_in_child(const kiv_cert_info &rec, int32_t index, int stdin_fd = -1) {
    ChildLookup out{};
    out.run = run_in_child(
        [&] {
            const size_t fds = open_fds();
            const Lookup r = lookup(rec, index);
            LookupHeader h;
            std::memset(&h, 0, sizeof h);  // the padding goes down the pipe too
            h.rc = r.rc;
            h.len = r.len;
            h.name_null = r.name_null;
            h.fds_kept = open_fds() == fds;
            h.queue_empty = ERR_peek_error() == 0;
            Bytes answer(sizeof h);
            std::memcpy(answer.data(), &h, sizeof h);
            return answer + r.name;
        },
        stdin_fd);
    const Bytes &a = out.run.answer;
    if (a.size() < sizeof(LookupHeader)) return out;
    LookupHeader h;
    std::memcpy(&h, a.data(), sizeof h);
    out.result = {h.rc, h.name_null != 0, h.len, Bytes(a.begin() + sizeof h, a.end())};
    out.fds_kept = h.fds_kept != 0;
    out.queue_empty = h.queue_empty != 0;
    return out;
}

// Both ends of a pipe, closed when it goes.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
};

// What |fd| holds now, read without waiting.
std::string available(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    fcntl(fd, F_SETFL, flags);
    return out;
}

class CaName : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ERR_clear_error();
    }

    // Marks the shared runtime buffer, to see whether a lookup rewrote it.
    static void mark_runtime_buffer() { std::strcpy(kiv_cert_store_path_runtime, "marker"); }
};

// ---- Position 0 ------------------------------------------------------------

TEST_F(CaName, PositionZeroComesFromTheRecordWithoutTouchingTheStore) {
    for (uint32_t n : {5u, 0u, 513u}) {
        SCOPED_TRACE(n);
        kiv_cert_info rec = record_of(1);
        for (size_t i = 0; i < sizeof rec.first_ca_name; ++i) rec.first_ca_name[i] = static_cast<uint8_t>(i * 3 + 1);
        rec.first_ca_name_len = n;
        const kiv_cert_info before = rec;
        mark_runtime_buffer();
        const Lookup r = lookup(rec, 0);
        expect_name(r, Bytes(rec.first_ca_name, rec.first_ca_name + n));
        EXPECT_TRUE(seams::fs_events().empty());
        EXPECT_STREQ(kiv_cert_store_path_runtime, "marker");
        EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    }
}

TEST_F(CaName, PositionZeroWithALengthPastItsFieldIsBadData) {
    for (uint32_t n : {514u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        kiv_cert_info rec = record_of(1);
        rec.first_ca_name_len = n;
        expect_refused(lookup(rec, 0), CERT_ERR_BAD_DATA);
    }
}

TEST_F(CaName, PositionZeroAllocationFailureIsNoMemory) {
    kiv_cert_info rec = record_of(1);
    rec.first_ca_name_len = 5;
    const Probed p = probed_lookup(rec, 0, 1);
    EXPECT_TRUE(p.allocation_failed);
    expect_refused(p.result, CERT_ERR_NO_MEMORY);
    EXPECT_EQ(p.live, 0u);
}

// ---- The range test ----------------------------------------------------------

struct IndexRow {
    uint32_t ca_count;
    int32_t index;
};

class CaNameBadIndex : public CaName, public ::testing::WithParamInterface<IndexRow> {};

TEST_P(CaNameBadIndex, IsRefusedBeforeAnythingElse) {
    const IndexRow row = GetParam();
    const kiv_cert_info rec = record_of(row.ca_count, {"a.pem", "b.pem", "c.pem"});
    mark_runtime_buffer();
    expect_refused(lookup(rec, row.index), CERT_ERR_BAD_INDEX);
    EXPECT_TRUE(seams::fs_events().empty());
    EXPECT_STREQ(kiv_cert_store_path_runtime, "marker");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaNameBadIndex,
    ::testing::Values(IndexRow{3, -1}, IndexRow{3, INT32_MIN}, IndexRow{3, 3}, IndexRow{3, 4}, IndexRow{0, 0},
                      IndexRow{0, 1},
                      // A count past CA_FILES_MAX breaks the record's limits:
                      // positions from CA_FILES_MAX on have no entry to read.
                      IndexRow{11, 10}, IndexRow{0xFFFFFFFFu, 10}, IndexRow{0xFFFFFFFFu, INT32_MAX}),
    [](const auto &row) {
        const IndexRow &r = row.param;
        const std::string index = r.index < 0 ? "minus" + std::to_string(-static_cast<int64_t>(r.index))
                                              : std::to_string(r.index);
        return "count_" + std::to_string(r.ca_count) + "_index_" + index;
    });

TEST_F(CaName, TheLastCountedPositionIsValidAlsoInARecordWithAnOverlongCount) {
    put_file("/kesp/etc/certstore/c.pem", certs().root.pem);
    put_file("/kesp/etc/certstore/nine.pem", certs().second.pem);
    expect_name(lookup(record_of(4, {"a.pem", "b.pem", "c.pem"}), 3), name_der(kRootSubject));
    // A count of 50 still leaves positions up to 9 with an entry of their own.
    kiv_cert_info rec = record_of(50);
    std::strcpy(rec.ca_files[9], "nine.pem");
    expect_name(lookup(rec, 9), name_der(kSecondSubject));
}

// ---- Files of the runtime store ------------------------------------------------

TEST_F(CaName, AMissingFileIsENOENTAndNothingIsOpened) {
    put_file("/kesp/etc/certstore/present.pem", certs().root.pem);
    set_vdc(12);  // the file lies in VDC 1's store, not in VDC 12's
    mark_runtime_buffer();
    const kiv_cert_info rec = record_of(3, {"a.pem", "present.pem"});
    expect_refused(lookup(rec, 2), kNoSuchFile);
    EXPECT_EQ(seams::fs_paths("access"), std::vector<std::string>{"/vdc_12/kesp/etc/certstore/present.pem"});
    EXPECT_TRUE(seams::fs_paths("open").empty());
    EXPECT_TRUE(seams::fs_paths("open64").empty());
    // The runtime buffer holds the freshly computed path, whatever the outcome.
    EXPECT_STREQ(kiv_cert_store_path_runtime, "/vdc_12/kesp/etc/certstore/");
}

TEST_F(CaName, AFileThatCannotBeOpenedIsAReadError) {
    put_file("/kesp/etc/certstore/ca.pem", certs().root.pem);
    seams::fail_next_store_open(EACCES);
    expect_refused(lookup(record_of(2, {"ca.pem"}), 1), CERT_ERR_CA_FILE_READ);
    EXPECT_EQ(seams::fs_paths("access"), std::vector<std::string>{"/kesp/etc/certstore/ca.pem"});
    EXPECT_EQ(seams::fs_paths("open").size() + seams::fs_paths("open64").size(), 1u);
}

TEST_F(CaName, AStreamThatCannotBeMadeIsAReadErrorAndClosesTheFile) {
    put_file("/kesp/etc/certstore/ca.pem", certs().root.pem);
    const size_t fds = open_fds();
    seams::fail_next_fdopen();
    expect_refused(lookup(record_of(2, {"ca.pem"}), 1), CERT_ERR_CA_FILE_READ);
    EXPECT_EQ(open_fds(), fds);
}

struct UnreadableRow {
    const char *what;
    Bytes content;  // what the file "ca" holds
};

TEST_F(CaName, AFileWithoutAReadablePemCertificateIsAReadError) {
    const Bytes pem = certs().root.pem;
    const std::vector<UnreadableRow> rows = {
        {"an empty file", {}},
        {"a DER certificate", certs().root.der},
        {"text", text_bytes("not a certificate\n")},
        {"a PEM certificate cut short", Bytes(pem.begin(), pem.begin() + static_cast<long>(pem.size() / 2))},
    };
    for (const UnreadableRow &row : rows) {
        SCOPED_TRACE(row.what);
        put_file("/kesp/etc/certstore/ca", row.content);
        const size_t fds = open_fds();
        const Probed p = probed_lookup(record_of(2, {"ca"}), 1, 0);
        expect_refused(p.result, CERT_ERR_CA_FILE_READ);
        EXPECT_EQ(p.live, 0u);  // the certificate and the stream are released
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ERR_peek_error(), 0u);  // OpenSSL's error queue is left empty
    }
}

TEST_F(CaName, AnEncryptedPemBlockIsAReadErrorWithoutAskingForAPassPhrase) {
    const Bytes locked = encrypted_pem(certs().root, "secret");
    {  // The block is what it claims: the right pass phrase opens it.
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(locked.data(), static_cast<int>(locked.size())),
                                                       BIO_free);
        char pass[] = "secret";
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, pass),
                                                          X509_free);
        ASSERT_NE(cert, nullptr);
    }
    put_file("/kesp/etc/certstore/locked.pem", locked);
    // Standard input starts with the pass phrase: a lookup that asked for
    // one would take it from there and answer with the name.
    const std::string input = "secret\nthe host's next line\n";
    Pipe in;
    ASSERT_EQ(write(in.write_end, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in.write_end);
    in.write_end = -1;

    const ChildLookup c = lookup_in_child(record_of(2, {"locked.pem"}), 1, in.read_end);
    ASSERT_TRUE(c.run.answered) << c.run.output;
    EXPECT_TRUE(c.run.exited_clean);
    expect_refused(c.result, CERT_ERR_CA_FILE_READ);
    EXPECT_TRUE(c.fds_kept);
    EXPECT_TRUE(c.queue_empty);
    EXPECT_EQ(c.run.output, "");               // no prompt
    EXPECT_EQ(available(in.read_end), input);  // standard input as the host left it
}

// An entry of the store that is not a regular file, or a symbolic link.
struct EntryRow {
    const char *what;
    // Makes the entry at |path|; descriptors it must keep open go to |held|.
    std::function<void(const std::string &path, std::vector<int> &held)> make;
    uint32_t rc;  // 0: the name of the root certificate
};

void make_fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

void make_socket(const std::string &path, std::vector<int> &held) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << path;
    ASSERT_EQ(listen(fd, 1), 0);
}

// A FIFO with a writer that has put a whole PEM certificate in it.
void make_filled_fifo(const std::string &path, std::vector<int> &held) {
    make_fifo(path);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    held.push_back(fd);
    const Bytes &pem = certs().root.pem;
    ASSERT_EQ(write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
}

void make_link(const std::string &target, const std::string &path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST_F(CaName, OnlyARegularFileIsReadAndSymbolicLinksAreFollowed) {
    const std::string dir = seams::real_path("/kesp/etc/certstore/");
    put_file("/kesp/etc/certstore/real.pem", certs().root.pem);
    std::filesystem::create_directories(dir + "sub");
    make_fifo(dir + "fifo");
    using Held = std::vector<int>;
    const std::vector<EntryRow> rows = {
        {"a FIFO without a writer", [](const std::string &p, Held &) { make_fifo(p); }, CERT_ERR_CA_FILE_READ},
        {"a FIFO holding a PEM certificate", make_filled_fifo, CERT_ERR_CA_FILE_READ},
        {"a directory", [](const std::string &p, Held &) { std::filesystem::create_directory(p); },
         CERT_ERR_CA_FILE_READ},
        {"a unix socket", make_socket, CERT_ERR_CA_FILE_READ},
        {"a link to a device", [](const std::string &p, Held &) { make_link("/dev/null", p); },
         CERT_ERR_CA_FILE_READ},
        {"a link to a FIFO", [&](const std::string &p, Held &) { make_link(dir + "fifo", p); },
         CERT_ERR_CA_FILE_READ},
        {"a link to a directory", [&](const std::string &p, Held &) { make_link(dir + "sub", p); },
         CERT_ERR_CA_FILE_READ},
        {"a link to a PEM file", [](const std::string &p, Held &) { make_link("real.pem", p); }, 0},
    };
    for (const EntryRow &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = dir + "ca";
        std::filesystem::remove_all(path);
        Held held;
        row.make(path, held);
        const ChildLookup c = lookup_in_child(record_of(2, {"ca"}), 1);
        for (int fd : held) close(fd);
        ASSERT_TRUE(c.run.answered) << "the lookup did not return";
        EXPECT_TRUE(c.run.exited_clean);
        EXPECT_TRUE(c.fds_kept);
        EXPECT_TRUE(c.queue_empty);
        if (row.rc == 0)
            expect_name(c.result, name_der(kRootSubject));
        else
            expect_refused(c.result, row.rc);
    }
}

TEST_F(CaName, TheFirstOfTwoPemCertificatesCounts) {
    put_file("/kesp/etc/certstore/two.pem", certs().root.pem + certs().second.pem);
    put_file("/kesp/etc/certstore/two-reversed.pem", certs().second.pem + certs().root.pem);
    const kiv_cert_info rec = record_of(3, {"two.pem", "two-reversed.pem"});
    const kiv_cert_info before = rec;
    const size_t fds = open_fds();
    expect_name(lookup(rec, 1), name_der(kRootSubject));
    expect_name(lookup(rec, 2), name_der(kSecondSubject));
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0);
    EXPECT_EQ(seams::fs_paths("access"),
              (std::vector<std::string>{"/kesp/etc/certstore/two.pem", "/kesp/etc/certstore/two-reversed.pem"}));
}

TEST_F(CaName, TheNameIsTheExactDerEncodingOfTheSubject) {
    const NameEntries subject = {{"CN", "CA"}};
    put_file("/kesp/etc/certstore/small.pem", make_cert(subject).pem);
    const Bytes expected = {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55,
                            0x04, 0x03, 0x0C, 0x02, 0x43, 0x41};  // SEQUENCE { SET { CN "CA" } }
    ASSERT_EQ(name_der(subject), expected);
    expect_name(lookup(record_of(2, {"small.pem"}), 1), expected);
}

TEST_F(CaName, WithTheFlagSetTheFileIsTakenFromTheRemoteSubdirectory) {
    put_file("/kesp/etc/certstore/ca.pem", certs().root.pem);
    put_file("/kesp/etc/certstore/remote/ca.pem", certs().remote.pem);
    put_file("/vdc_12/kesp/etc/certstore/remote/ca.pem", certs().second.pem);
    const kiv_cert_info rec = record_of(2, {"ca.pem"});

    expect_name(lookup(rec, 1), name_der(kRootSubject));
    set_remote_cert_lookup(7);
    expect_name(lookup(rec, 1), name_der(kRemoteSubject));
    set_vdc(12);
    expect_name(lookup(rec, 1), name_der(kSecondSubject));
    EXPECT_EQ(seams::fs_paths("access"),
              (std::vector<std::string>{"/kesp/etc/certstore/ca.pem", "/kesp/etc/certstore/remote/ca.pem",
                                        "/vdc_12/kesp/etc/certstore/remote/ca.pem"}));
}

TEST_F(CaName, FileNamesWithoutAParentComponentAreJoinedToTheRuntimePath) {
    const std::string longest(192, 'n');  // fills its entry up to the NUL
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"sub/ca.pem", "/kesp/etc/certstore/sub/ca.pem"},
        {"a..b.pem", "/kesp/etc/certstore/a..b.pem"},
        {"...", "/kesp/etc/certstore/..."},
        {"./ca.pem", "/kesp/etc/certstore/./ca.pem"},
        {"..ca/x..", "/kesp/etc/certstore/..ca/x.."},
        // An absolute name stays inside the store.
        {"/etc/ca.pem", "/kesp/etc/certstore//etc/ca.pem"},
        {longest, "/kesp/etc/certstore/" + longest},
    };
    for (const auto &[file, path] : rows) {
        SCOPED_TRACE(file);
        put_file(path, certs().root.pem);
        seams::clear_fs_events();
        expect_name(lookup(record_of(2, {file}), 1), name_der(kRootSubject));
        EXPECT_EQ(seams::fs_paths("access"), std::vector<std::string>{path});
    }
}

TEST_F(CaName, AFileNameWithAParentComponentIsBadDataBeforeTheStoreIsTouched) {
    for (const char *file : {"..", "../ca.pem", "../../etc/ca.pem", "sub/../ca.pem", "sub/..", "./..", "a//../b"}) {
        SCOPED_TRACE(file);
        seams::clear_fs_events();
        set_vdc(7);
        mark_runtime_buffer();
        expect_refused(lookup(record_of(2, {file}), 1), CERT_ERR_BAD_DATA);
        EXPECT_TRUE(seams::fs_events().empty());
        EXPECT_STREQ(kiv_cert_store_path_runtime, "/vdc_7/kesp/etc/certstore/");
    }
}

TEST_F(CaName, AnEntryWithoutItsTerminatorIsBadData) {
    kiv_cert_info rec = record_of(3, {"ok.pem"});
    std::memset(rec.ca_files[2], 'x', sizeof rec.ca_files[2]);  // runs into entry 3
    expect_refused(lookup(rec, 2), CERT_ERR_BAD_DATA);
    EXPECT_TRUE(seams::fs_events().empty());
    // The last entry of the record, unterminated, does not run past it.
    kiv_cert_info last = record_of(CA_FILES_MAX);
    std::memset(last.ca_files[CA_FILES_MAX - 1], 'y', sizeof last.ca_files[0]);
    expect_refused(lookup(last, CA_FILES_MAX - 1), CERT_ERR_BAD_DATA);
    EXPECT_TRUE(seams::fs_events().empty());
}

TEST_F(CaName, AFailedNameEncodingIsAReadErrorAndReleasesTheCertificate) {
    put_file("/kesp/etc/certstore/ca.pem", certs().root.pem);
    const kiv_cert_info rec = record_of(2, {"ca.pem"});
    (void)lookup(rec, 1);  // warm up OpenSSL's one-time state
    // Call 1 asks for the length, call 2 writes the encoding.
    for (int call : {1, 2}) {
        SCOPED_TRACE(call);
        seams::fail_name_encoding(call);
        const size_t fds = open_fds();
        const Probed p = probed_lookup(rec, 1, 0);
        expect_refused(p.result, CERT_ERR_CA_FILE_READ);
        EXPECT_EQ(p.live, 0u);
        EXPECT_EQ(open_fds(), fds);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    seams::fail_name_encoding(0);
    expect_name(lookup(rec, 1), name_der(kRootSubject));
}

TEST_F(CaName, EveryFailedAllocationIsReportedAndLeavesNothingBehind) {
    put_file("/kesp/etc/certstore/ca.pem", certs().root.pem);
    put_file("/kesp/etc/certstore/empty.pem", {});
    const kiv_cert_info rec = record_of(3, {"ca.pem", "empty.pem"});
    const Bytes expected = name_der(kRootSubject);
    // Warm up OpenSSL's one-time state (decoders, the error queue).
    expect_name(lookup(rec, 1), expected);
    (void)lookup(rec, 2);
    ERR_clear_error();

    bool saw_no_memory = false;
    bool saw_read_error = false;
    bool reached_success = false;
    for (long k = 1; k < 100000 && !reached_success; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        ERR_clear_error();
        const size_t fds = open_fds();
        const Probed p = probed_lookup(rec, 1, k);
        EXPECT_EQ(p.live, 0u);
        EXPECT_EQ(open_fds(), fds);
        if (p.result.rc == 0) {
            // Either nothing failed, or stdio or OpenSSL got over the failure.
            expect_name(p.result, expected);
            reached_success = !p.allocation_failed;
            continue;
        }
        ASSERT_TRUE(p.allocation_failed);
        expect_refused(p.result, p.result.rc == CERT_ERR_NO_MEMORY ? CERT_ERR_NO_MEMORY : CERT_ERR_CA_FILE_READ);
        EXPECT_EQ(ERR_peek_error(), 0u);
        saw_no_memory |= p.result.rc == CERT_ERR_NO_MEMORY;
        saw_read_error |= p.result.rc == CERT_ERR_CA_FILE_READ;
    }
    EXPECT_TRUE(reached_success);
    EXPECT_TRUE(saw_no_memory);   // the name buffer
    EXPECT_TRUE(saw_read_error);  // the stream, or the certificate's parts
}

}  // namespace
}  // namespace ostrel::test
