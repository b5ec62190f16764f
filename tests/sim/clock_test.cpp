// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The service's clock: how a time and a duration read, that every answer
// follows the clock, and that the records whose status time changes are
// announced, once per move, and by a timer when real time passes a
// certificate's end.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <ostrel_sim_clock.hpp>

#include "sim_fixture.h"
#include "support/certs.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using sim::ClockSetting;

TEST(ClockText, TimesAndDurationsReadAsWrittenAndNothingElse) {
    struct When {
        const char *text;
        std::optional<int64_t> seconds;
    };
    const When whens[] = {
        {"2031-01-01T00:00:00Z", 1924992000},
        {"2031-01-01t00:00:00z", 1924992000},
        {"2031-01-01T02:00:00+02:00", 1924992000},
        {"2030-12-31T19:00:00-05:00", 1924992000},
        {"2031-01-01T00:00:00.75Z", 1924992000},  // a fraction is dropped
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T12:00:00Z", 1709208000},
        {"@1924992000", 1924992000},
        {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
        {"2031-01-01T00:00:00", std::nullopt},   // no zone
        {"2031-01-01 00:00:00Z", std::nullopt},
        {"2031-13-01T00:00:00Z", std::nullopt},
        {"2031-01-01T24:00:00Z", std::nullopt},
        {"2031-01-01T00:00:00Zjunk", std::nullopt},
        {"@", std::nullopt},
        {"", std::nullopt},
    };
    for (const When &w : whens) EXPECT_EQ(sim::parse_when(w.text), w.seconds) << w.text;
    for (const int64_t t : {int64_t{0}, int64_t{-1}, int64_t{1709208000}, int64_t{1924992000}, int64_t{-62135596800}})
        EXPECT_EQ(sim::parse_when(sim::when_text(t)), t) << sim::when_text(t);
    EXPECT_EQ(sim::when_text(1924992000), "2031-01-01T00:00:00Z");

    struct Duration {
        const char *text;
        std::optional<int64_t> seconds;
    };
    const Duration durations[] = {
        {"90d", 90 * 86400}, {"36h", 36 * 3600}, {"-10m", -600},        {"+5s", 5},
        {"1h30m", 5400},     {"0s", 0},          {"10", std::nullopt},  {"10x", std::nullopt},
        {"", std::nullopt},  {"-", std::nullopt}, {"h", std::nullopt}, {"99999999999999999d", std::nullopt},
    };
    for (const Duration &d : durations) EXPECT_EQ(sim::parse_duration(d.text), d.seconds) << d.text;
    EXPECT_EQ(sim::duration_text(-5400), "-1h30m");
    EXPECT_EQ(sim::duration_text(90 * 86400 + 1), "+90d1s");
}

TEST(ServiceClock, RunsOnFromASetTimeStandsStillFrozenAndIsSharedWithAnotherView) {
    std::string error;
    const std::shared_ptr<sim::ServiceClock> clock = sim::ServiceClock::make_shared({}, &error);
    ASSERT_NE(clock, nullptr) << error;
    const std::shared_ptr<sim::ServiceClock> view = sim::ServiceClock::attach(clock->shared_fd(), &error);
    ASSERT_NE(view, nullptr) << error;
    int heard = 0;
    clock->listen([&heard] { ++heard; });

    const int64_t real = sim::real_now();
    EXPECT_LE(clock->now() - real, 1);
    ASSERT_TRUE(clock->set(sim::clock_at(1924992000, /*frozen=*/false)));
    EXPECT_EQ(clock->setting().mode, ClockSetting::Mode::offset);
    EXPECT_LE(view->now() - 1924992000, 2);  // it runs on
    ASSERT_TRUE(clock->set(sim::clock_at(1924992000, /*frozen=*/true)));
    EXPECT_EQ(view->now(), 1924992000);
    EXPECT_EQ(view->ms_until(1924992000), 0);
    EXPECT_EQ(view->ms_until(1924992001), -1);  // a frozen clock never gets there
    ASSERT_TRUE(clock->advance(-600));
    EXPECT_EQ(view->setting(), (ClockSetting{ClockSetting::Mode::frozen, 1924992000 - 600}));
    EXPECT_FALSE(clock->set({ClockSetting::Mode::frozen, int64_t{1} << 40}));  // past 9999
    EXPECT_FALSE(view->set({}));  // the view only reads
    ASSERT_TRUE(clock->set({}));
    EXPECT_EQ(view->setting(), ClockSetting{});
    EXPECT_GT(view->ms_until(sim::real_now() + 60), 58000);
    EXPECT_EQ(heard, 4);
}

// A store of the demo CAs and one self-signed certificate that ends soon,
// served with a clock the test moves (frozen unless it says otherwise).
class ClockTest : public SimTest {
protected:
    ClockTest() : SimTest(/*watch=*/true) {}
    void configure(sim::Options *o) override {
        clock = std::make_shared<sim::ServiceClock>(ClockSetting{ClockSetting::Mode::frozen, sim::real_now()});
        o->clock = clock;
    }
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(kiv_cert_app_register(ep), 0);
    }
    // The next notification: its type and its records' files and statuses.
    std::pair<int32_t, std::vector<std::pair<std::string, uint32_t>>> next_notification() {
        msg_handle msg;
        std::pair<int32_t, std::vector<std::pair<std::string, uint32_t>>> out{-1, {}};
        if (!receive(&msg, 30)) {
            ADD_FAILURE() << "no notification came";
            return out;
        }
        out.first = kiv_get_cert_notify_type(&msg);
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(kiv_get_cert_info_from_notification(&msg, &records, &n), 0u);
        for (uint32_t i = 0; i < n; ++i) out.second.emplace_back(records[i].mid_text_2, records[i].info_word_1);
        std::free(records);
        EXPECT_EQ(mts_drop(ep, &msg), 0);
        return out;
    }
    uint32_t verify_status(const Bytes &pem, uint32_t flags = 0) {
        kiv_verify_result r;
        return kiv_verify_cert(ep, pem.data(), "PEM", static_cast<uint32_t>(pem.size()), flags, &r);
    }
    std::map<std::string, uint32_t> statuses() {
        kiv_cert_info *records = nullptr;
        uint32_t n = 0;
        std::map<std::string, uint32_t> out;
        EXPECT_EQ(kiv_get_all_cert_info(ep, &records, &n), 0u);
        for (uint32_t i = 0; i < n; ++i) out[records[i].mid_text_2] = records[i].info_word_1;
        std::free(records);
        return out;
    }
    std::shared_ptr<sim::ServiceClock> clock;
};

TEST_F(ClockTest, EveryMoveAnnouncesTheRecordsWhoseStatusChangedOnceAndOnlyThose) {
    const int64_t t0 = clock->now();
    // The demo CAs end 20 years on; this one in an hour.  It began an hour
    // ago: the clock stands at the fixture's start, which a slow run (under
    // valgrind) leaves seconds behind the moment the certificate is made.
    write_store_file("short.pem", make_cert({{"CN", "short-lived"}}, -3600, 3600).pem);
    const auto added = next_notification();
    EXPECT_EQ(added.first, sim::kNotifyAdded);
    EXPECT_EQ(statuses()["short.pem"], 0u);

    ASSERT_TRUE(clock->set({ClockSetting::Mode::frozen, t0 + 7200}));  // past its end
    auto n = next_notification();
    EXPECT_EQ(n.first, sim::kNotifyChanged);
    EXPECT_EQ(n.second, (std::vector<std::pair<std::string, uint32_t>>{{"short.pem", 10}}));
    EXPECT_EQ(statuses()["short.pem"], 10u);
    EXPECT_EQ(statuses()["root-ca.pem"], 0u);

    // A move that changes no status is not announced: the next
    // notification is the one of the move after it.
    ASSERT_TRUE(clock->advance(86400));
    ASSERT_TRUE(clock->set({ClockSetting::Mode::frozen, t0 + 60}));  // back before its end
    n = next_notification();
    EXPECT_EQ(n.first, sim::kNotifyChanged);
    EXPECT_EQ(n.second, (std::vector<std::pair<std::string, uint32_t>>{{"short.pem", 0}}));

    // Past every end: all four in one notification.
    ASSERT_TRUE(clock->set({ClockSetting::Mode::frozen, t0 + 86400L * 365 * 30}));
    n = next_notification();
    EXPECT_EQ(n.first, sim::kNotifyChanged);
    EXPECT_EQ(n.second.size(), 4u);
    for (const auto &[file, status] : n.second) EXPECT_EQ(status, 10u) << file;
    EXPECT_EQ(verify_status(demo_cert("valid.pem")), 10u);
}

TEST_F(ClockTest, AStatusFollowsRealTimeWhenACertificateEndsWithoutAnyMove) {
    ASSERT_TRUE(clock->set({}));  // real time
    write_store_file("ending.pem", make_cert({{"CN", "ending"}}, -60, 2).pem);
    EXPECT_EQ(next_notification().first, sim::kNotifyAdded);
    // The timer for its end announces it (the wait is the notification's).
    const auto n = next_notification();
    EXPECT_EQ(n.first, sim::kNotifyChanged);
    EXPECT_EQ(n.second, (std::vector<std::pair<std::string, uint32_t>>{{"ending.pem", 10}}));
    EXPECT_EQ(statuses()["ending.pem"], 10u);
}

// Verification, revocation and records answer at the clock's time, as
// OpenSSL does at that verification time (the demo PKI's leaves end five
// years on, its CAs twenty, its CRLs' next updates some days on).
TEST_F(ClockTest, VerificationAndRevocationFollowTheClockAsOpenSslsVerificationTime) {
    X509_STORE *trust = X509_STORE_new();
    for (const auto &e : fs::directory_iterator(store()))
        if (e.path().extension() == ".pem") {
            ASSERT_EQ(X509_STORE_load_file(trust, e.path().c_str()), 1) << e.path();
        }
    const auto openssl = [&](const Bytes &pem, unsigned long flags, int64_t at) {
        BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, trust, cert, nullptr);
        X509_STORE_CTX_set_flags(ctx, flags);
        X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), static_cast<time_t>(at));
        const int err = X509_verify_cert(ctx) == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
        X509_free(cert);
        return static_cast<uint32_t>(err);
    };
    const int64_t now = sim::real_now();
    size_t moved = 0;
    for (const int64_t at : {now - 86400L * 400, now, now + 86400L * 60, now + 86400L * 365 * 6, now + 86400L * 365 * 25}) {
        ASSERT_TRUE(clock->set({ClockSetting::Mode::frozen, at}));
        for (const char *name : {"valid.pem", "revoked.pem", "expired.pem", "unknown-ca.pem"}) {
            for (const auto &[bits, flags] : {std::pair<uint32_t, unsigned long>{0, 0}, {1, X509_V_FLAG_CRL_CHECK}}) {
                const uint32_t want = openssl(demo_cert(name), flags, at);
                EXPECT_EQ(verify_status(demo_cert(name), bits), want) << name << " at " << sim::when_text(at);
                moved += want != openssl(demo_cert(name), flags, now);
            }
        }
    }
    X509_STORE_free(trust);
    EXPECT_GE(moved, 8u) << "the times chosen must change the verdicts";
}

}  // namespace
}  // namespace ostrel::test
