// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The hub's socket file and its directory, and the names of its peers.
#include "hub_impl.h"

#include "bus_dirs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace mts_bus {

using namespace hub_parts;

namespace hub_parts {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

bool check_socket_dir(const std::string &path, const std::string &dir, std::string *error) {
    if (const DirProblem p = walk_socket_dirs(path, /*make=*/true); p.err != 0) return *error = p.text(), false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return *error = errno_text(dir), false;
    if (st.st_uid != geteuid()) return *error = dir + " belongs to another user", false;
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return *error = dir + " is open to other users (mode " + mode + "); the bus needs 0700", false;
    }
    return true;
}

// Clears the way for a new socket at |path|: a socket nobody serves is
// removed; a served one, or anything that is not a socket, is refused.
bool clear_stale(const std::string &path, std::string *error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? true : (*error = errno_text(path), false);
    if (!S_ISSOCK(st.st_mode)) return *error = path + " exists and is not a socket", false;
    const int fd = connect_bus(path.c_str());
    if (fd >= 0 || errno == ETIMEDOUT) {  // a full backlog: served, and busy
        if (fd >= 0) close(fd);
        return *error = "another bus is serving " + path, false;
    }
    if (unlink(path.c_str()) != 0) return *error = errno_text(path), false;
    return true;
}

int bind_socket(const std::string &path, ino_t *inode, std::string *error) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof sa.sun_path) return *error = "bad socket path: " + path, -1;
    std::memcpy(sa.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return *error = errno_text("socket"), -1;
    const mode_t old = umask(0177);  // never visible with wider permissions
    const int rc = bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    umask(old);
    struct stat st;
    if (rc != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 128) != 0 || stat(path.c_str(), &st) != 0) {
        *error = errno_text(path);
        close(fd);
        return -1;
    }
    *inode = st.st_ino;
    return fd;
}

// The command name of |pid| (/proc/PID/comm), empty when it cannot be read.
Comm comm_of(pid_t pid) {
    Comm c{};
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    std::memcpy(c.data(), name.data(), std::min(name.size(), c.size() - 1));
    return c;
}

}  // namespace hub_parts


}  // namespace mts_bus
