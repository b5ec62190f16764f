// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
/* The public header must compile on its own as strict C, its inline
 * helper and version macros too. */
#include <ostrel.h>

int main(void) {
    kiv_cert_info record;
    kiv_remote_names names;
    record.ca_count = CA_FILES_MAX;
    names.remote_name_1[0] = '\0';
    return (int)(sizeof record + sizeof names) == 0 || ostrel_result_text(CERT_ERR_ERRNO(5))[0] == '\0' ||
           !OSTREL_VERSION_AT_LEAST(OSTREL_VERSION_MAJOR, OSTREL_VERSION_MINOR, OSTREL_VERSION_PATCH);
}
