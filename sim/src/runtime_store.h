// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The runtime store that the service keeps beside the user's store: a
// directory of its own with one PEM file per CA that a record names in
// ca_files, each holding that CA alone, so that the library's CA name
// lookup (which reads a file's first certificate) finds the right CA at
// every position, a CA kept inside a bundle included.  It is never the
// user's store: it may not be the store, lie inside it or hold it, and it
// writes, replaces and removes only files it made itself.  Its mark lists
// them, so that a keeper started after a kill removes what the killed one
// made and nothing else: a record per file made, its inode number in
// decimal, a space, its name and a NUL, and a record per file gone, the
// same after a "-".
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostrel::sim::detail {

class Store;

class RuntimeStore {
public:
    using Sink = std::function<void(const std::string &)>;
    // Takes |dir| for this process, beside the store |store_dir|: made
    // when it is not there (its parent must be), else a directory of this
    // user that no one else may write, empty or one that a runtime store
    // left behind (what its mark lists goes).  Null, with |*error| set,
    // otherwise, when it is, lies inside or holds |store_dir|, or when
    // another process keeps it.  |sink| hears of each file that cannot be
    // written or removed.
    static std::unique_ptr<RuntimeStore> open(const std::string &dir, const std::string &store_dir, Sink sink,
                                              std::string *error);
    // Removes every file it wrote, then the directory.
    ~RuntimeStore();
    RuntimeStore(const RuntimeStore &) = delete;
    RuntimeStore &operator=(const RuntimeStore &) = delete;

    const std::string &dir() const { return dir_; }
    // Makes the directory hold the CA files of |store| and nothing else:
    // files that changed are written anew (each in one step, so a reader
    // sees the old file or the new one), files no longer named go.  Safe
    // to call from several threads.  Writes nothing, and says so once,
    // while the store and the directory overlap (the store's path may be
    // pointed elsewhere after the start).  The names of the files that
    // could not be written for now (no space, an I/O error, ...), to be
    // tried again; each is told to the sink once, until it is written.
    std::vector<std::string> publish(const Store &store);

private:
    using Digest = std::array<unsigned char, 20>;
    struct Made {
        Digest digest;
        ino_t ino;
    };
    RuntimeStore(std::string dir, std::string store_dir, int dir_fd, int mark_fd, Sink sink);
    bool write_file(const std::string &name, const std::string &pem, Made *made, bool *again);
    bool is_own(const std::string &name, ino_t ino) const;
    void remove_own(const std::string &name, ino_t ino);
    void note(ino_t ino, const std::string &name, bool gone);
    void compact_mark();
    void tell(const std::string &name, const std::string &what, int err);

    const std::string dir_;
    const std::string store_dir_;
    const int dir_fd_;
    const int mark_fd_;  // locked while this process keeps the directory
    Sink sink_;
    std::mutex mu_;
    std::map<std::string, Made> written_;  // file name -> the certificate's SHA-1 and the file's inode
    size_t mark_records_ = 0;
    bool overlap_told_ = false;
    std::set<std::string> failing_;  // told as not written, since last written
};

}  // namespace ostrel::sim::detail
