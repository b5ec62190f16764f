// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// mts_standin_strerror: what an application can print for the errno of a
// failed messaging call names where its endpoint looks for the service
// and what to do, where strerror() says only "No such file or directory".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/callbacks.h"
#include <mts_standin.h>
#include <ostrel.h>

namespace {

namespace fs = std::filesystem;

class ErrorText : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/error-text-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        unsetenv("MTS_STANDIN_BUS");
        mts_standin_reset();
    }
    void TearDown() override {
        unsetenv("MTS_STANDIN_BUS");
        mts_standin_reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The result of a verification on a new endpoint, which is left in |*ep|.
    uint32_t verify(endpoint *ep) {
        *ep = mts_standin_open();
        kiv_verify_result result;
        return kiv_verify_cert(*ep, "x", "PEM", 1, 0, &result);
    }
    fs::path dir;
};

TEST_F(ErrorText, NamesTheBusAndTheRemedyWhereStrerrorCannot) {
    // A socket that a daemon left behind: bound, nobody listening.
    const std::string stale = (dir / "stale").string();
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
    const std::string missing = (dir / "missing").string(), far = (dir / std::string(120, 'x')).string();
    struct Case {
        const char *env;  // MTS_STANDIN_BUS, null: unset
        int err;
        std::string text;
    } const cases[] = {
        {nullptr, EHOSTUNREACH,
         "nothing in this process serves the address, and no bus is named: to reach ostrel-simd, set "
         "MTS_STANDIN_BUS to its socket (MTS_STANDIN_BUS=default for its default bus)"},
        {missing.c_str(), ENOENT,
         "no service at " + missing + ": is ostrel-simd running? (MTS_STANDIN_BUS=" + missing + ")"},
        {stale.c_str(), ECONNREFUSED,
         "nothing serves the bus socket at " + stale + " (a daemon that stopped left it): is ostrel-simd running? "
         "(MTS_STANDIN_BUS=" + stale + ")"},
        {far.c_str(), ENAMETOOLONG,
         "the bus socket path at " + far + " is too long for a socket address: name a shorter one "
         "(MTS_STANDIN_BUS=" + far + ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
        if (c.env != nullptr) setenv("MTS_STANDIN_BUS", c.env, 1);
        else unsetenv("MTS_STANDIN_BUS");
        endpoint ep = 0;
        const uint32_t rc = verify(&ep);
        EXPECT_EQ(rc, CERT_ERR_ERRNO(c.err)) << std::hex << rc;
        EXPECT_EQ(mts_standin_strerror(ep, static_cast<int>(rc & 0xFFFu)), c.text);
        EXPECT_STREQ(ostrel_result_text(rc), std::strerror(c.err));  // which says no more than strerror
        if (ep != 0) mts_standin_close(ep);
    }
    // The CA name lookup's missing file reads as such; a messaging failure does not.
    EXPECT_STREQ(ostrel_ca_name_result_text(0x80DB0002u), "a CA certificate file does not exist");
    EXPECT_STREQ(ostrel_ca_name_result_text(CERT_ERR_BAD_INDEX), ostrel_result_text(CERT_ERR_BAD_INDEX));
    EXPECT_STREQ(ostrel_result_text(0x80DB0002u), std::strerror(ENOENT));
}

TEST_F(ErrorText, TellsAnOpenThatGaveNoEndpointAndAClosedOne) {
    const std::string missing = (dir / "missing").string();
    setenv("MTS_STANDIN_BUS", missing.c_str(), 1);
    const endpoint ep = mts_standin_open();
    const int err = mts_standin_bus_error(ep);
    ASSERT_EQ(err, ENOENT);
    unsetenv("MTS_STANDIN_BUS");  // the text is of the bus that endpoint tried
    EXPECT_EQ(mts_standin_strerror(ep, err),
              "no service at " + missing + ": is ostrel-simd running? (MTS_STANDIN_BUS=" + missing + ")");
    if (ep != 0) mts_standin_close(ep);
    const endpoint local = mts_standin_open();
    ASSERT_EQ(mts_standin_close(local), 0);
    EXPECT_EQ(std::string(mts_standin_strerror(local, EBADF)),
              "no such endpoint (closed, or never opened): open a new one");
    EXPECT_EQ(std::string(mts_standin_strerror(local, EIO)),
              std::string(std::strerror(EIO)) + " (messaging in this process; no bus is named)");
}

}  // namespace
