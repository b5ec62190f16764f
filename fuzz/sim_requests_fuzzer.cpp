// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The simulator's request handling on arbitrary payloads: whatever comes,
// it answers with a reply of its request's shape (or, for the LDAP query and
// unknown opcodes, a 4-byte answer or none) and reads nothing outside the
// payload, which sits in a block of exactly its size.  The first input byte
// picks the opcode.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ostrel.h>
#include <ostrel/wire/certinfo.h>
#include <ostrel/wire/replies.h>
#include <ostrel_sim.hpp>

#include "fuzz_support.h"

namespace {

ostrel::sim::Service *service = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    ostrel::fuzz::silence_stdout();  // the encoder's trace lines
    service = new ostrel::sim::Service(ostrel::sim::demo_store_dir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const uint32_t opcodes[] = {CERT_OPC_APP_REQ, CERT_OPC_APP_REQ_REMOTE, CERT_OPC_LDAP_GROUP_IN_USE,
                                       CERT_OPC_NOTIFY_1};
    const uint32_t opcode = opcodes[data[0] % 4];
    const size_t len = size - 1;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(payload.get(), data + 1, len);

    const ostrel::sim::Reply reply = service->answer(opcode, payload.get(), len);
    switch (opcode) {
    case CERT_OPC_APP_REQ: {
        FUZZ_CHECK(reply.has_value());
        const size_t n = reply->size();
        // A verification, revocation or certificate information reply.
        FUZZ_CHECK(n >= ostrel::wire::kCertInfoHeadSize);
        if (n == ostrel::wire::kVerifyReplySize || n == ostrel::wire::kRevocationReplySize)
            FUZZ_CHECK(ostrel::wire::load_be32(reply->data() + offsetof(ostrel::wire::ReplyHead, reply_len)) == n);
        // The detail text ends inside the reply.
        if (n == ostrel::wire::kVerifyReplySize) FUZZ_CHECK(reply->back() == 0);
        break;
    }
    case CERT_OPC_APP_REQ_REMOTE:
        FUZZ_CHECK(reply.has_value() && reply->size() == ostrel::wire::kVerifyReplySize);
        FUZZ_CHECK(ostrel::wire::load_be32(reply->data()) == CERT_REQ_VERIFY);
        break;
    case CERT_OPC_LDAP_GROUP_IN_USE:
        FUZZ_CHECK(!reply.has_value() || reply->size() == 4);
        break;
    default:
        FUZZ_CHECK(!reply.has_value());
        break;
    }
    return 0;
}
