// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The LDAP server group query: the group name and its NUL are the whole
// request, the reply opens with the answer word.
#include <cstdint>
#include <cstring>

#include <ostrel.h>
#include <ostrel/wire/cursor.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/requests.h>

#include "../msg/exchange.h"
#include "../msg/payload.h"

namespace ostrel::req {
namespace {

// The answer word; -1 for a reply without payload or with fewer than 4
// bytes, so a failure never reads as "not in use".
uint32_t read_answer(const msg_handle *reply) {
    wire::ReadCursor r(nullptr, 0);
    wire::LdapReply answer;
    if (!msg::payload_cursor(reply, &r) || !wire::decode(r, &answer)) return CERT_RESULT_NONE;
    return answer.answer;
}

uint32_t group_in_use(endpoint ep, const char *group_name) {
    if (group_name == nullptr) return 0;
    const size_t size = wire::ldap_query_size(std::strlen(group_name));
    // The payload length is a 32-bit count; a name that cannot travel whole
    // is refused like a request that cannot be had, and nothing is sent.
    if (size > UINT32_MAX) return CERT_ERR_NO_MEMORY;
    // The caller's name is the payload as it is: no request is built.
    return msg::exchange_and_read(ep, CERT_OPC_LDAP_GROUP_IN_USE,
                                  msg::Request{group_name, static_cast<uint32_t>(size), nullptr}, read_answer);
}

}  // namespace
}  // namespace ostrel::req

extern "C" {

uint32_t is_ldap_server_group_in_use(endpoint ep, const char *group_name) {
    return ostrel::req::group_in_use(ep, group_name);
}

}  // extern "C"
