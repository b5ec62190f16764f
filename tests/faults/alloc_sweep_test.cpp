// Every allocation of every operation fails in turn: the operation reports
// CERT_ERR_NO_MEMORY (or the failure code of the path whose allocation
// failed), its outputs are as documented, and nothing it allocated is left.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "support/alloc_probe.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

TEST(AllocSweep, ProbeSeesLibcryptoAllocations) {
    // Without the hook the CA name lookup's OpenSSL allocations would go
    // unfailed and unseen.
    EXPECT_TRUE(alloc::sees_libcrypto());
    alloc::Recording probe;
    void *p = CRYPTO_malloc(10, __FILE__, __LINE__);
    EXPECT_EQ(probe.live(), 1u);
    CRYPTO_free(p, __FILE__, __LINE__);
    EXPECT_EQ(probe.live(), 0u);
}

TEST(AllocSweep, Builders) {
    const uint8_t cert[40] = {1, 2, 3};
    kiv_remote_names names;
    std::memset(&names, 0, sizeof names);
    using Build = uint32_t (*)(const uint8_t *, uint8_t **, uint32_t *, const kiv_remote_names *);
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
        on_request = [](const mts_standin_request &req) {
            if (req.opcode == CERT_OPC_LDAP_GROUP_IN_USE) {
                reply(req, be_words({1}));
                return;
            }
            Bytes payload(1040, 0);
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
                std::memset(&verify, 0xEE, sizeof verify);
                std::memset(&revocation, 0xEE, sizeof revocation);
                rc = ops[i](ep, cert, &names, &verify, &revocation);
            },
            [&](unsigned k, bool failed, size_t live) {
                EXPECT_EQ(live, 0u) << "op " << i << " k=" << k;
                EXPECT_EQ(mts_standin_live_messages(), 0u);
                if (failed) {
                    EXPECT_EQ(rc, CERT_ERR_NO_MEMORY) << "op " << i << " k=" << k;
                    EXPECT_EQ(verify.verify_status, 0xEEEEEEEEu);
                    EXPECT_EQ(revocation.revoke_status, 0xEEEEEEEEu);
                } else {
                    EXPECT_EQ(rc, i == 2 ? 0u : 7u);
                }
            });
    }
}

TEST_F(AllocSweepSync, LdapGroupQueryAllocatesNothing) {
    alloc::Recording probe(alloc::failing(1));
    const uint32_t rc = is_ldap_server_group_in_use(ep, "group-a");
    const bool failed = probe.injected();
    probe.stop();
    EXPECT_FALSE(failed);
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(mts_standin_live_messages(), 0u);
}

}  // namespace
}  // namespace ostrel::test
