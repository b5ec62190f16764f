// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "support/callbacks.h"

namespace ostrel::test {

CallbackLog &callbacks() {
    static CallbackLog log;
    return log;
}

}  // namespace ostrel::test

extern "C" int kiv_cert_rcb_process_notification(msg_handle *msg) {
    auto &log = ostrel::test::callbacks();
    ++log.notifications;
    log.last_notification = msg;
    if (log.on_notification) log.on_notification(msg);
    return 12345;  // ignored by the dispatcher
}

extern "C" int kiv_cert_rcb_process_response(msg_handle *msg) {
    auto &log = ostrel::test::callbacks();
    ++log.responses;
    log.last_response = msg;
    if (log.on_response) log.on_response(msg);
    return -12345;  // ignored by the dispatcher
}
