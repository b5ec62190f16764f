// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The directories on the way to a bus socket, as both ends look at them.
//
// Under a directory that others may write in (/tmp, /var/tmp, $TMPDIR) or
// under $XDG_RUNTIME_DIR, anyone may have planted a directory or a link
// before us.  So every directory of a socket path below one of these is
// looked at itself (lstat), never through a link: a link, something that
// is not a directory, or a directory of a user we do not trust ends the
// walk, and the socket's own directory is never a link wherever it lies.
#pragma once

#include <sys/types.h>

#include <string>

namespace mts_bus {

// What the walk found wrong: |err| (0: nothing) and the directory at fault.
struct DirProblem {
    int err = 0;     // ELOOP a link, ENOTDIR not a directory, EPERM another
                     // user's, ENOENT missing, or why lstat or mkdir failed
    std::string dir;
    // "/tmp/ostrel-0 is a symbolic link, which the bus does not follow",
    // and the like: one line that names the directory.
    std::string text() const;
};

// Whose directories a hub or a client trusts on the way: its own user's
// and root's; a root client trusts any user's, as it trusts their hubs.
bool owner_trusted(uid_t owner, bool as_client);

// Walks the directories of socket |path| (not the socket itself).  With
// |make|, a missing directory is made with mode 0700 (a hub); without, a
// missing one ends the walk with ENOENT (a client).
DirProblem walk_socket_dirs(const std::string &path, bool make);

}  // namespace mts_bus
