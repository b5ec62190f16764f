// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The runtime store that the simulator keeps: the library's CA name lookup,
// pointed there, finds the CA of every position of every record, those
// kept inside a bundle included; the directory follows the store, goes
// with the simulator, and is taken only when it is free and this user's.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <storemap.h>

#include "sim_fixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using Names = std::set<std::string>;

constexpr const char *kMark = ".ostrel-runtime-store";

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes der_of_name(const X509_NAME *name) {
    const int n = i2d_X509_NAME(name, nullptr);
    Bytes out(n > 0 ? static_cast<size_t>(n) : 0);
    unsigned char *p = out.data();
    if (n > 0) i2d_X509_NAME(name, &p);
    return out;
}

// The certificates of a PEM file, whatever their block type.
std::vector<X509 *> certs_of(const Bytes &pem) {
    std::vector<X509 *> out;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509 *c = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(bio);
    return out;
}

// The same certificates as "TRUSTED CERTIFICATE" blocks.
std::string trusted(const Bytes &pem) {
    std::string out;
    for (X509 *c : certs_of(pem)) {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_AUX(bio, c);
        char *p = nullptr;
        const long n = BIO_get_mem_data(bio, &p);
        out.append(p, static_cast<size_t>(n));
        BIO_free(bio);
        X509_free(c);
    }
    return out;
}

Names names_in(const fs::path &dir) {
    Names out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class RuntimeStoreTest : public SimTest {
protected:
    explicit RuntimeStoreTest(bool watch = false) : SimTest(watch) {}
    void configure(sim::Options *o) override {
        o->runtime_store_dir = runtime().string();
        o->on_runtime_store_error = [](const std::string &line) { ADD_FAILURE() << line; };
    }
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(storemap_set_root(runtime().c_str()), 0);
        root_ = demo_store_file("root-ca.pem");
        intermediate_ = demo_store_file("intermediate-ca.pem");
        issuing_ = demo_store_file("issuing-ca.pem");
    }
    void TearDown() override {
        SimTest::TearDown();
        storemap_set_root(nullptr);
    }

    fs::path runtime() const { return scratch().parent_path() / "runtime"; }
    static std::string demo_store_file(const char *name) {
        return text_of(file_bytes(fs::path(sim::demo_store_dir()) / name));
    }
    // The demo CAs in one store file, in the order given, instead of a file each.
    void bundle(const std::string &pem) {
        for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(store_file(name));
        write_store_file("bundle.pem", Bytes(pem.begin(), pem.end()));
    }

    std::vector<kiv_cert_info> records() {
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
        std::vector<kiv_cert_info> out(records, records + n);
        std::free(records);
        return out;
    }

    // Each record's CA list as the lookup gives it must be the chain above
    // its certificate: position 0 its issuer, each next one the issuer of
    // the one before.
    void expect_every_position_found(const std::vector<kiv_cert_info> &recs, const std::string &store_pem) {
        std::map<Bytes, Bytes> issuer_of;  // subject -> issuer, of the demo CAs
        for (X509 *c : certs_of(Bytes(store_pem.begin(), store_pem.end()))) {
            issuer_of[der_of_name(X509_get_subject_name(c))] = der_of_name(X509_get_issuer_name(c));
            X509_free(c);
        }
        for (const kiv_cert_info &r : recs) {
            Bytes want(r.first_ca_name, r.first_ca_name + r.first_ca_name_len);
            for (int32_t k = 0; k < static_cast<int32_t>(r.ca_count); ++k) {
                uint8_t *name = nullptr;
                uint32_t len = 0;
                ASSERT_EQ(kiv_get_ca_name_from_cert_info(&r, k, &name, &len), 0u)
                    << r.long_text << " position " << k << " file \"" << r.ca_files[k] << "\"";
                EXPECT_EQ(Bytes(name, name + len), want) << r.long_text << " position " << k;
                std::free(name);
                want = issuer_of[want];
            }
        }
    }

    std::string root_, intermediate_, issuing_;
};

// Whatever the order and the kind of the blocks in the bundle, the lookup
// finds the right CA at every position; the user's store is left as it was.
TEST_F(RuntimeStoreTest, EveryPositionOfABundleIsTheRightCa) {
    const std::string crls = demo_store_file("root-ca.crl.pem") + demo_store_file("intermediate-ca.crl.pem");
    const struct {
        const char *what;
        std::string pem;
    } cases[] = {
        {"root first", root_ + intermediate_ + issuing_},
        {"root last", issuing_ + intermediate_ + root_},
        {"CRLs before the CAs", crls + intermediate_ + root_ + issuing_},
        {"trusted certificates", trusted(Bytes(root_.begin(), root_.end())) + intermediate_ +
                                     trusted(Bytes(issuing_.begin(), issuing_.end()))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bundle(c.pem);
        const std::vector<kiv_cert_info> recs = records();
        ASSERT_EQ(recs.size(), 3u);
        expect_every_position_found(recs, root_ + intermediate_ + issuing_);
        EXPECT_EQ(text_of(file_bytes(store_file("bundle.pem"))), c.pem) << "the store is never written";
        EXPECT_EQ(names_in(store()).count(kMark), 0u);
    }
}

// A CA that is its file's first certificate keeps that file's name; one
// behind another is named after the file and its block.
TEST_F(RuntimeStoreTest, EachCaOnAChainHasAFileOfItsOwn) {
    EXPECT_EQ(names_in(runtime()), (Names{kMark, "intermediate-ca.pem", "root-ca.pem"}))
        << "the issuing CA issued nothing in the store";
    EXPECT_EQ(text_of(file_bytes(runtime() / "root-ca.pem")), root_);

    bundle(root_ + intermediate_ + issuing_);
    const std::vector<kiv_cert_info> recs = records();
    EXPECT_EQ(names_in(runtime()), (Names{kMark, "bundle.pem", ".bundle.pem.2"}));
    EXPECT_EQ(text_of(file_bytes(runtime() / ".bundle.pem.2")), intermediate_);
    const auto issuing = std::find_if(recs.begin(), recs.end(), [](const kiv_cert_info &r) {
        return std::string(r.long_text).find("Issuing") != std::string::npos;
    });
    ASSERT_NE(issuing, recs.end());
    EXPECT_STREQ(issuing->ca_files[0], ".bundle.pem.2");
    EXPECT_STREQ(issuing->ca_files[1], "bundle.pem");
}

// The runtime store is rewritten when the store changes, and goes when the
// simulator stops.
TEST_F(RuntimeStoreTest, ItFollowsTheStoreAndGoesWithTheSimulator) {
    bundle(root_ + intermediate_ + issuing_);
    (void)records();
    bundle(issuing_ + intermediate_ + root_);
    expect_every_position_found(records(), root_ + intermediate_ + issuing_);
    EXPECT_EQ(names_in(runtime()), (Names{kMark, ".bundle.pem.2", ".bundle.pem.3"}));
    EXPECT_EQ(text_of(file_bytes(runtime() / ".bundle.pem.3")), root_);
    fs::remove(store_file("bundle.pem"));
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(names_in(runtime()), Names{kMark});
    simulator.reset();
    EXPECT_FALSE(fs::exists(runtime()));
}

// The directory is the simulator's alone: one that holds files of its own,
// is not a directory, or others may write in is refused and left as it is;
// one that a runtime store left behind is emptied and taken.
TEST_F(RuntimeStoreTest, ADirectoryIsTakenOnlyWhenItIsFreeAndThisUsers) {
    simulator.reset();
    const fs::path dir = runtime();
    const fs::path elsewhere = scratch() / "elsewhere";
    fs::create_directory(elsewhere);
    const struct {
        const char *what;
        std::function<void()> make;
        const char *why;  // empty: taken
    } cases[] = {
        {"new", [] {}, ""},
        {"empty", [&] { fs::create_directory(dir); }, ""},
        {"left behind",
         [&] {
             fs::create_directory(dir);
             std::ofstream(dir / ".bundle.pem.9") << "old";
             std::ofstream(dir / ".ostrel-writing") << "half";
             std::ofstream(dir / "root-ca.pem") << "old";
             std::ofstream(dir / "gone.pem") << "removed by hand";
             fs::remove(dir / "gone.pem");
             // The mark of a keeper that was killed: each file it made, and
             // the one it had removed already.
             std::ofstream mark(dir / kMark, std::ios::binary);
             for (const char *name : {".bundle.pem.9", ".ostrel-writing", "root-ca.pem"}) {
                 struct stat st;
                 ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
                 mark << st.st_ino << ' ' << name << '\0';
             }
         },
         ""},

        {"with files of its own",
         [&] {
             fs::create_directory(dir);
             std::ofstream(dir / "notes.txt") << "mine";
         },
         "holds files of its own"},
        {"a link to a directory", [&] { fs::create_directory_symlink(elsewhere, dir); }, "not a directory"},
        {"a file", [&] { std::ofstream(dir) << "x"; }, "not a directory"},
        {"writable by its group",
         [&] {
             fs::create_directory(dir);
             chmod(dir.c_str(), 0770);
         },
         "others may write in it"},
        {"under a directory that is not there", [] {}, "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        sim::Options o;
        o.store_dir = store().string();
        o.watch = false;
        o.runtime_store_dir = std::string(c.what).find("not there") != std::string::npos
                                  ? (dir / "missing" / "runtime").string()
                                  : dir.string();
        const Names before = fs::is_directory(fs::symlink_status(dir)) ? names_in(dir) : Names{};
        std::string error;
        std::unique_ptr<sim::Simulator> s = sim::Simulator::start(o, &error);
        if (*c.why == '\0') {
            ASSERT_NE(s, nullptr) << error;
            EXPECT_EQ(names_in(dir), (Names{kMark, "intermediate-ca.pem", "root-ca.pem"}));
            s.reset();
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_NE(error.find(c.why), std::string::npos) << error;
            if (fs::is_directory(fs::symlink_status(dir))) {
                EXPECT_EQ(names_in(dir), before) << "left as it was";
            }
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A runtime store never shares a file with the user's store: not the store
// itself (empty at the start, so that a bundle moved in later would be
// taken for a CA file of its own), nor a directory inside it or above it,
// also when named through a link.
TEST_F(RuntimeStoreTest, ItIsNeverTheStoreNorInsideItNorAboveIt) {
    simulator.reset();
    const fs::path empty = scratch() / "empty-store";
    fs::create_directory(empty);
    fs::create_directory_symlink(empty, scratch() / "link");
    const struct {
        fs::path store, runtime;
        const char *why;
    } cases[] = {
        {empty, empty, "is the store"},
        {scratch() / "link", empty, "is the store"},
        {empty, empty / "runtime", "lies inside the store"},
        {scratch() / "link", empty / "runtime", "lies inside the store"},
        {empty, scratch(), "holds the store"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.store.string() + " and " + c.runtime.string());
        const Names before = names_in(c.runtime.parent_path());
        sim::Options o;
        o.store_dir = c.store.string();
        o.watch = false;
        o.runtime_store_dir = c.runtime.string();
        std::string error;
        EXPECT_EQ(sim::Simulator::start(o, &error), nullptr);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(names_in(c.runtime.parent_path()), before) << "nothing made";
    }
    EXPECT_TRUE(fs::is_empty(empty));
}

// Two keepers never share one directory.
TEST_F(RuntimeStoreTest, ADirectoryKeptByAnotherIsRefused) {
    sim::Options o;
    o.store_dir = store().string();
    o.runtime_store_dir = runtime().string();
    std::string error;
    EXPECT_EQ(sim::StoreWatcher::start(o, &error), nullptr);
    EXPECT_NE(error.find("kept by another process"), std::string::npos) << error;
    EXPECT_EQ(names_in(runtime()), (Names{kMark, "intermediate-ca.pem", "root-ca.pem"})) << "the keeper's, untouched";
}

class RuntimeStoreWatchTest : public RuntimeStoreTest {
protected:
    RuntimeStoreWatchTest() : RuntimeStoreTest(/*watch=*/true) {}
};

// A file that the runtime store did not make is never replaced or removed,
// though it stands under the name of a CA's file; the keeper says so and
// leaves the directory holding it when it stops.
TEST_F(RuntimeStoreWatchTest, AFileItDidNotMakeIsNeverReplacedNorRemoved) {
    simulator.reset();
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(store_file(name));
    sim::Options o;
    o.store_dir = store().string();
    std::vector<std::string> told;
    std::mutex mu;
    o.runtime_store_dir = runtime().string();
    o.on_runtime_store_error = [&](const std::string &line) {
        std::lock_guard<std::mutex> lock(mu);
        told.push_back(line);
    };
    std::string error;
    simulator = sim::Simulator::start(o, &error);
    ASSERT_NE(simulator, nullptr) << error;
    std::ofstream(runtime() / "notes.txt") << "mine";
    std::ofstream(runtime() / "root-ca.pem") << "the user's";  // where the root's file would go
    ASSERT_EQ(kiv_cert_app_register(ep), 0);
    write_store_file("root-ca.pem", Bytes(root_.begin(), root_.end()));
    msg_handle msg;
    ASSERT_TRUE(receive(&msg));
    EXPECT_EQ(mts_drop(ep, &msg), 0);
    EXPECT_EQ(text_of(file_bytes(runtime() / "root-ca.pem")), "the user's");
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], (runtime() / "root-ca.pem").string() + ": not a file of the runtime store's; left as it is");
    }
    simulator.reset();
    EXPECT_EQ(names_in(runtime()), (Names{"notes.txt", "root-ca.pem"}));
}

// A notification goes out once the CA files of its records are in place:
// an application that looks its CAs up at once finds every one.
TEST_F(RuntimeStoreWatchTest, TheCaFilesOfANotificationAreThereWhenItComes) {
    simulator.reset();
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(store_file(name));
    sim::Options o;
    o.store_dir = store().string();
    configure(&o);
    std::string error;
    simulator = sim::Simulator::start(o, &error);
    ASSERT_NE(simulator, nullptr) << error;
    ASSERT_EQ(kiv_cert_app_register(ep), 0);
    const std::string pem = issuing_ + intermediate_ + root_;
    write_store_file("bundle.pem", Bytes(pem.begin(), pem.end()));
    msg_handle msg;
    ASSERT_TRUE(receive(&msg));
    ASSERT_EQ(kiv_get_cert_notify_type(&msg), sim::kNotifyAdded);
    kiv_cert_info *records = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kiv_get_cert_info_from_notification(&msg, &records, &n), 0u);
    const std::vector<kiv_cert_info> added(records, records + n);
    std::free(records);
    EXPECT_EQ(mts_drop(ep, &msg), 0);
    ASSERT_EQ(added.size(), 3u);
    expect_every_position_found(added, pem);
}

// A process that may write no byte into a file (a file size limit of 0,
// as a full disk would), for as long as it lives.
class NoRoom {
public:
    NoRoom() : sigxfsz_(signal(SIGXFSZ, SIG_IGN)) {
        if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        rlimit r = old_;
        r.rlim_cur = 0;
        lowered_ = setrlimit(RLIMIT_FSIZE, &r) == 0;
    }
    ~NoRoom() {
        if (lowered_) setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, sigxfsz_);
    }
    bool ok() const { return lowered_; }

private:
    void (*sigxfsz_)(int);
    rlimit old_{};
    bool lowered_ = false;
};

// With no room to write, a change waits for the CA files its records
// name: a file is tried again, each time later, with no other change to
// wake it, told once, and the change is announced once the file is there.
TEST_F(RuntimeStoreWatchTest, AChangeIsAnnouncedOnceItsCaFilesAreWritten) {
    simulator.reset();
    for (const char *name : {"root-ca.pem", "intermediate-ca.pem", "issuing-ca.pem"}) fs::remove(store_file(name));
    std::vector<std::string> told;
    std::mutex mu;
    std::condition_variable cv;
    sim::Options o;
    o.store_dir = store().string();
    configure(&o);
    o.max_delay_ms = 60000;  // the longest hold, which the test never reaches
    o.on_runtime_store_error = [&](const std::string &line) {
        std::lock_guard<std::mutex> lock(mu);
        if (line.find("root-ca.pem") != std::string::npos) told.push_back(line);
        cv.notify_all();
    };
    std::string error;
    simulator = sim::Simulator::start(o, &error);
    ASSERT_NE(simulator, nullptr) << error;
    ASSERT_EQ(kiv_cert_app_register(ep), 0);
    std::ofstream(scratch() / "root.pem") << root_;
    {
        const NoRoom room;
        if (!room.ok()) GTEST_SKIP() << "the file size limit cannot be lowered here";
        fs::rename(scratch() / "root.pem", store_file("root-ca.pem"));
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !told.empty(); }));
        EXPECT_EQ(mts_standin_pending(ep), 0u) << "announced before its CA file is written";
        EXPECT_FALSE(fs::exists(runtime() / "root-ca.pem"));
    }
    msg_handle msg;
    ASSERT_TRUE(receive(&msg));
    EXPECT_EQ(kiv_get_cert_notify_type(&msg), sim::kNotifyAdded);
    EXPECT_EQ(mts_drop(ep, &msg), 0);
    EXPECT_EQ(text_of(file_bytes(runtime() / "root-ca.pem")), root_);
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(told.size(), 1u) << "told once however often it is tried";
    EXPECT_EQ(told[0].rfind((runtime() / "root-ca.pem").string() + ": cannot be written (File too large)", 0), 0u)
        << told[0];
}

}  // namespace
}  // namespace ostrel::test
