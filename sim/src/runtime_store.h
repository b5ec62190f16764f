// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The runtime store that the service keeps beside the user's store: a
// directory of its own with one PEM file per CA that a record names in
// ca_files, each holding that CA alone, so that the library's CA name
// lookup (which reads a file's first certificate) finds the right CA at
// every position, a CA kept inside a bundle included.  It is never the
// user's store: nothing is ever written there.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::sim::detail {

class Store;

class RuntimeStore {
public:
    using Sink = std::function<void(const std::string &)>;
    // Takes |dir| for this process: made when it is not there (its parent
    // must be), else a directory of this user that no one else may write,
    // empty or one that a runtime store left behind (what is in it goes).
    // Null, with |*error| set, otherwise, or when another process keeps it.
    // |sink| hears of each file that cannot be written or removed.
    static std::unique_ptr<RuntimeStore> open(const std::string &dir, Sink sink, std::string *error);
    // Removes every file it wrote, then the directory.
    ~RuntimeStore();
    RuntimeStore(const RuntimeStore &) = delete;
    RuntimeStore &operator=(const RuntimeStore &) = delete;

    const std::string &dir() const { return dir_; }
    // Makes the directory hold the CA files of |store| and nothing else:
    // files that changed are written anew (each in one step, so a reader
    // sees the old file or the new one), files no longer named go.  Safe
    // to call from several threads.
    void publish(const Store &store);

private:
    using Digest = std::array<unsigned char, 20>;
    RuntimeStore(std::string dir, int dir_fd, int mark_fd, Sink sink);
    bool write_file(const std::string &name, const std::string &pem);
    void remove_file(const std::string &name);
    void tell(const std::string &name, const std::string &what, int err);

    const std::string dir_;
    const int dir_fd_;
    const int mark_fd_;  // locked while this process keeps the directory
    Sink sink_;
    std::mutex mu_;
    std::map<std::string, Digest> written_;  // file name -> the certificate's SHA-1
};

}  // namespace ostrel::sim::detail
