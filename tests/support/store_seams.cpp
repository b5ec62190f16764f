// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The store tests' file system and encoder seams (see store_seams.h).
#include "support/store_seams.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <store_prefix.h>

#include "support/alloc_probe.h"

namespace ostrel::test::seams {
namespace {

// Stands in front of access, open, open64, fdopen and i2d_X509_NAME: the definitions at the end
// take the program's calls, consult one shared State, and either fail as armed or pass on to the
// next definition of the same name. Tests set that state through the functions in the middle, and
// the armed failures disarm themselves once they have fired. Only the path calls move and log;
// reset puts the whole state back between tests.
struct State {
    char root[4096] = {};
    std::vector<FsEvent> events;
    int fail_open_err = 0;
    bool fail_fdopen = false;
    int fail_encoding_at = 0;
};

// Built on first use, so a call that reaches a seam during static initialization, before main,
// already finds a constructed State.
State &state() {
    static State s;
    return s;
}

// The tests' bookkeeping is not part of what the library allocates.
using ProbePause = alloc::Pause;

// The real function |name| behind our own definition.
template <typename Fn>
Fn real(const char *name) {
    // The lookup may allocate, which must not count as the library's. RTLD_NEXT searches past this
    // executable; finding our own definition again would recurse without end.
    ProbePause pause;
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void log_event(const char *function, const char *path) {
    ProbePause pause;
    state().events.push_back({function, path});
}

// Writes the real location of a store path into |out| without allocating
// (the allocation probe may be counting); false when |path| is not moved.
bool map_path(const char *path, char *out, size_t out_size) {
    if (state().root[0] == '\0' || !is_store_path(path)) return false;
    const int n = std::snprintf(out, out_size, "%s%s", state().root, path);
    // snprintf returns the length it wanted, so n >= out_size means a cut path, which is never
    // used. A root holds at most 4095 characters, so with 8192 bytes store paths of up to 4096
    // characters fit.
    return n > 0 && static_cast<size_t>(n) < out_size;
}

int open_with(const char *function, const char *path, int flags, mode_t mode) {
    using Open = int (*)(const char *, int, ...);
    char mapped[8192];
    if (!map_path(path, mapped, sizeof mapped)) return real<Open>(function)(path, flags, mode);
    // Logged before the armed failure is looked at, so an open made to fail still shows in
    // fs_events. Paths that are not moved have returned by now and neither log nor use up the
    // failure.
    log_event(function, path);
    if (state().fail_open_err != 0) {
        errno = state().fail_open_err;
        state().fail_open_err = 0;
        return -1;
    }
    return real<Open>(function)(mapped, flags, mode);
}

// The mode argument of an open, which is there only when the flags create.
mode_t mode_argument(int flags, va_list args) {
    // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; a plain directory
    // open passes no mode, and reading one would be undefined.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

bool is_store_path(const char *path) {
    const size_t base = store_base_prefix_len(path);
    // The slash keeps out the base directory itself and any sibling whose name merely begins with
    // the base.
    return base != 0 && path[base] == '/';
}

void set_store_root(const std::string &root) {
    std::snprintf(state().root, sizeof state().root, "%s", root.c_str());
}

std::string real_path(const std::string &store_path) {
    char mapped[8192];
    return map_path(store_path.c_str(), mapped, sizeof mapped) ? std::string(mapped) : store_path;
}

// This is the live log, not a copy: later store calls append to it and a clear empties it.
const std::vector<FsEvent> &fs_events() { return state().events; }

void clear_fs_events() { state().events.clear(); }

// The name must match exactly, so asking for "open" leaves out what came through open64.
std::vector<std::string> fs_paths(const std::string &function) {
    std::vector<std::string> out;
    for (const FsEvent &e : state().events)
        if (e.function == function) out.push_back(e.path);
    return out;
}

void fail_next_store_open(int err) { state().fail_open_err = err; }

void fail_next_fdopen() { state().fail_fdopen = true; }

void fail_name_encoding(int nth) { state().fail_encoding_at = nth; }

void reset() {
    set_store_root("");
    clear_fs_events();
    state().fail_open_err = 0;
    state().fail_fdopen = false;
    state().fail_encoding_at = 0;
}

}  // namespace ostrel::test::seams

using namespace ostrel::test::seams;

extern "C" {

int access(const char *path, int mode) noexcept {
    using Access = int (*)(const char *, int);
    char mapped[8192];
    if (!map_path(path, mapped, sizeof mapped)) return real<Access>("access")(path, mode);
    log_event("access", path);
    return real<Access>("access")(mapped, mode);
}

int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // The mode has to be read here, where the variable arguments are. It is 0 when the caller gave
    // none, and the real open ignores it then.
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_with("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_with("open64", path, flags, mode);
}

FILE *fdopen(int fd, const char *mode) noexcept {
    using Fdopen = FILE *(*)(int, const char *);
    // A descriptor carries no path, so this hits the next fdopen of any file. As with a real
    // failure, |fd| stays open and is still the caller's to close.
    if (state().fail_fdopen) {
        state().fail_fdopen = false;
        errno = ENOMEM;
        return nullptr;
    }
    return real<Fdopen>("fdopen")(fd, mode);
}

int i2d_X509_NAME(const X509_NAME *name, unsigned char **out) {
    using Encode = int (*)(const X509_NAME *, unsigned char **);
    State &s = state();
    // Armed with 2, the first call counts down to 1 and encodes normally, the second reaches 0 and
    // fails; from then on the first test is false and the count stays at 0.
    if (s.fail_encoding_at > 0 && --s.fail_encoding_at == 0) {
        ProbePause pause;
        ERR_raise(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return -1;
    }
    return real<Encode>("i2d_X509_NAME")(name, out);
}

}  // extern "C"
