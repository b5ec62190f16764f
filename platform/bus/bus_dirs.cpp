// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The walk over the directories of a bus socket's path (bus_dirs.h).
#include "bus_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mts_bus {

namespace {

// The directories under which others may have made what we find: those
// anyone may write in, and the runtime directory.
std::vector<std::string> shared_bases() {
    std::vector<std::string> bases = {"/tmp", "/var/tmp"};
    for (const char *name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        const char *v = std::getenv(name);
        if (v == nullptr || v[0] != '/') continue;
        std::string base(v);
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (base != "/") bases.push_back(base);
    }
    return bases;
}

bool below(const std::string &dir, const std::string &base) {
    return dir.size() > base.size() + 1 && dir.compare(0, base.size(), base) == 0 && dir[base.size()] == '/';
}

// Where the looked-at part of |dir| starts: the end of the longest shared
// base that |dir| lies below, or npos when it lies below none.
size_t looked_at_from(const std::string &dir) {
    size_t from = std::string::npos;
    for (const std::string &base : shared_bases())
        if (below(dir, base) && (from == std::string::npos || base.size() > from)) from = base.size();
    return from;
}

// The directory of socket |path|, without trailing slashes.
std::string dir_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    std::string dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? "/" : dir;
}

// Looks at one directory |p| of the walk; |itself|: with lstat, as it is.
DirProblem look_at(const std::string &p, bool itself, bool make, bool as_client) {
    struct stat st;
    int rc = itself ? lstat(p.c_str(), &st) : stat(p.c_str(), &st);
    if (rc != 0 && errno == ENOENT && make) {
        if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return {errno, p};
        rc = itself ? lstat(p.c_str(), &st) : stat(p.c_str(), &st);
    }
    if (rc != 0) return {errno, p};
    if (itself && S_ISLNK(st.st_mode)) return {ELOOP, p};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR, p};
    if (itself && !owner_trusted(st.st_uid, as_client)) return {EPERM, p};
    return {};
}

}  // namespace

std::string DirProblem::text() const {
    switch (err) {
    case 0: return "";
    case ELOOP: return dir + " is a symbolic link, which the bus does not follow";
    case ENOTDIR: return dir + " is not a directory";
    case EPERM: return dir + " belongs to another user";
    default: return dir + ": " + std::strerror(err);
    }
}

bool owner_trusted(uid_t owner, bool as_client) {
    const uid_t self = geteuid();
    return owner == self || owner == 0 || (as_client && self == 0);
}

DirProblem walk_socket_dirs(const std::string &path, bool make) {
    const std::string dir = dir_of(path);
    if (dir == "/" || dir == ".") return {};
    const size_t from = looked_at_from(dir);
    // Each prefix of |dir| that ends before a slash, and |dir| itself.
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string p = end == std::string::npos ? dir : dir.substr(0, end);
        const bool last = end == std::string::npos;
        const bool itself = last || (from != std::string::npos && p.size() > from);
        const DirProblem problem = look_at(p, itself, make, /*as_client=*/!make);
        if (problem.err != 0) return problem;
        if (last) return {};
    }
}

}  // namespace mts_bus
