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
    const char *p = path;
    if (p == NULL) return 0;
    if (strncmp(p, vdc, sizeof vdc - 1) == 0) {
        const char *digits = p + sizeof vdc - 1;
        if (*digits == '-') ++digits;
        const char *q = digits;
        while (*q >= '0' && *q <= '9') ++q;
        if (q == digits) return 0;
        p = q;
    }
    if (strncmp(p, base, sizeof base - 1) != 0) return 0;
    p += sizeof base - 1;
    if (*p != '/' && *p != '\0') return 0;
    return (size_t)(p - path);
}

#endif /* STORE_PREFIX_H */
