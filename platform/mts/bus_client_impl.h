// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The bus backend's insides, shared by the units that make it up: the
// connection to the hub and the bus it goes to (bus_connect.cpp), the
// endpoints and sending (bus_endpoints.cpp), receiving into an endpoint's
// inbox and waiting for the hub's answers (bus_inbox.cpp), and the bus
// service of this process (bus_service.cpp).
//
// An endpoint is one connection to the hub.  No thread reads it in the
// background: whoever waits (mts_recv, an acknowledgement) reads the socket
// itself, one thread at a time, and keeps what it did not ask for in the
// endpoint's inbox.  A service is one more connection, with a reader thread
// that calls the handlers.  Every wait is bounded by what its caller asked.
//
// A connection belongs to the process that made it.  After fork() the
// child shares the parent's sockets, so it must not use them: its copies of
// the parent's endpoints fail with EBADF (closing one only lets go of the
// copy), and it serves no address until it attaches one on a connection of
// its own.
#pragma once

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../bus/bus_frame.h"
#include "bus_client.h"
#include "messages.h"

namespace mts_bus {

namespace client_parts {

using Clock = std::chrono::steady_clock;
using mts_standin::MessageId;
using Addr = std::array<uint8_t, kAddrSize>;

constexpr endpoint kEndpointBits = 0x80000000u;
constexpr endpoint kServiceBits = 0xC0000000u;
constexpr endpoint kKindMask = 0xC0000000u;
constexpr endpoint kNumberMask = 0x3FFFFFFFu;
// A control call (greeting, option, attach) waits this long for the hub;
// a send this long for room in the socket.
constexpr auto kControlWait = std::chrono::seconds(2);
constexpr auto kSendWait = std::chrono::seconds(1);

// The next value of a counter of tokens or sequences, which skips 0.
inline uint32_t take_nonzero(uint32_t *counter) {
    if (*counter == 0) *counter = 1;
    return (*counter)++;
}

// Milliseconds left until |deadline|, 0 once it passed, for poll().
int ms_until(Clock::time_point deadline);
// Sends one frame, waiting at most kSendWait for room.  0 or an errno.
int send_bounded(int fd, const Header &h, const void *payload);
// A connection to |path| in |*fd| that the hub took and greeted within
// kControlWait.
Err connect_greeted(const std::string &path, int *fd);

// The bus that mts_standin_use_bus chose, once it was called.
struct ChosenBus {
    std::mutex mu;
    bool chosen = false;
    std::string path;  // "": in process
};
ChosenBus &chosen_bus();
// The bus that new endpoints and services use: the chosen one, else the
// one MTS_STANDIN_BUS names; "" for none.  |*named_by| says which.
std::string bus_in_use(std::string *named_by = nullptr);

// A message of the one table (messages.h) that came or went on the bus.
MessageId add_message(mts_standin::Message m);

// A waiting message (|msg| nonzero) or a request the hub could not deliver.
struct Item {
    uint64_t msg;
    uint32_t token;
    bool is_response;
    int failure;
};

struct Endpoint {
    pid_t owner = getpid();  // the process that connected it: only it uses it
    std::string path, named_by;  // its bus socket and what named it (bus_of)
    int fd = -1;
    int broken = 0;  // the errno that ended the connection
    std::mutex mu;
    std::condition_variable cv;
    bool reading = false;  // a thread is reading the socket
    std::deque<Item> inbox;
    std::map<uint32_t, uint32_t> options;
    std::map<uint32_t, uint32_t> acks;
    uint32_t next_token = 1;
    uint32_t next_seq = 1;
    std::vector<uint8_t> scratch;
    int rcv_timeout_ms = 0;  // SO_RCVTIMEO as set; 0: none yet
    bool closed = false;     // by mts_standin_close
    mts_standin::GivenUp given_up;
    uint32_t notifications_lost = 0;  // as the hub last told
    ~Endpoint() {
        if (fd >= 0) close(fd);
    }
};

struct Endpoints {
    std::mutex mu;
    std::map<endpoint, std::shared_ptr<Endpoint>> map;
    uint32_t next = 1;
};
Endpoints &endpoints();
// The endpoint |ep| of this process: null for none, and for one that a
// parent process opened before it forked this one.
std::shared_ptr<Endpoint> find_endpoint(endpoint ep);

// Releases the messages of |items|, which nobody will receive.
template <typename Items>
void release_items(Items &items) {
    std::vector<MessageId> ids;
    for (const Item &i : items)
        if (i.msg != 0) ids.push_back(i.msg);
    mts_standin::messages().release_all(ids);
    items.clear();
}
// Sends a control frame on |e| and waits for its acknowledgement: the
// hub's answer, or why there was none.
Err control(Endpoint &e, Header h);

}  // namespace client_parts

}  // namespace mts_bus
