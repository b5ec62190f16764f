// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "store_fixture.h"

#include "support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace ostrel::test {

void StoreTest::SetUp() {
    root = make_temp_dir("store");
    ASSERT_FALSE(root.empty());
    seams::reset();
    seams::set_store_root(root);
    set_vdc(1);
    set_remote_cert_lookup(0);
}

void StoreTest::TearDown() {
    seams::reset();
    unsetenv("SYSMGR_VDC");
    set_remote_cert_lookup(0);
    // TearDown also runs when SetUp failed at mkdtemp; |root| is then still empty and there is
    // nothing to remove.
    if (!root.empty()) std::filesystem::remove_all(root);
}

void StoreTest::set_vdc(int32_t vdc) { setenv("SYSMGR_VDC", std::to_string(vdc).c_str(), 1); }

void StoreTest::put_file(const std::string &store_path, const Bytes &bytes) const {
    // Returns before anything is created, so a path outside the store leaves no files on the real
    // system.
    ASSERT_TRUE(seams::is_store_path(store_path.c_str())) << store_path;
    const std::filesystem::path file = seams::real_path(store_path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << file;
}

}  // namespace ostrel::test
