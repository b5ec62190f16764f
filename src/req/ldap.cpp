// The LDAP server group query: the group name and its NUL are the whole
// request, the reply opens with the answer word.
#include <cstdint>
#include <cstring>

#include <ostrel.h>

#include "../common/cursor.h"
#include "../msg/exchange.h"
#include "../msg/payload.h"

extern "C" {

uint32_t is_ldap_server_group_in_use(endpoint ep, const char *group_name) {
    if (group_name == nullptr) return 0;
    const size_t name_len = std::strlen(group_name);
    // The payload length is a 32-bit count; a name that cannot travel whole
    // is refused like a request that cannot be had, and nothing is sent.
    if (name_len >= UINT32_MAX) return CERT_ERR_NO_MEMORY;

    msg_handle reply;
    const uint32_t sent = kiv_send_cert_req_and_recv(ep, group_name, static_cast<uint32_t>(name_len + 1), &reply,
                                                     CERT_OPC_LDAP_GROUP_IN_USE);
    // A failure keeps its nonzero code, so it never reads as "not in use".
    if (sent != 0) return sent;

    uint32_t answer = CERT_RESULT_NONE;  // no payload, or fewer than 4 bytes
    ostrel::ReadCursor r(nullptr, 0);
    uint32_t word;
    if (ostrel::payload_cursor(&reply, &r) && r.get_u32(&word)) answer = word;
    (void)mts_drop(ep, &reply);
    return answer;
}

}  // extern "C"
