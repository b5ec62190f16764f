// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Failures as the tool tells them: a line on standard error and, under
// --json, the error object on standard output.
#include "app.h"

namespace ostrel::tool {

// Any value other than empty or "short" selects the pretty style.
JsonStyle json_style_of(const std::string &value) {
    if (value.empty()) return JsonStyle::off;
    return value == "short" ? JsonStyle::compact : JsonStyle::pretty;
}

// Writes two members, the hexadecimal text under |key| and the plain number under |key|_value.
void put_status(json &j, const std::string &key, uint32_t value) {
    j[key] = hex32(value);
    j[key + "_value"] = value;
}

// |text| is copied to the message before it is moved into the line; the other order would leave
// the message without it.
Failure plain_failure(int exit, std::string text) {
    Failure f;
    f.exit = exit;
    f.message = text;
    f.line = std::move(text);
    return f;
}

Failure result_failure(Peer peer, const std::error_code &ec) {
    ResultTelling told = tell_result(peer, ec);
    Failure f;
    f.code = told.code;
    f.message = std::move(told.meaning);
    f.line = std::move(told.line);
    return f;
}

// Only the joint " (" gets a closing parenthesis. The message stays as it was; the detail is also
// kept apart for error_json.
Failure with_detail(Failure f, const std::string &detail, const char *joint) {
    f.line += joint + detail + (std::string(joint) == " (" ? ")" : "");
    f.detail = detail;
    return f;
}

// Every key is present, null where nothing is known, so a reader need not test for missing
// members.
json error_json(const Failure &f) {
    json e = {{"code", nullptr}, {"code_value", nullptr}, {"name", nullptr}, {"message", f.message},
              {"detail", nullptr}};
    if (f.code) {
        put_status(e, "code", *f.code);
        const std::string_view name = ostrel::result_name(*f.code);
        if (!name.empty()) e["name"] = std::string(name);
    }
    if (f.detail) e["detail"] = *f.detail;
    return {{"error", e}};
}

// Returns the failure's exit code, so that a command can end with "return fail(...)".
int fail(Output &out, const std::string &command, const Failure &f) {
    if (out.json_style() != JsonStyle::off) out.json_line(error_json(f));
    error(out, command, f.line);
    return f.exit;
}

}  // namespace ostrel::tool
