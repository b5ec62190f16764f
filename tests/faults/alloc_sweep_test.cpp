// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Every allocation of every operation fails in turn: the operation reports
// CERT_ERR_NO_MEMORY (or the failure code of the path whose allocation
// failed), its outputs are as documented, and nothing it allocated is left.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "support/certinfo_util.h"
#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

// Runs the request builders, blocking calls, record codec and store path copy through allocation
// failure. Each swept operation is a lambda that leaves its result in captured variables;
// alloc::sweep runs it with the first, second and later counted allocation failing, then gives the
// run number, the failure flag and the live block count to a check. The run in which nothing fails
// ends the sweep, so a check's success branch is taken once and frees what was handed out. Tests
// that talk to the service use fixtures whose SetUp installs on_request. This first test
// establishes that libcrypto's allocations are counted at all.
TEST(AllocSweep, ProbeSeesLibcryptoAllocations) {
    // Without the hook the CA name lookup's OpenSSL allocations would go
    // unfailed and unseen.
    EXPECT_TRUE(alloc::sees_libcrypto());
    alloc::Recording probe;
    void *p = CRYPTO_malloc(10, __FILE__, __LINE__);
    // The count must go up at CRYPTO_malloc and back to zero at CRYPTO_free: if just one of the
    // two passed through the counting functions, live() would be wrong in the sweeps.
    EXPECT_EQ(probe.live(), 1u);
    CRYPTO_free(p, __FILE__, __LINE__);
    EXPECT_EQ(probe.live(), 0u);
}

TEST(AllocSweep, Builders) {
    // These 40 bytes are no certificate, yet the last run expects 0 under both the DER and the PEM
    // label: the builders copy the bytes without parsing them.
    const uint8_t cert[40] = {1, 2, 3};
    kiv_remote_names names;
    std::memset(&names, 0, sizeof names);
    using Build = uint32_t (*)(const uint8_t *, uint8_t **, uint32_t *, const kiv_remote_names *);
    // Lambdas without captures convert to plain function pointers, which gives four builders with
    // different parameters one signature; each lambda leaves the parameters its builder lacks
    // unnamed.
    const Build builds[] = {
        [](const uint8_t *c, uint8_t **b, uint32_t *l, const kiv_remote_names *) {
            return create_kiv_verify_cert_req(c, "DER", 40, 0, b, l);
        },
        [](const uint8_t *c, uint8_t **b, uint32_t *l, const kiv_remote_names *) {
            return create_kiv_revocation_check_cert_req(c, "PEM", 40, b, l);
        },
        [](const uint8_t *, uint8_t **b, uint32_t *l, const kiv_remote_names *) {
            return create_kiv_get_all_cert_info_req(b, l);
        },
        [](const uint8_t *c, uint8_t **b, uint32_t *l, const kiv_remote_names *n) {
            return create_kiv_verify_cert_req_remote(c, "der", 40, 0, b, l, 0, n);
        },
    };
    for (Build build : builds) {
        // A builder must leave its outputs alone when it fails, unlike the decoder, which clears
        // them. The sentinel address and the length 77 are set once, before the sweep, so a write
        // in any failed run shows.
        uint8_t sentinel = 0;
        uint8_t *buf = &sentinel;
        uint32_t len = 77;
        uint32_t rc = 0;
        alloc::sweep([&] { rc = build(cert, &buf, &len, &names); },
                     [&](unsigned k, bool failed, size_t live) {
                         if (failed) {
                             EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "k=" << k;
                             EXPECT_EQ(buf, &sentinel);
                             EXPECT_EQ(len, 77u);
                             EXPECT_EQ(live, 0u);
                         } else {
                             EXPECT_EQ(rc, 0u);
                             EXPECT_EQ(live, 1u);  // the request, now the caller's
                             // The block count was taken before the check ran and counting has
                             // stopped, so this free does not disturb the numbers. The request is
                             // released with plain free, as a caller would do it.
                             std::free(buf);
                         }
                     });
    }
}

// The blocking operations over the stand-in: the service answers every
// request; only the library's own allocations are failed.
class AllocSweepSync : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // The handler is installed after the base SetUp. The group query gets a single word, 1;
        // any other opcode gets the 1040-byte payload that both verifications and the revocation
        // check read.
        on_request = [](const mts_standin_request &req) {
            if (req.opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
                reply(req, be_words({1}));
                return;
            }
            Bytes payload(1040, 0);
            // Byte 15 is the low byte of the big-endian word in bytes 12 to 15, so 00 00 00 07
            // reads as 7, while the word at 16 stays 0.
            payload[15] = 7;  // status 7 at offset 12; revoke_status 0 at 16
            reply(req, payload);
        };
    }
};

TEST_F(AllocSweepSync, VerificationAndRevocationCheck) {
    const uint8_t cert[32] = {0x30};
    kiv_remote_names names;
    std::memset(&names, 0, sizeof names);
    using Op = uint32_t (*)(endpoint, const uint8_t *, const kiv_remote_names *, kiv_verify_result *,
                            kiv_revocation_result *);
    // The order matters: the check below picks the expected return value by index, with 0 and 1
    // the verifications and 2 the revocation check. A new entry needs that expression changed too.
    const Op ops[] = {
        [](endpoint e, const uint8_t *c, const kiv_remote_names *, kiv_verify_result *v, kiv_revocation_result *) {
            return kiv_verify_cert(e, c, "DER", 32, 0, v);
        },
        [](endpoint e, const uint8_t *c, const kiv_remote_names *n, kiv_verify_result *v, kiv_revocation_result *) {
            return kiv_verify_cert_remote(e, c, "PEM", 32, 0, 1, n, v);
        },
        [](endpoint e, const uint8_t *c, const kiv_remote_names *, kiv_verify_result *, kiv_revocation_result *r) {
            return kiv_revocation_check_cert(e, c, "der", 32, r);
        },
    };
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
        kiv_verify_result verify;
        kiv_revocation_result revocation;
        uint32_t rc = 0;
        alloc::sweep(
            [&] {
                // Both results are refilled in each run, so a failed run that wrote to either
                // status would no longer show 0xEEEEEEEE. Without the refill, a value from an
                // earlier run could be mistaken for this one's.
                std::memset(&verify, 0xEE, sizeof verify);
                std::memset(&revocation, 0xEE, sizeof revocation);
                rc = ops[i](ep, cert, &names, &verify, &revocation);
            },
            [&](unsigned k, bool failed, size_t live) {
                // These operations fill structures the caller owns, so no block and no message may
                // remain after success either; that is why both checks stand outside the branch.
                EXPECT_EQ(live, 0u) << "op " << i << " k=" << k;
                EXPECT_EQ(mts_standin_live_messages(), 0u);
                if (failed) {
                    EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "op " << i << " k=" << k;
                    EXPECT_EQ(verify.verify_status, 0xEEEEEEEEu);
                    EXPECT_EQ(revocation.revoke_status, 0xEEEEEEEEu);
                } else {
                    // With the reply from SetUp, the verifications return its status, 7, and the
                    // revocation check returns 0, in line with the zero word at offset 16.
                    EXPECT_EQ(rc, i == 2 ? 0u : 7u);
                }
            });
    }
}

TEST_F(AllocSweepSync, LdapGroupQueryAllocatesNothing) {
    // One run is enough here: with the first allocation set to fail, injected() stays false only
    // if the query made none. The answer 1 comes from the one-word reply in SetUp.
    alloc::Recording probe(alloc::failing(1));
    const uint32_t rc = is_ldap_server_group_in_use(ep, "group-a");
    const bool failed = probe.injected();
    probe.stop();
    EXPECT_FALSE(failed);
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

// The codec's trace lines are not what these tests look at.
struct QuietStdout {
    // GoogleTest allows one stdout capture at a time, so two of these must not overlap; in loops
    // the object lives inside the body. The destructor ends the capture even when an ASSERT leaves
    // the test early.
    QuietStdout() { ::testing::internal::CaptureStdout(); }
    ~QuietStdout() { (void)::testing::internal::GetCapturedStdout(); }
};

// The check of a sweep over an operation that hands out a record array: a
// failed allocation gives CERT_ERR_NO_MEMORY with the outputs cleared and
// nothing left; success gives |expected| records in the one block left.
auto expect_array_or_nothing(const uint32_t &rc, kiv_cert_info *&out, const uint32_t &n, uint32_t expected) {
    // The caller's variables are captured by reference because each run changes them; they must
    // outlive the returned check. The expected count is a by-value parameter of this function, so
    // it has to be copied.
    return [&rc, &out, &n, expected](unsigned k, bool failed, size_t live) {
        if (failed) {
            EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "k=" << k;
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(live, 0u);
        } else {
            EXPECT_EQ(rc, 0u);
            EXPECT_EQ(n, expected);
            EXPECT_EQ(live, 1u);  // the array
            std::free(out);
        }
    };
}

TEST(AllocSweep, Encoder) {
    for (int32_t n : {1, 16}) {
        std::vector<kiv_cert_info> records;
        // The records are built before the sweep starts, so the vector's growth is no part of the
        // operation under test.
        for (int32_t i = 0; i < n; ++i) records.push_back(largest_record(static_cast<uint32_t>(i)));
        uint8_t *reply = nullptr;
        uint32_t len = 0;
        uint32_t rc = 0;
        QuietStdout quiet;
        alloc::sweep([&] { rc = pack_cert_info_to_reply(records.data(), n, &reply, &len); },
                     [&](unsigned k, bool failed, size_t live) {
                         if (failed) {
                             EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "n=" << n << " k=" << k;
                             EXPECT_EQ(reply, nullptr);
                             EXPECT_EQ(len, 0u);
                             EXPECT_EQ(live, 0u);
                         } else {
                             EXPECT_EQ(rc, 0u);
                             EXPECT_EQ(live, 1u);  // the reply
                             std::free(reply);
                         }
                     });
    }
}

TEST(AllocSweep, Decoder) {
    std::vector<kiv_cert_info> records = {largest_record(1), typical_record(2)};
    // Encoding happens once, ahead of the sweep; each run then decodes the same bytes, and the
    // successful one must return both records.
    const Encoded e = encode(records);
    ASSERT_EQ(e.rc, 0u);
    kiv_cert_info *out = nullptr;
    uint32_t n = 0;
    uint32_t rc = 0;
    QuietStdout quiet;
    alloc::sweep([&] { rc = unpack_cert_info_from_reply(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()), &out, &n); },
                 expect_array_or_nothing(rc, out, n, 2));
}

class AllocSweepRetrieval : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        const Encoded e = encode({typical_record(3)});
        ASSERT_EQ(e.rc, 0u);
        // The handler runs later, once for each request, when the local e is gone, so the bytes
        // are kept in a member.
        reply_bytes = e.bytes;
        on_request = [this](const mts_standin_request &req) { reply(req, reply_bytes); };
    }
    Bytes reply_bytes;
};

TEST_F(AllocSweepRetrieval, GetAll) {
    kiv_cert_info *out = nullptr;
    uint32_t n = 0;
    uint32_t rc = 0;
    QuietStdout quiet;
    alloc::sweep(
        [&] {
            // The outputs are set again in each run to values the operation would not produce, a
            // non-null pointer and 99, so that outputs left alone can be told from outputs
            // cleared.
            out = reinterpret_cast<kiv_cert_info *>(&n);  // "whatever the caller put there"
            n = 99;
            rc = kiv_get_all_cert_info(ep, &out, &n);
        },
        [&](unsigned k, bool failed, size_t live) {
            EXPECT_EQ(mts_standin_live_messages(), 0u) << "k=" << k;
            if (!failed) {
                EXPECT_EQ(rc, 0u);
                EXPECT_EQ(n, 1u);
                EXPECT_EQ(live, 1u);
                std::free(out);
                return;
            }
            EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "k=" << k;
            EXPECT_EQ(live, 0u);
            // The first allocation comes before the send, so run 1 fails with n still 99 and
            // nothing served. From run 2 on the request does reach the service, and served is no
            // longer empty.
            if (k == 1) {  // the request: nothing was sent and the outputs stay
                EXPECT_EQ(n, 99u);
                EXPECT_TRUE(served.empty());
            } else {  // the decoder's copy or array: the outputs are cleared
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(n, 0u);
            }
        });
}

TEST_F(AllocSweepRetrieval, FromReplyAndFromNotification) {
    for (bool notification : {false, true}) {
        // The first pass delivers a request opcode marked as a response, the second a notification
        // opcode without the mark, both with the same encoded record as payload.
        ASSERT_EQ(mts_standin_deliver(ep, notification ? CERT_OPC_NOTIFY_1 : CERT_OPC_APP_REQ, !notification, 7,
                                      reply_bytes.data(), static_cast<uint32_t>(reply_bytes.size()), 1),
                  0);
        uint8_t any[MTS_STANDIN_RECV_OPTS_SIZE];
        mts_standin_recv_opts(any, 0, 0);
        msg_handle msg;
        // The message is received once and decoded again in each run, so the decoder must neither
        // consume nor alter it, even when it fails halfway.
        ASSERT_EQ(mts_recv(ep, &msg, any), 0);
        kiv_cert_info *out = nullptr;
        uint32_t n = 0;
        uint32_t rc = 0;
        QuietStdout quiet;
        alloc::sweep(
            [&] {
                rc = notification ? kiv_get_cert_info_from_notification(&msg, &out, &n)
                                  : kiv_get_cert_info_from_reply(&msg, &out, &n);
            },
            expect_array_or_nothing(rc, out, n, 1));
        EXPECT_EQ(mts_drop(ep, &msg), 0);  // the message stayed the caller's
    }
}

TEST(AllocSweep, PrivateCopyOfTheStorePath) {
    char *out = nullptr;
    char *copy = nullptr;
    alloc::sweep([&] { copy = kiv_get_cert_store_path(&out); },
                 [&](unsigned k, bool failed, size_t live) {
                     // The function returns the copy and also stores it through its argument. The
                     // two must agree in each run: both null after a failure, both the same block
                     // after success, which is therefore freed once.
                     EXPECT_EQ(copy, out) << "k=" << k;
                     if (failed) {
                         EXPECT_EQ(copy, nullptr);
                         EXPECT_EQ(live, 0u);
                     } else {
                         ASSERT_NE(copy, nullptr);
                         EXPECT_STREQ(copy, kiv_cert_store_path_runtime);
                         EXPECT_EQ(live, 1u);
                         std::free(copy);
                     }
                 });
}

}  // namespace
}  // namespace ostrel::test
