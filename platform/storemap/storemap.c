// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* Stand-in for the runtime certificate store's directories (storemap.h):
 * access, open, open64, fopen and fopen64 of our own that move store paths
 * onto a root directory and forward to the C library's functions. */
#define _GNU_SOURCE
#include <storemap.h>
#include <store_prefix.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Built with hidden visibility: what it exports (libstoremap.sym) says so. */
#define STOREMAP_EXPORT __attribute__((visibility("default")))

#define ROOT_MAX 4096

static const char kRemote[] = "/remote";

static pthread_mutex_t root_lock = PTHREAD_MUTEX_INITIALIZER;
static char root[ROOT_MAX];
static int root_set; /* 0 until the root is set or taken from the environment */

/* Copies |text| into the root, without trailing slashes (the mapped rest
 * brings its own).  Caller holds the lock. */
static int store_root(const char *text) {
    size_t len = text == NULL ? 0 : strlen(text);
    if (len >= ROOT_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    while (len > 1 && text[len - 1] == '/') --len;
    if (len != 0) memcpy(root, text, len);
    root[len] = '\0';
    root_set = 1;
    return 0;
}

static void take_root_from_environment(void) {
    if (!root_set) {
        const char *env = getenv("OSTREL_STORE_ROOT");
        if (store_root(env) != 0) store_root(NULL);
    }
}

STOREMAP_EXPORT int storemap_set_root(const char *text) {
    pthread_mutex_lock(&root_lock);
    const int rc = store_root(text);
    pthread_mutex_unlock(&root_lock);
    return rc;
}

STOREMAP_EXPORT int storemap_get_root(char *out, size_t out_size) {
    pthread_mutex_lock(&root_lock);
    take_root_from_environment();
    const size_t len = strlen(root);
    int rc = -1;
    if (out != NULL && len < out_size) {
        memcpy(out, root, len + 1);
        rc = (int)len;
    }
    pthread_mutex_unlock(&root_lock);
    return rc;
}

STOREMAP_EXPORT size_t storemap_prefix_len(const char *path) {
    const size_t base = store_base_prefix_len(path);
    if (base == 0) return 0;
    /* The remote form leads to the same root. */
    const char *p = path + base;
    if (strncmp(p, kRemote, sizeof kRemote - 1) == 0 && (p[sizeof kRemote - 1] == '/' || p[sizeof kRemote - 1] == '\0'))
        return base + sizeof kRemote - 1;
    return base;
}

STOREMAP_EXPORT int storemap_map(const char *path, char *out, size_t out_size) {
    const size_t prefix = storemap_prefix_len(path);
    if (prefix == 0) return 0;
    pthread_mutex_lock(&root_lock);
    take_root_from_environment();
    int rc = 0;
    if (root[0] != '\0') {
        const int n = snprintf(out, out_size, "%s%s", root, path + prefix);
        rc = n >= 0 && (size_t)n < out_size ? 1 : -1;
    }
    pthread_mutex_unlock(&root_lock);
    return rc;
}

/* ---- The interposed functions ------------------------------------------ */

typedef int (*access_fn)(const char *, int);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef int (*open_fn)(const char *, int, ...);

/* The C library's definition of |name|, the next one after ours. */
static void *next_definition(const char *name, void **cache) {
    void *fn = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (fn == NULL) {
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

static void *real_access, *real_open, *real_open64, *real_fopen, *real_fopen64;

/* Where |path| leads: |buf| when it was moved, |path| itself when not, NULL
 * (errno ENAMETOOLONG) when the moved path is too long. */
static const char *target(const char *path, char *buf, size_t size) {
    const int rc = storemap_map(path, buf, size);
    if (rc < 0) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    return rc == 1 ? buf : path;
}

STOREMAP_EXPORT int access(const char *path, int mode) {
    access_fn fn;
    void *sym = next_definition("access", &real_access);
    memcpy(&fn, &sym, sizeof fn); /* a data pointer to a function pointer, as dlsym needs */
    char buf[PATH_MAX];
    const char *where = target(path, buf, sizeof buf);
    return where == NULL ? -1 : fn(where, mode);
}

/* open and open64 alike: the C library's |name| on where |path| leads. */
static int open_fd_mapped(const char *name, void **cache, const char *path, int flags, mode_t mode) {
    open_fn fn;
    void *sym = next_definition(name, cache);
    memcpy(&fn, &sym, sizeof fn);
    char buf[PATH_MAX];
    const char *where = target(path, buf, sizeof buf);
    return where == NULL ? -1 : fn(where, flags, mode);
}

/* The mode argument of an open, which is there only when the flags create. */
static mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

STOREMAP_EXPORT int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_fd_mapped("open", &real_open, path, flags, mode);
}

STOREMAP_EXPORT int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_fd_mapped("open64", &real_open64, path, flags, mode);
}

/* fopen and fopen64 alike: the C library's |name| on where |path| leads. */
static FILE *open_mapped(const char *name, void **cache, const char *path, const char *mode) {
    fopen_fn fn;
    void *sym = next_definition(name, cache);
    memcpy(&fn, &sym, sizeof fn);
    char buf[PATH_MAX];
    const char *where = target(path, buf, sizeof buf);
    return where == NULL ? NULL : fn(where, mode);
}

STOREMAP_EXPORT FILE *fopen(const char *path, const char *mode) { return open_mapped("fopen", &real_fopen, path, mode); }

STOREMAP_EXPORT FILE *fopen64(const char *path, const char *mode) { return open_mapped("fopen64", &real_fopen64, path, mode); }
