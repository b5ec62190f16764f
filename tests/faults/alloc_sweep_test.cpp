// Every allocation of every operation fails in turn: the operation reports
// CERT_ERR_NO_MEMORY (or the failure code of the path whose allocation
// failed), its outputs are as documented, and nothing it allocated is left.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "alloc_failure.h"
#include "support/standin_fixture.h"

namespace ostrel::test {
namespace {

TEST(AllocSweep, InterposerSeesTheLibraryAllocations) {
    alloc::arm(0);
    void *volatile p = std::malloc(10);  // volatile: the pair must not be optimised away
    char *s = strdup("abc");  // glibc's strdup allocates through malloc
    EXPECT_EQ(alloc::live(), 2u);
    std::free(p);
    std::free(s);
    EXPECT_EQ(alloc::live(), 0u);
    alloc::disarm();
    alloc::arm(1);
    void *volatile q = std::malloc(1);
    EXPECT_EQ(q, nullptr);
    alloc::disarm();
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

}  // namespace
}  // namespace ostrel::test
