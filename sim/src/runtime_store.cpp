// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "runtime_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "store.h"

namespace ostrel::sim::detail {

namespace {

// Both start with "." and do not end in "." and digits, so neither is ever
// the name of a CA's file.
constexpr char kMark[] = ".ostrel-runtime-store";  // says whose the directory is; locked by its keeper
constexpr char kWriting[] = ".ostrel-writing";     // a file on its way to its name

std::string because(const std::string &dir, const std::string &why) { return "runtime store " + dir + ": " + why; }

// The names in the directory open at |fd| ("." and ".." left out); false
// when it cannot be read.
bool names_in(int fd, std::vector<std::string> *names) {
    const int copy = dup(fd);
    DIR *d = copy < 0 ? nullptr : fdopendir(copy);
    if (d == nullptr) {
        if (copy >= 0) close(copy);
        return false;
    }
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
    closedir(d);
    return true;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether |target| is the directory open at |fd| or one above it, walking
// up through "..", bounded.
bool at_or_above(int fd, const struct stat &target) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    int cur = -1;
    for (int depth = 0; depth < 4096; ++depth) {
        if (same_file(st, target)) break;
        const int up = openat(cur < 0 ? fd : cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat parent;
        const bool ok = up >= 0 && fstat(up, &parent) == 0;
        if (cur >= 0) close(cur);
        cur = up;
        if (!ok || same_file(parent, st)) {  // the root is its own parent
            if (cur >= 0) close(cur);
            return false;
        }
        st = parent;
    }
    if (cur >= 0) close(cur);
    return same_file(st, target);
}

// Why the directory open at |fd| may not be a runtime store beside the
// store |store_dir| (compared by device and inode, links followed): "" when
// the two are apart, or when the store cannot be looked at.
std::string overlap_with(int fd, const std::string &store_dir) {
    struct stat own, store;
    if (fstat(fd, &own) != 0 || stat(store_dir.c_str(), &store) != 0) return "";
    if (same_file(own, store)) return "is the store " + store_dir;
    if (at_or_above(fd, store)) return "lies inside the store " + store_dir;
    const int store_fd = ::open(store_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (store_fd < 0) return "";
    const bool holds = at_or_above(store_fd, own);
    close(store_fd);
    return holds ? "holds the store " + store_dir : "";
}

// Whether the directory that would hold |dir| is the store |store_dir| or
// lies inside it.
bool inside_store(const std::string &dir, const std::string &store_dir) {
    const size_t slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat store;
    if (stat(store_dir.c_str(), &store) != 0) return false;
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool inside = at_or_above(fd, store);
    close(fd);
    return inside;
}

// The files that the mark at |fd| lists as made and not yet gone: name ->
// inode.  A mark larger than any keeper writes is read as listing nothing.
std::map<std::string, ino_t> files_listed(int fd) {
    std::map<std::string, ino_t> made;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > (64 << 20)) return made;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return made;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\0', at);
        if (end == std::string::npos) break;  // a record cut short by a kill
        const std::string record = text.substr(at, end - at);
        at = end + 1;
        const bool gone = !record.empty() && record[0] == '-';
        const size_t space = record.find(' ');
        if (space == std::string::npos) continue;
        char *stop = nullptr;
        const unsigned long long ino = std::strtoull(record.c_str() + (gone ? 1 : 0), &stop, 10);
        if (stop != record.c_str() + space) continue;
        const std::string name = record.substr(space + 1);
        if (gone)
            made.erase(name);
        else
            made[name] = static_cast<ino_t>(ino);
    }
    return made;
}

}  // namespace

RuntimeStore::RuntimeStore(std::string dir, std::string store_dir, int dir_fd, int mark_fd, Sink sink)
    : dir_(std::move(dir)), store_dir_(std::move(store_dir)), dir_fd_(dir_fd), mark_fd_(mark_fd), sink_(std::move(sink)) {}

std::unique_ptr<RuntimeStore> RuntimeStore::open(const std::string &dir, const std::string &store_dir, Sink sink,
                                                 std::string *error) {
    // Nothing is made inside the store, not even the directory.
    if (inside_store(dir, store_dir)) return *error = because(dir, "lies inside the store " + store_dir), nullptr;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return *error = because(dir, std::strerror(errno)), nullptr;
    // Opened once, without following a link; every name below is taken
    // relative to this descriptor.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return *error = because(dir, err == ELOOP || err == ENOTDIR ? "not a directory" : std::strerror(err)), nullptr;
    }
    const auto refuse = [&](const std::string &why) {
        close(fd);
        *error = because(dir, why);
        return nullptr;
    };
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse(std::strerror(errno));
    if (st.st_uid != geteuid()) return refuse("belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("others may write in it");
    if (const std::string why = overlap_with(fd, store_dir); !why.empty()) return refuse(why);
    std::vector<std::string> names;
    if (!names_in(fd, &names)) return refuse(std::strerror(errno));
    const std::set<std::string> held(names.begin(), names.end());
    if (held.count(kMark) == 0 && !held.empty())
        return refuse("holds files of its own; give a new or empty directory");
    const int mark = openat(fd, kMark, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) return refuse(std::strerror(errno));
    if (flock(mark, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(mark);
        return refuse(err == EWOULDBLOCK ? "kept by another process" : std::strerror(err));
    }
    std::unique_ptr<RuntimeStore> rs(new RuntimeStore(dir, store_dir, fd, mark, std::move(sink)));
    // What a keeper that ended without cleaning up made; anything else in
    // the directory stays as it is.
    for (const auto &[name, ino] : files_listed(mark)) rs->remove_own(name, ino);
    if (ftruncate(mark, 0) != 0) rs->tell(kMark, "cannot be written", errno);
    return rs;
}

RuntimeStore::~RuntimeStore() {
    for (const auto &[name, made] : written_) remove_own(name, made.ino);
    (void)unlinkat(dir_fd_, kMark, 0);
    close(mark_fd_);
    close(dir_fd_);
    (void)rmdir(dir_.c_str());  // fails, and keeps it, when something else is in it
}

std::vector<std::string> RuntimeStore::publish(const Store &store) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> missing;
    if (const std::string why = overlap_with(dir_fd_, store_dir_); !why.empty()) {
        if (!overlap_told_ && sink_) sink_(dir_ + ": " + why + "; nothing written until they are apart");
        overlap_told_ = true;
        return missing;
    }
    overlap_told_ = false;
    std::map<std::string, std::pair<Digest, CertId>> want;
    for (const CertId &id : store.issuers()) {
        const std::string name = store.ca_file(id);
        size_t len = 0;
        const uint8_t *der = id.file->cert_der(id.index, &len);
        Digest d{};
        if (name.empty() || EVP_Digest(der, len, d.data(), nullptr, EVP_sha1(), nullptr) != 1) continue;
        want.emplace(name, std::pair{d, id});
    }
    for (auto it = written_.begin(); it != written_.end();) {
        if (want.count(it->first) != 0) {
            ++it;
            continue;
        }
        remove_own(it->first, it->second.ino);
        it = written_.erase(it);
    }
    for (const auto &[name, what] : want) {
        const auto it = written_.find(name);
        if (it != written_.end() && it->second.digest == what.first) continue;
        Made made{what.first, 0};
        size_t len = 0;
        const uint8_t *der = what.second.file->cert_der(what.second.index, &len);
        bool again = false;
        if (write_file(name, pem_of_der(der, len), &made, &again)) {
            written_[name] = made;
            failing_.erase(name);
            continue;
        }
        if (again) missing.push_back(name);
        if (it != written_.end()) {
            remove_own(name, it->second.ino);  // an old CA's file must not stand for the new one
            written_.erase(it);
        }
    }
    for (auto it = failing_.begin(); it != failing_.end();)  // no longer wanted
        it = want.count(*it) == 0 ? failing_.erase(it) : std::next(it);
    compact_mark();
    return missing;
}

bool RuntimeStore::write_file(const std::string &name, const std::string &pem, Made *made, bool *again) {
    if (pem.empty()) return tell(name, "cannot be written", EINVAL), false;
    // A failure of the file system's (no space, an I/O error, ...) is
    // tried again and told once; the others are told each time.
    const auto failed = [&](int err) {
        *again = true;
        if (failing_.insert(name).second) tell(name, "cannot be written", err);
        return false;
    };
    struct stat st;
    const auto old = written_.find(name);
    const bool replaces = fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && (old == written_.end() || !is_own(name, old->second.ino))) {
        if (sink_) sink_(dir_ + "/" + name + ": not a file of the runtime store's; left as it is");
        return false;
    }
    const int fd = openat(dir_fd_, kWriting, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return failed(errno);
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return failed(err);
    }
    note(st.st_ino, kWriting, false);
    const bool written = write_all(fd, pem);
    int err = errno;
    const bool closed = close(fd) == 0;
    if (!closed) err = errno;
    // One step: the name holds the old file or the new one, never a part,
    // and never takes the place of a file that came there meanwhile.
    if (written && closed &&
        renameat2(dir_fd_, kWriting, dir_fd_, name.c_str(), replaces ? 0 : RENAME_NOREPLACE) == 0) {
        note(st.st_ino, kWriting, true);
        note(st.st_ino, name, false);
        made->ino = st.st_ino;
        return true;
    }
    if (written && closed) err = errno;
    remove_own(kWriting, st.st_ino);
    return failed(err);
}

bool RuntimeStore::is_own(const std::string &name, ino_t ino) const {
    struct stat st;
    return fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_ino == ino;
}

void RuntimeStore::remove_own(const std::string &name, ino_t ino) {
    if (is_own(name, ino) && unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT)
        tell(name, "cannot be removed", errno);
    note(ino, name, true);
}

void RuntimeStore::note(ino_t ino, const std::string &name, bool gone) {
    const std::string record = (gone ? "-" : "") + std::to_string(ino) + " " + name + std::string(1, '\0');
    if (!write_all(mark_fd_, record)) tell(kMark, "cannot be written", errno);
    ++mark_records_;
}

// The mark grows by a few records per file written; once it holds many
// more than the files there are, it is written anew with those alone.
void RuntimeStore::compact_mark() {
    if (mark_records_ < 1024 + 4 * written_.size()) return;
    if (ftruncate(mark_fd_, 0) != 0) return tell(kMark, "cannot be written", errno);
    mark_records_ = 0;
    for (const auto &[name, made] : written_) note(made.ino, name, false);
}

void RuntimeStore::tell(const std::string &name, const std::string &what, int err) {
    if (sink_) sink_(dir_ + "/" + name + ": " + what + " (" + std::strerror(err) + ")");
}

}  // namespace ostrel::sim::detail
