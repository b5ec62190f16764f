// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/*
 * sysmgr_standin.h - the control of the system manager stand-in
 * (libsysmgr.so), for programs that run the library off the platform.
 */
#ifndef SYSMGR_STANDIN_H
#define SYSMGR_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes sysmgr_vdc_get return |vdc| from now on, in place of what the
 * environment variable SYSMGR_VDC says. */
void sysmgr_standin_set_vdc(int32_t vdc);

#ifdef __cplusplus
}
#endif

#endif /* SYSMGR_STANDIN_H */
