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

}  // namespace

RuntimeStore::RuntimeStore(std::string dir, int dir_fd, int mark_fd, Sink sink)
    : dir_(std::move(dir)), dir_fd_(dir_fd), mark_fd_(mark_fd), sink_(std::move(sink)) {}

std::unique_ptr<RuntimeStore> RuntimeStore::open(const std::string &dir, Sink sink, std::string *error) {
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
    std::vector<std::string> names;
    if (!names_in(fd, &names)) return refuse(std::strerror(errno));
    const std::set<std::string> held(names.begin(), names.end());
    if (held.count(kMark) == 0 && !held.empty())
        return refuse("holds files of its own; give a new or empty directory");
    const int mark = openat(fd, kMark, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) return refuse(std::strerror(errno));
    if (flock(mark, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(mark);
        return refuse(err == EWOULDBLOCK ? "kept by another process" : std::strerror(err));
    }
    std::unique_ptr<RuntimeStore> rs(new RuntimeStore(dir, fd, mark, std::move(sink)));
    // What a runtime store that ended without cleaning up left behind.
    for (const std::string &name : names)
        if (name != kMark) rs->remove_file(name);
    return rs;
}

RuntimeStore::~RuntimeStore() {
    for (const auto &[name, digest] : written_) remove_file(name);
    (void)unlinkat(dir_fd_, kWriting, 0);
    (void)unlinkat(dir_fd_, kMark, 0);
    close(mark_fd_);
    close(dir_fd_);
    (void)rmdir(dir_.c_str());  // fails, and keeps it, when something else is in it
}

void RuntimeStore::publish(const Store &store) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, std::pair<Digest, X509 *>> want;
    for (size_t i : store.issuers()) {
        const StoreCert &c = store.certs()[i];
        Digest d{};
        unsigned int len = 0;
        if (c.ca_file.empty() || X509_digest(c.cert.get(), EVP_sha1(), d.data(), &len) != 1) continue;
        want.emplace(c.ca_file, std::pair{d, c.cert.get()});
    }
    for (auto it = written_.begin(); it != written_.end();) {
        if (want.count(it->first) != 0) {
            ++it;
            continue;
        }
        remove_file(it->first);
        it = written_.erase(it);
    }
    for (const auto &[name, what] : want) {
        const auto it = written_.find(name);
        if (it != written_.end() && it->second == what.first) continue;
        if (write_file(name, pem_of(what.second)))
            written_[name] = what.first;
        else
            written_.erase(name);
    }
}

bool RuntimeStore::write_file(const std::string &name, const std::string &pem) {
    if (pem.empty()) return tell(name, "cannot be written", EINVAL), false;
    (void)unlinkat(dir_fd_, kWriting, 0);  // what a write that broke off left
    const int fd = openat(dir_fd_, kWriting, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return tell(name, "cannot be written", errno), false;
    const bool written = write_all(fd, pem);
    const int err = errno;
    if (close(fd) != 0 || !written) {
        (void)unlinkat(dir_fd_, kWriting, 0);
        return tell(name, "cannot be written", written ? errno : err), false;
    }
    // One step: the name holds the old file or the new one, never a part.
    if (renameat(dir_fd_, kWriting, dir_fd_, name.c_str()) != 0) {
        tell(name, "cannot be written", errno);
        (void)unlinkat(dir_fd_, kWriting, 0);
        return false;
    }
    return true;
}

void RuntimeStore::remove_file(const std::string &name) {
    if (unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) tell(name, "cannot be removed", errno);
}

void RuntimeStore::tell(const std::string &name, const std::string &what, int err) {
    if (sink_) sink_(dir_ + "/" + name + ": " + what + " (" + std::strerror(err) + ")");
}

}  // namespace ostrel::sim::detail
