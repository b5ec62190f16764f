// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Seams of the store tests, built into the test executable:
// - access, open and open64 of our own that move the runtime store's
//   absolute directories ("/kesp/etc/certstore/...",
//   "/vdc_N/kesp/etc/certstore/...") under a temporary root, log which store
//   paths were tested and opened, and can make the next open fail;
// - an fdopen of our own that can fail once;
// - an i2d_X509_NAME of our own that can fail on a chosen call.
// Every other path and call goes to the real function unchanged.
#pragma once

#include <string>
#include <vector>

namespace ostrel::test::seams {

// One existence test ("access") or open ("open", "open64") of a store
// path, with the path as the caller named it.
struct FsEvent {
    std::string function;
    std::string path;
};

// Where store paths go from now on; an empty root leaves them as they are.
void set_store_root(const std::string &root);
// The real location of |store_path| under the root (the path itself when it
// is not a store path or no root is set).
std::string real_path(const std::string &store_path);
// Whether |path| is one that the seam moves.
bool is_store_path(const char *path);

// The store paths tested and opened since the last clear.
const std::vector<FsEvent> &fs_events();
void clear_fs_events();
std::vector<std::string> fs_paths(const std::string &function);

// The next open of a store path fails with |err| without reaching the file.
void fail_next_store_open(int err);
// The next fdopen fails with ENOMEM, as when its stream cannot be allocated.
void fail_next_fdopen();

// The |nth| call of i2d_X509_NAME from now (1 for the next) returns -1 and
// leaves an error in OpenSSL's queue, as a failing encoder does; 0 disarms.
void fail_name_encoding(int nth);

// Resets every seam.
void reset();

}  // namespace ostrel::test::seams
