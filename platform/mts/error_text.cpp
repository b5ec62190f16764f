// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// mts_standin_strerror: an errno of a messaging call told with where the
// endpoint looks for its service (the bus socket and what named it, or
// the process itself) and what to do about it, so that an application can
// print more than "No such file or directory".
#include <mts_standin.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bus_client.h"

namespace {

std::string on_bus(int err, const std::string &path) {
    const std::string at = " at " + path;
    switch (err) {
    case ENOENT: return "no service" + at + ": is ostrel-simd running?";
    case ECONNREFUSED: return "nothing serves the bus socket" + at + " (a daemon that stopped left it): is ostrel-simd running?";
    case ECONNRESET:
    case EPIPE: return "the bus" + at + " went away: open a new endpoint once ostrel-simd runs again";
    case EACCES: return "the bus" + at + " refuses this user: run as the user that runs ostrel-simd";
    case EPERM: return "the bus socket" + at + " is served by another user, whom this process does not trust";
    case EUSERS: return "the bus" + at + " serves as many peers as it may: try again later";
    case ENAMETOOLONG: return "the bus socket path" + at + " is too long for a socket address: name a shorter one";
    case EPROTO: return "what answers" + at + " is no bus hub: is MTS_STANDIN_BUS the path of ostrel-simd's bus?";
    case ENOTDIR:
    case ELOOP: return "the way to the bus socket" + at + " is refused (a link or no directory on it)";
    case ETIMEDOUT: return "no answer in time over the bus" + at + ": is ostrel-simd stopped, overloaded or injecting a fault?";
    case EHOSTUNREACH: return "nothing on the bus" + at + " serves the address: has ostrel-simd (or the service) started?";
    case EAGAIN: return "the bus" + at + " is busy: try again later";
    case EBADF: return "no such endpoint (closed, or opened by the parent before fork()): open a new one";
    default: return std::string(std::strerror(err)) + " (the bus" + at + ")";
    }
}

std::string in_process(int err) {
    switch (err) {
    case EHOSTUNREACH:
        return "nothing in this process serves the address, and no bus is named: to reach ostrel-simd, set "
               "MTS_STANDIN_BUS to its socket (MTS_STANDIN_BUS=default for its default bus)";
    case ETIMEDOUT: return "no answer in time from the service in this process";
    case EBADF: return "no such endpoint (closed, or never opened): open a new one";
    default: return std::string(std::strerror(err)) + " (messaging in this process; no bus is named)";
    }
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const char *mts_standin_strerror(endpoint ep, int err) {
    thread_local std::string text;
    std::string path, named_by;
    if (mts_bus::bus_of(ep, &path, &named_by)) {
        text = on_bus(err, path);
    } else if (ep == 0 && !(path = mts_bus::bus_named(&named_by)).empty()) {
        text = on_bus(err, path);  // an open that failed before it named its bus
    } else {
        text = in_process(err);
        named_by.clear();
    }
    if (!named_by.empty()) text += " (" + named_by + ")";
    return text.c_str();
}
