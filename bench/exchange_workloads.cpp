// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A synchronous verification over the messaging stand-in beside its peer,
// a bare round trip through the stand-in that an application could make
// with the mts_* calls alone: send the request (built once), take the
// token, drop the sent message, receive the response, read its status and
// drop it.  One handler answers both, at once, with a fixed 1040-byte
// verification reply; what the verification costs beyond the peer is the
// library's own: building the request and copying the result out.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <mts_standin.h>
#include <ostrel.h>
#include <ostrel/wire/be32.h>
#include <ostrel/wire/replies.h>
#include <ostrel/wire/service.h>

#include "workload.h"

namespace ostrel::bench {
namespace {

constexpr size_t kCertSize = 1200;  // about a PEM certificate of a 2048-bit RSA key

struct Exchange {
    endpoint ep = 0;
    std::vector<uint8_t> cert;
    std::vector<uint8_t> request;  // the peer's, built once
    std::vector<uint8_t> reply;
};

void answer(void *ctx, const mts_standin_request *req) {
    const Exchange &x = *static_cast<const Exchange *>(ctx);
    (void)mts_standin_reply(req, x.reply.data(), static_cast<uint32_t>(x.reply.size()));
}

std::vector<uint8_t> verify_reply() {
    wire::VerifyReply r{};
    r.head = {CERT_REQ_VERIFY, 0, wire::kVerifyReplySize};
    r.result.verify_status = 0;
    static const char detail[] = "ok; subject: CN=host.example.internal,O=Example Operations,C=XX";
    std::memcpy(r.result.verify_detail, detail, sizeof detail);
    std::vector<uint8_t> bytes(wire::kVerifyReplySize);
    wire::WriteCursor w(bytes.data(), bytes.size());
    wire::encode(w, r);
    if (!w.ok()) std::abort();
    return bytes;
}

const Exchange &exchange() {
    static Exchange x = [] {
        Exchange e;
        e.ep = mts_standin_open();
        e.cert.resize(kCertSize);
        for (size_t i = 0; i < kCertSize; ++i) e.cert[i] = static_cast<uint8_t>(i * 7 + 1);
        uint8_t *req = nullptr;
        uint32_t len = 0;
        if (create_kiv_verify_cert_req(e.cert.data(), "DER", kCertSize, 0, &req, &len) != 0) std::abort();
        e.request.assign(req, req + len);
        std::free(req);
        e.reply = verify_reply();
        return e;
    }();
    static const int attached = mts_standin_attach(wire::kServiceAddress.bytes, answer, &x);
    (void)attached;
    return x;
}

void round_trip(const void *ctx) {
    const Exchange &x = *static_cast<const Exchange *>(ctx);
    wire::ServiceAddress dest = wire::kServiceAddress;
    msg_handle sent, reply;
    if (mts_send(x.ep, dest.bytes, CERT_OPC_APP_REQ, x.request.data(), static_cast<uint32_t>(x.request.size()),
                 &sent, 0, 0) == -1)
        std::abort();
    const uint32_t token = mts_rr_token_get(&sent);
    if (token == 0 || mts_drop(x.ep, &sent) == -1) std::abort();
    const wire::RecvOpts opts = wire::response_to(token);
    if (mts_recv(x.ep, &reply, &opts) == -1) std::abort();
    const auto *payload = static_cast<const uint8_t *>(mts_payload_get(&reply));
    const uint32_t size = mts_payload_size(&reply);
    if (payload == nullptr || size < wire::kVerifyReplySize) std::abort();
    uint32_t status = wire::load_be32(payload + offsetof(wire::VerifyReply, result));
    benchmark::DoNotOptimize(status);
    (void)mts_drop(x.ep, &reply);
}

void verify(const void *ctx) {
    const Exchange &x = *static_cast<const Exchange *>(ctx);
    kiv_verify_result result;
    uint32_t status = kiv_verify_cert(x.ep, x.cert.data(), "DER", kCertSize, 0, &result);
    if (status != 0) std::abort();
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(&result);
}

}  // namespace

std::vector<Workload> exchange_workloads() {
    const Exchange &x = exchange();
    return {{"roundtrip/standin", "", 0, round_trip, &x}, {"verify/standin", "roundtrip/standin", 1.1, verify, &x}};
}

}  // namespace ostrel::bench
