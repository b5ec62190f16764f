// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The capture files of `ostrel capture` and `ostrel chart`: pcapng of one
// interface whose packets are the bus hub's copies (pcapng.h), written a
// block at a time and read a block at a time, whatever the file's size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace ostrel::tool {

// What names the tool in a capture's section header: "ostrel 1.1.0".
std::string tool_version();

// Writes a capture to a file or, for "-", to the tool's standard output.
// Blocks collect in memory until flush().
class CaptureWriter {
public:
    // Writes to |out| when it takes the tool's standard output.
    explicit CaptureWriter(Output &out) : out_(out) {}
    // Opens |path| (made or truncated) or takes standard output, which must
    // not be a terminal; writes the section header and the interface of
    // the bus at |bus|.  Nullopt on success.
    std::optional<Failure> open(const std::string &path, const std::string &bus);
    ~CaptureWriter();
    // One copy from the hub (its head, then the frame or note) routed at
    // |time_ns|; |dropped|: copies the hub lost since the last packet.
    void packet(uint64_t time_ns, const uint8_t *copy, uint32_t len, uint64_t dropped);
    // The bytes that wait to be written.
    size_t waiting_bytes() const { return pending_.size(); }
    // Writes what has collected; false (errno set) when a write failed.
    bool flush();
    // Flushes and closes; false (errno set) when a write or the close failed.
    bool close();

private:
    // |n| more bytes at the end of what waits to be written.
    uint8_t *grow(size_t n);
    Output &out_;
    int fd_ = -1;  // -1: the tool's standard output
    bool open_ = false;
    std::vector<uint8_t> pending_;
};

// One packet of a capture, copied out of the file.
struct CapturedPacket {
    uint64_t time_us = 0;
    std::vector<uint8_t> data;  // the hub's copy
    uint64_t dropped = 0;       // copies lost just before it
    std::string comment;
};

// Reads the packets of the capture |path| ("-": standard input), at most
// |most| of them (*more tells whether there were more); nullopt with |*why|
// when the file is no pcapng or a block is malformed.
std::optional<std::vector<CapturedPacket>> read_capture(const std::string &path, size_t most, bool *more,
                                                        std::string *why);

}  // namespace ostrel::tool
