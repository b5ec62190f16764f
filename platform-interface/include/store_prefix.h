// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * store_prefix.h - where a path names the runtime certificate store: the
 * one matcher of the store stand-in (libstoremap.so) and the store tests'
 * file system seams.
 */
#ifndef STORE_PREFIX_H
#define STORE_PREFIX_H

#include <stddef.h>
#include <string.h>

/* Length of the runtime store's base directory at the start of |path|:
 * "/kesp/etc/certstore" or "/vdc_N/kesp/etc/certstore" (N a signed decimal),
 * followed by "/" or the end of the path; 0 when |path| starts otherwise. */
static inline size_t store_base_prefix_len(const char *path) {
    static const char base[] = "/kesp/etc/certstore";
    static const char vdc[] = "/vdc_";
    size_t n = 0; /* the bytes of |path| matched so far */
    if (path == NULL) return 0;
    if (strncmp(path, vdc, sizeof vdc - 1) == 0) {
        n = sizeof vdc - 1;
        if (path[n] == '-') ++n;
        const size_t digits = n;
        while (path[n] >= '0' && path[n] <= '9') ++n;
        if (n == digits) return 0;
    }
    if (strncmp(path + n, base, sizeof base - 1) != 0) return 0;
    n += sizeof base - 1;
    if (path[n] != '/' && path[n] != '\0') return 0;
    return n;
}

#endif /* STORE_PREFIX_H */
