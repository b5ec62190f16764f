// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* Stand-in of the platform's system manager: the VDC number is the one
 * sysmgr_standin_set_vdc set, else the one in the environment variable
 * SYSMGR_VDC, else 1 (the default VDC) when it is unset or not a signed
 * decimal that fits 32 bits. */
#include <sysmgr.h>
#include <sysmgr_standin.h>

#include <errno.h>
#include <stdlib.h>

/* The VDC that sysmgr_standin_set_vdc set, once it was called: read and
 * written atomically, as any thread may ask. */
static int32_t set_vdc;
static int vdc_is_set;

void sysmgr_standin_set_vdc(int32_t vdc) {
    __atomic_store_n(&set_vdc, vdc, __ATOMIC_RELAXED);
    __atomic_store_n(&vdc_is_set, 1, __ATOMIC_RELEASE);
}

int32_t sysmgr_vdc_get(void) {
    if (__atomic_load_n(&vdc_is_set, __ATOMIC_ACQUIRE)) return __atomic_load_n(&set_vdc, __ATOMIC_RELAXED);
    const char *text = getenv("SYSMGR_VDC");
    if (text == NULL || *text == '\0') return 1;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return 1;
    return (int32_t)value;
}
