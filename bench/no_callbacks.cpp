// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The two callbacks that every program linked with the library provides:
// the benchmarks take their messages themselves, so neither does anything.
#include <ostrel.h>

extern "C" int kiv_cert_rcb_process_notification(msg_handle *) { return 0; }
extern "C" int kiv_cert_rcb_process_response(msg_handle *) { return 0; }
