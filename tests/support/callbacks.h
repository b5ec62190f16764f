// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The two application callbacks, as the tests define them: they record what
// the dispatcher handed them and run an optional hook.
#pragma once

#include <functional>

#include <ostrel.h>

namespace ostrel::test {

struct CallbackLog {
    int notifications = 0;
    int responses = 0;
    msg_handle *last_notification = nullptr;
    msg_handle *last_response = nullptr;
    std::function<void(msg_handle *)> on_notification;
    std::function<void(msg_handle *)> on_response;
};

// The log the callbacks write to; reset it with callbacks() = {}.
CallbackLog &callbacks();

}  // namespace ostrel::test
