// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// ostrel sync: the point that a test waits on after it changed the store,
// instead of a sleep.  It returns once ostrel-simd has read every change
// made before it (the daemon and every worker) and handed every
// notification they caused to each subscriber's queue (ostrel_sim_control.hpp).
#include <string>

#include "control_client.h"
#include "ops_commands.h"
#include "road.h"

namespace ostrel::tool {

namespace {

// The extra wait for the answer once the daemon's own wait is over.
constexpr uint32_t kAnswerMargin = 2;  // seconds

}  // namespace

int run_sync(const Globals &g, const SyncArgs &a) {
    const char *cmd = "sync";
    Failure failure;
    const std::optional<Road> road = choose_road(g, /*bus_only=*/true, &failure);
    if (!road) return fail(*g.out, cmd, failure);
    if (g.verbose) error(*g.out, "", "using the bus at " + road->bus + " (" + road->why + ")");
    std::string wait(4, '\0');
    wire::WriteCursor w(reinterpret_cast<uint8_t *>(wait.data()), wait.size());
    w.put_u32(a.timeout * 1000);
    ControlAnswer ans;
    const uint32_t answer_wait = a.timeout + kAnswerMargin;
    if (const std::optional<Failure> f = control_on_bus(road->bus, wire::kControlSync, wait, answer_wait, &ans))
        return fail(*g.out, cmd, *f);
    if (ans.status != 0) return fail(*g.out, cmd, refusal(ans));
    wire::ReadCursor r(ans.body.data(), ans.body.size());
    wire::StoreState state{};
    if (!wire::decode(r, &state))
        return fail(*g.out, cmd,
                    plain_failure(kExitFailed, "the sync answer on the bus at " + road->bus + " does not read"));
    const uint64_t generation = wire::join_u64(state.generation), sent = wire::join_u64(state.notifications);
    if (g.json())
        g.out->json_line({{"generation", generation}, {"notifications", sent}});
    else
        g.out->write("synced: store generation " + std::to_string(generation) + ", " + std::to_string(sent) +
                      " notification(s) sent\n");
    return kExitOk;
}

}  // namespace ostrel::tool
