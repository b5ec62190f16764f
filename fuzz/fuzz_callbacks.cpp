// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The two application callbacks, for fuzz targets that never dispatch.
#include <ostrel.h>

extern "C" int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }
