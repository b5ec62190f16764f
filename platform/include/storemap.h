// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * storemap.h - off-platform stand-in for the runtime certificate store's
 * place in the file system.
 *
 * On the platform the runtime store lives at fixed absolute directories
 * ("/kesp/etc/certstore/", "/vdc_N/kesp/etc/certstore/", each also with
 * "remote/").  A development machine has no such directories, and the
 * library keeps its fixed paths and reads no setting, so libstoremap.so
 * stands in for the file system instead: it defines access, open, open64,
 * fopen and fopen64, moves every path under one of those directories onto a
 * root directory of our choosing, and hands every other path to the C
 * library unchanged.  A process gets the mapping by linking libstoremap.so before
 * the C library (any executable that names it on its link line does).
 *
 * The mapping: "/kesp/etc/certstore" or "/vdc_N/kesp/etc/certstore" (N a
 * signed decimal), optionally followed by "/remote", is the prefix; what
 * follows it is appended to the root.  The plain and the remote form of
 * every VDC's runtime store therefore all lead to the one root, the store
 * that the certificate service simulator serves:
 *   /kesp/etc/certstore/root-ca.pem          -> ROOT/root-ca.pem
 *   /vdc_3/kesp/etc/certstore/remote/x.pem   -> ROOT/x.pem
 *
 * The root is set with storemap_set_root; until then it is taken from the
 * environment variable OSTREL_STORE_ROOT.  With no root, nothing is mapped.
 * Every function is safe to call from several threads.
 */
#ifndef STOREMAP_H
#define STOREMAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the root directory that store paths are moved to; NULL or "" turns
 * the mapping off.  Returns 0, or -1 (errno ENAMETOOLONG) for a root of
 * 4096 bytes or more, which leaves the mapping as it was. */
int storemap_set_root(const char *root);

/* Copies the current root (empty when there is none) into |out|.  Returns
 * its length, or -1 when |out_size| cannot hold it. */
int storemap_get_root(char *out, size_t out_size);

/* Length of the store prefix at the start of |path| (the characters that
 * the mapping replaces), or 0 when |path| is not under a runtime store
 * directory. */
size_t storemap_prefix_len(const char *path);

/* Writes where |path| leads into |out|.  Returns 1 when the path was moved
 * onto the root, 0 when it is left as it is (not a store path, or no root;
 * |out| is then untouched), -1 when the moved path does not fit |out_size|. */
int storemap_map(const char *path, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif /* STOREMAP_H */
