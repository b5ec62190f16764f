// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* Stand-in of the platform's system manager: the VDC number comes from the
 * environment variable SYSMGR_VDC, 1 (the default VDC) when it is unset or
 * not a signed decimal that fits 32 bits. */
#include <sysmgr.h>

#include <errno.h>
#include <stdlib.h>

int32_t sysmgr_vdc_get(void) {
    const char *text = getenv("SYSMGR_VDC");
    if (text == NULL || *text == '\0') return 1;
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return 1;
    return (int32_t)value;
}
