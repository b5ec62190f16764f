// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
#include "control_client.h"

#include <cerrno>
#include <cstring>

#include <mts_standin.h>
#include <ostrel_sim_clock.hpp>

#include "road.h"

namespace ostrel::tool {

namespace {

// How long the tool waits to hear who serves a bus: ostrel-simd answers at
// once; a service that does not know the question never does, or the bus
// says at once that nobody serves the address.
constexpr uint32_t kIdentifyWait = 2;

}  // namespace

std::optional<ControlAnswer> control_request(endpoint ep, uint32_t opcode, const std::string &payload,
                                             uint32_t seconds) {
    msg_handle sent, reply;
    const void *data = payload.empty() ? nullptr : payload.data();
    const auto size = static_cast<uint32_t>(payload.size());
    if (mts_send(ep, wire::kControlAddress.bytes, opcode, data, size, &sent, 0, 0) != 0) return std::nullopt;
    // The token has to be read before the sent message is dropped; it is what picks out the answer
    // in receive().
    const uint32_t token = mts_rr_token_get(&sent);
    (void)mts_drop(ep, &sent);
    if (!receive(ep, token, seconds, &reply)) return std::nullopt;
    const auto *p = static_cast<const uint8_t *>(mts_payload_get(&reply));
    // A reply without a payload gets size 0, so reading the status word fails and the call ends in
    // EPROTO.
    wire::ReadCursor r(p, p != nullptr ? mts_payload_size(&reply) : 0);
    ControlAnswer out;
    const bool ok = r.get_u32(&out.status);
    // Copied while the reply is still held, since the cursor points into its payload. A reply of
    // just the four status bytes leaves the body empty.
    if (ok) out.body.assign(r.position(), r.position() + r.remaining());
    (void)mts_drop(ep, &reply);
    // Set only after the drop, so that nothing the drop does to errno can replace EPROTO.
    if (!ok) return errno = EPROTO, std::nullopt;
    return out;
}

std::optional<wire::Identity> ask_identity(endpoint ep, std::optional<wire::ClockState> *clock) {
    const std::optional<ControlAnswer> answer = control_request(ep, wire::kControlIdentify, "", kIdentifyWait);
    // Silence and a refusal are treated alike: either way the service has not said who it is.
    if (!answer || answer->status != 0) return std::nullopt;
    wire::ReadCursor r(answer->body.data(), answer->body.size());
    wire::Identity id{};
    if (!wire::decode(r, &id)) return std::nullopt;
    // The store's state, then the clock, follow in versions that have them.
    wire::StoreState store{};
    wire::ClockState c{};
    // The cursor moves on with each decode, so the store must be read before the clock even though
    // it is not used. If either is absent, |*clock| keeps what the caller put there and the
    // identity still counts.
    if (clock != nullptr && wire::decode(r, &store) && wire::decode(r, &c)) *clock = c;
    return id;
}

// Mode 2 reads |value| as a time; modes other than 0 and 2 read it as an offset in seconds.
std::string clock_note(const std::optional<wire::ClockState> &clock) {
    if (!clock || clock->mode == 0) return "";
    if (clock->mode == 2) return ", clock frozen at " + sim::when_text(wire::signed_u64(clock->value));
    return ", clock offset " + sim::duration_text(wire::signed_u64(clock->value));
}

// Both the name and the flag must match; either alone is not enough.
bool is_simulator(const wire::Identity &id) {
    return std::strcmp(id.name, wire::kSimulatorName) == 0 && (id.flags & wire::kIdentitySimulator) != 0;
}

// A refusal counts as an answer here: |*out| is filled and nullopt returned, so the caller must
// still look at the status. On failure |*out| is left alone.
std::optional<Failure> control_on_bus(const std::string &path, uint32_t opcode, const std::string &payload,
                                      uint32_t seconds, ControlAnswer *out) {
    if (mts_standin_use_bus(path.c_str()) != 0)
        return plain_failure(kExitFailed,
                             "cannot reach ostrel-simd on the bus at " + path + ": " + bus_problem(errno, path));
    const endpoint ep = mts_standin_open();
    const int broken = mts_standin_bus_error(ep);
    std::optional<ControlAnswer> answer;
    if (broken == 0) answer = control_request(ep, opcode, payload, seconds);
    // Saved before the close, which may change errno. An endpoint that was broken from the start
    // sent no request, so its own error is used instead.
    const int err = broken != 0 ? broken : errno;
    mts_standin_close(ep);
    if (answer) {
        *out = std::move(*answer);
        return std::nullopt;
    }
    if (err == EPROTO) return plain_failure(kExitFailed, "the answer on the bus at " + path + " is not ostrel-simd's");
    if (err == ETIMEDOUT)
        return plain_failure(kExitFailed, "ostrel-simd on the bus at " + path + " did not answer within " +
                                              std::to_string(seconds) + " s");
    return plain_failure(kExitFailed, "cannot reach ostrel-simd on the bus at " + path + ": " + bus_problem(err, path));
}

// The status is read as an errno and the body as text: on Linux, status 22 with the body "no"
// gives "ostrel-simd refused: Invalid argument: no".
Failure refusal(const ControlAnswer &answer) {
    return plain_failure(kExitFailed, "ostrel-simd refused: " +
                                          std::string(std::strerror(static_cast<int>(answer.status))) + ": " +
                                          std::string(answer.body.begin(), answer.body.end()));
}

}  // namespace ostrel::tool
