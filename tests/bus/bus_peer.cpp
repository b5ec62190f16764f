// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// bus_peer: one process on the messaging bus, driven line by line on
// standard input, answering line by line on standard output, so that the
// bus tests can place clients and services in processes of their own.
//
//   bus_peer [--uid N] client          open an endpoint on $MTS_STANDIN_BUS
//     register OPC                     -> "ok" | "errno E"
//     request ADDR OPC TEXT WAIT       send, receive the response by token:
//                                      -> "reply OPC TEXT" | "errno E"
//     send ADDR OPC TEXT               -> "sent TOKEN" | "errno E"
//     recv WAIT                        the oldest message: "msg OPC R TEXT" | "errno E"
//     response TOKEN WAIT              the response with TOKEN: "reply OPC TEXT" | "errno E"
//     drain WAIT                       receives until nothing comes within WAIT
//                                      seconds, notifications numbered "N:...":
//                                      -> "got COUNT in-order 0|1 last N lost LOST"
//   bus_peer serve ADDR [--silent] [--delay-ms N]
//                                      attach at ADDR (16 hex digits); answer
//                                      each request with "echo:" + its text
//                                      -> "ready" | "errno E"
//     notify OPC TEXT                  -> "notified N"
// End of input ends the process (a service detaches first).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <mts.h>
#include <mts_standin.h>

namespace {

bool g_silent = false;
int g_delay_ms = 0;

void say(const std::string &line) {
    std::cout << line << std::endl;  // flushed: the test waits for it
}

bool parse_addr(const std::string &hex, uint8_t out[8]) {
    if (hex.size() != 16) return false;
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

std::string text_of(const msg_handle &m) {
    const void *p = mts_payload_get(&m);
    return p == nullptr ? "(none)" : std::string(static_cast<const char *>(p), mts_payload_size(&m));
}

void echo(void *, const mts_standin_request *req) {
    if (g_silent) return;
    if (g_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
    const std::string out = "echo:" + std::string(reinterpret_cast<const char *>(req->payload), req->payload_len);
    mts_standin_reply(req, out.data(), static_cast<uint32_t>(out.size()));
}

int send_text(endpoint ep, const std::string &addr, uint32_t opc, const std::string &text, uint32_t *token) {
    uint8_t dest[8];
    msg_handle sent;
    if (!parse_addr(addr, dest) || mts_send(ep, dest, opc, text.data(), static_cast<uint32_t>(text.size()), &sent, 0, 0) == -1)
        return -1;
    *token = mts_rr_token_get(&sent);
    mts_drop(ep, &sent);
    return *token == 0 ? -1 : 0;
}

void receive(endpoint ep, uint32_t token, uint32_t wait, bool full) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, token, wait);
    msg_handle m;
    if (mts_recv(ep, &m, opts) == -1) return say("errno " + std::to_string(errno));
    say((full ? "msg " : "reply ") + std::to_string(mts_opc_get(&m)) + (full ? (mts_is_response(&m) ? " 1 " : " 0 ") : " ") +
        text_of(m));
    mts_drop(ep, &m);
}

void drain(endpoint ep, uint32_t wait) {
    uint8_t opts[MTS_STANDIN_RECV_OPTS_SIZE];
    mts_standin_recv_opts(opts, 0, wait);
    msg_handle m;
    long count = 0, last = -1;
    bool in_order = true;
    while (mts_recv(ep, &m, opts) == 0) {
        const long n = std::atol(text_of(m).c_str());
        in_order = in_order && n > last;
        last = n;
        ++count;
        mts_drop(ep, &m);
    }
    say("got " + std::to_string(count) + " in-order " + (in_order ? "1" : "0") + " last " + std::to_string(last) +
        " lost " + std::to_string(mts_standin_notifications_lost(ep)));
}

void client_command(endpoint ep, const std::string &line) {
    std::istringstream in(line);
    std::string cmd, addr, text;
    uint32_t opc = 0, wait = 0, token = 0;
    in >> cmd;
    if (cmd == "register") {
        in >> opc;
        say(mts_options_set(ep, opc, 17) == -1 ? "errno " + std::to_string(errno) : "ok");
    } else if (cmd == "request" && (in >> addr >> opc >> text >> wait)) {
        if (send_text(ep, addr, opc, text, &token) != 0) return say("errno " + std::to_string(errno));
        receive(ep, token, wait, false);
    } else if (cmd == "send" && (in >> addr >> opc >> text)) {
        say(send_text(ep, addr, opc, text, &token) != 0 ? "errno " + std::to_string(errno)
                                                         : "sent " + std::to_string(token));
    } else if (cmd == "recv" && (in >> wait)) {
        receive(ep, 0, wait, true);
    } else if (cmd == "response" && (in >> token >> wait)) {
        receive(ep, token, wait, false);
    } else if (cmd == "drain" && (in >> wait)) {
        drain(ep, wait);
    } else {
        say("bad command");
    }
}

int run_client() {
    const endpoint ep = mts_standin_open();
    const int err = mts_standin_bus_error(ep);
    say(err == 0 ? "open" : "errno " + std::to_string(err));
    std::string line;
    while (std::getline(std::cin, line)) client_command(ep, line);
    mts_standin_close(ep);
    return 0;
}

int run_service(const std::string &addr_hex) {
    uint8_t addr[8];
    if (!parse_addr(addr_hex, addr)) return 2;
    if (mts_standin_attach(addr, echo, nullptr) != 0) {
        say("errno " + std::to_string(errno));
        return 1;
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, text;
        uint32_t opc = 0;
        if (in >> cmd >> opc >> text && cmd == "notify")
            say("notified " + std::to_string(mts_standin_notify(opc, text.data(), static_cast<uint32_t>(text.size()))));
        else
            say("bad command");
    }
    mts_standin_detach(addr);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--uid") == 0) {
        if (setuid(static_cast<uid_t>(std::atoi(argv[i + 1]))) != 0) return 3;
        i += 2;
    }
    if (i < argc && std::strcmp(argv[i], "client") == 0) return run_client();
    if (i + 1 < argc && std::strcmp(argv[i], "serve") == 0) {
        for (int k = i + 2; k < argc; ++k) {
            if (std::strcmp(argv[k], "--silent") == 0) g_silent = true;
            if (std::strcmp(argv[k], "--delay-ms") == 0 && k + 1 < argc) g_delay_ms = std::atoi(argv[k + 1]);
        }
        return run_service(argv[i + 1]);
    }
    std::fprintf(stderr, "usage: bus_peer [--uid N] client | serve ADDR [--silent] [--delay-ms N]\n");
    return 2;
}
