// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * sysmgr.h - the platform's system manager, as the certificate library uses it.
 *
 * Off the platform libsysmgr.so is a stand-in of our own: sysmgr_vdc_get
 * returns the VDC that sysmgr_standin_set_vdc (sysmgr_standin.h) set, else
 * the signed decimal in the environment variable SYSMGR_VDC, or 1 (the
 * default VDC) when it is unset or not a number.
 */
#ifndef SYSMGR_H
#define SYSMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The VDC number of the calling process; 1 is the default VDC. */
int32_t sysmgr_vdc_get(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSMGR_H */
