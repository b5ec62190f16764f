// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store path stand-in: which paths it moves, where to, and that the
// C library's access, open and fopen of this process go through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <storemap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class StoremapTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = ostrel::test::make_temp_dir("storemap");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(storemap_set_root(root.c_str()), 0);
    }
    void TearDown() override {
        storemap_set_root(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Turns the three results of storemap_map into one comparable string. |out| is read only when
    // the result is 1, and the two markers start with "(", so they cannot be taken for an absolute
    // path.
    static std::string map(const char *path) {
        char out[4096];
        const int rc = storemap_map(path, out, sizeof out);
        return rc == 1 ? std::string(out) : rc == 0 ? std::string("(unmapped)") : std::string("(too long)");
    }

    std::string root;
};

TEST_F(StoremapTest, MovesEveryFormOfTheRuntimeStoreOntoTheRoot) {
    struct Case {
        const char *path;
        // Bytes of the path that the root replaces: "/kesp/etc/certstore" is 19, and "/vdc_12" in
        // front or "/remote" behind adds 7 each. "/vdc_-1" with "/remote" thus gives 7 + 19 + 7 =
        // 33. 0 means that the path is not in the store.
        size_t prefix;
        std::string where;  // relative to the root; "(unmapped)" for a path left alone
    } const cases[] = {
        {"/kesp/etc/certstore/root-ca.pem", 19, "/root-ca.pem"},
        {"/kesp/etc/certstore/", 19, "/"},
        {"/kesp/etc/certstore", 19, ""},
        {"/kesp/etc/certstore/remote/root-ca.pem", 26, "/root-ca.pem"},
        {"/kesp/etc/certstore/remote/", 26, "/"},
        {"/kesp/etc/certstore/remotely.pem", 19, "/remotely.pem"},
        {"/kesp/etc/certstore/sub/remote/x", 19, "/sub/remote/x"},
        {"/vdc_12/kesp/etc/certstore/x.pem", 26, "/x.pem"},
        {"/vdc_-1/kesp/etc/certstore/remote/x.pem", 33, "/x.pem"},
        {"/vdc_0/kesp/etc/certstore/", 25, "/"},
        {"/vdc_/kesp/etc/certstore/x.pem", 0, "(unmapped)"},
        {"/vdc_1x/kesp/etc/certstore/x.pem", 0, "(unmapped)"},
        {"/kesp/etc/certstores/x.pem", 0, "(unmapped)"},
        {"/kesp/etc/cert", 0, "(unmapped)"},
        {"kesp/etc/certstore/x.pem", 0, "(unmapped)"},
        {"/mnt/pss/cert-store", 0, "(unmapped)"},
        {"", 0, "(unmapped)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(storemap_prefix_len(c.path), c.prefix);
        // What follows the prefix is appended to the root. Cutting 26 bytes from the remote
        // root-ca.pem path leaves "/root-ca.pem", so remote and local paths share one directory.
        // "remotely.pem" loses only 19, since "/remote" counts only as a whole path component.
        EXPECT_EQ(map(c.path), c.where == "(unmapped)" ? c.where : root + c.where);
    }
    EXPECT_EQ(storemap_prefix_len(nullptr), 0u);
}

TEST_F(StoremapTest, RootSettings) {
    char out[8];
    ASSERT_EQ(storemap_set_root("/r//"), 0);
    EXPECT_EQ(map("/kesp/etc/certstore/a"), "/r/a") << "trailing slashes of the root are dropped";
    // The result is the length without the NUL: 2 for "/r". A buffer of 2 bytes is therefore one
    // too small.
    EXPECT_EQ(storemap_get_root(out, sizeof out), 2);
    EXPECT_STREQ(out, "/r");
    EXPECT_EQ(storemap_get_root(out, 2), -1) << "no room for the NUL";
    // 4096 characters need 4097 bytes with the NUL.
    const std::string too_long(4096, 'x');
    errno = 0;
    EXPECT_EQ(storemap_set_root(too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(map("/kesp/etc/certstore/a"), "/r/a") << "a refused root leaves the old one";
    ASSERT_EQ(storemap_set_root(""), 0);
    EXPECT_EQ(map("/kesp/etc/certstore/a"), "(unmapped)") << "no root, no mapping";
    ASSERT_EQ(storemap_set_root("/r"), 0);
    // The mapped path "/r/abc" has 6 characters and needs a seventh byte for the NUL, so it just
    // misses fitting.
    char small[6];
    EXPECT_EQ(storemap_map("/kesp/etc/certstore/abc", small, sizeof small), -1);
}

TEST_F(StoremapTest, AccessOpenAndFopenOfThisProcessGoThroughIt) {
    // The file is written through its real path and then read through store paths, so a success
    // below proves that the call was moved.
    std::ofstream(fs::path(root) / "ca.pem") << "contents\n";
    EXPECT_EQ(access("/kesp/etc/certstore/ca.pem", F_OK), 0);
    EXPECT_EQ(access("/vdc_3/kesp/etc/certstore/remote/ca.pem", F_OK), 0);
    // Cleared first, so that the ENOENT below can only come from this call.
    errno = 0;
    EXPECT_EQ(access("/kesp/etc/certstore/missing.pem", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);

    std::FILE *f = std::fopen("/kesp/etc/certstore/ca.pem", "r");
    ASSERT_NE(f, nullptr);
    char line[32] = {};
    EXPECT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "contents\n");
    std::fclose(f);
    EXPECT_EQ(std::fopen("/kesp/etc/certstore/missing.pem", "r"), nullptr);
    // open and open64 are separate functions of the C library, so each is tried. Both descriptors
    // are opened before the loop body first runs.
    for (int fd : {open("/kesp/etc/certstore/ca.pem", O_RDONLY), open64("/vdc_3/kesp/etc/certstore/ca.pem", O_RDONLY)}) {
        ASSERT_GE(fd, 0);
        // The ninth byte stays zero and ends the string after the 8 bytes read.
        char got[9] = {};
        EXPECT_EQ(read(fd, got, 8), 8);
        EXPECT_STREQ(got, "contents");
        close(fd);
    }
    errno = 0;
    EXPECT_EQ(open("/kesp/etc/certstore/missing.pem", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // A creating open passes its mode on (0600 survives any umask).
    const int made = open("/kesp/etc/certstore/made.pem", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    close(made);
    // Looking at the real path also shows that the new file landed under the root.
    EXPECT_EQ(fs::status(fs::path(root) / "made.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Other paths reach the C library unchanged.
    const std::string plain = root + "/ca.pem";
    EXPECT_EQ(access(plain.c_str(), R_OK), 0);
    f = std::fopen(plain.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    // A root so long that a moved path does not fit a path buffer.
    const std::string deep = "/" + std::string(4000, 'd');
    // The root alone, 4001 characters, is accepted. The moved path adds "/" and 200 letters, 4202
    // in all, so the failure comes only when a path is used.
    ASSERT_EQ(storemap_set_root(deep.c_str()), 0);
    errno = 0;
    EXPECT_EQ(access(("/kesp/etc/certstore/" + std::string(200, 'f')).c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
