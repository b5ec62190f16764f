// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Capture files: pcapng blocks (pcapng.h) to a file or standard output,
// and back.
#include "capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pcapng.h"
#include <ostrel_version.h>

#include "bus_frame.h"

namespace ostrel::tool {

namespace pcapng = ostrel::wire::pcapng;

namespace {

pcapng::Option text_option(uint16_t code, const std::string &text) {
    return {code, text.data(), static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFC))};
}

std::string os_text() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    return std::string(u.sysname) + " " + u.release;
}

// A block's length may not pass this: far above the largest packet (a copy
// of the largest frame, with its head and options).
constexpr uint32_t kMaxBlock = 1u << 20;

}  // namespace

std::string tool_version() { return std::string("ostrel ") + OSTREL_VERSION_STRING; }

std::optional<Failure> CaptureWriter::open(const std::string &path, const std::string &bus) {
    if (path == "-") {
        if (Output::is_terminal())
            return plain_failure(kExitUsage, "will not write a capture to a terminal; name a file, or pipe it on");
    } else {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0) return plain_failure(kExitInput, path + ": cannot write: " + std::strerror(errno));
    }
    open_ = true;
    const std::string appl = tool_version(), os = os_text(), name = "ostrel-bus", where = "the bus at " + bus;
    const pcapng::Option shb[] = {text_option(pcapng::kOptShbOs, os), text_option(pcapng::kOptShbUserAppl, appl)};
    const uint8_t microseconds = 6;
    const pcapng::Option idb[] = {text_option(pcapng::kOptIfName, name),
                                  text_option(pcapng::kOptIfDescription, where),
                                  {pcapng::kOptIfTsresol, &microseconds, 1}};
    const size_t shb_size = pcapng::section_header_size(shb), idb_size = pcapng::interface_size(idb);
    pcapng::LeWriter w(grow(shb_size + idb_size), shb_size + idb_size);
    pcapng::put_section_header(w, shb);
    pcapng::put_interface(w, pcapng::kLinkTypeUser0, mts_bus::kMaxPayload, idb);
    if (!flush()) return plain_failure(kExitInput, (path == "-" ? "standard output" : path) +
                                                       ": cannot write: " + std::strerror(errno));
    return std::nullopt;
}

CaptureWriter::~CaptureWriter() {
    if (fd_ >= 0) ::close(fd_);
}

uint8_t *CaptureWriter::grow(size_t n) {
    pending_.resize(pending_.size() + n);
    return pending_.data() + pending_.size() - n;
}

void CaptureWriter::packet(uint64_t time_ns, const uint8_t *copy, uint32_t len, uint64_t dropped) {
    std::string comment;
    uint8_t count[8];  // the drop count in the file's byte order
    std::vector<pcapng::Option> opts;
    if (dropped != 0) {
        comment = std::to_string(dropped) + (dropped == 1 ? " copy" : " copies") + " dropped by the bus before this one";
        for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(dropped >> (8 * i));
        opts.push_back(text_option(pcapng::kOptComment, comment));
        opts.push_back({pcapng::kOptEpbDropCount, count, sizeof count});
    }
    const size_t n = pcapng::packet_size(len, opts);
    pcapng::LeWriter w(grow(n), n);
    pcapng::put_packet(w, time_ns / 1000, copy, len, opts);
}

bool CaptureWriter::flush() {
    if (pending_.empty()) return true;
    bool ok = true;
    if (fd_ < 0) {
        Output::write(std::string(pending_.begin(), pending_.end()));
        Output::flush();
        ok = Output::good();
        if (!ok) errno = EPIPE;
    } else {
        size_t at = 0;
        while (at < pending_.size()) {
            const ssize_t w = ::write(fd_, pending_.data() + at, pending_.size() - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                ok = false;
                break;
            }
            at += static_cast<size_t>(w);
        }
    }
    pending_.clear();
    return ok;
}

bool CaptureWriter::close() {
    bool ok = flush();
    const int err = errno;
    if (fd_ >= 0 && ::close(fd_) != 0 && ok) ok = false;
    else if (!ok) errno = err;
    fd_ = -1;
    return ok;
}

// ---- Reading ---------------------------------------------------------------

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const {
        if (f != stdin) std::fclose(f);
    }
};

// Reads the next block of |in| into |block|; 0 at a clean end, 1 for a
// block, -1 with |*why| for a malformed one.
int next_block(std::FILE *in, pcapng::ByteOrder order, bool first, std::vector<uint8_t> &block, std::string *why) {
    uint8_t head[8];
    const size_t got = std::fread(head, 1, sizeof head, in);
    if (got == 0 && !first && std::feof(in)) return 0;
    if (got != sizeof head) return *why = first ? "it is empty or too short for pcapng" : "it ends inside a block", -1;
    if (first) {  // the section header tells the order; its type reads the same in both
        if (pcapng::ByteOrder{}.u32(head) != pcapng::kSectionHeaderType) return *why = "it is no pcapng file", -1;
        uint8_t magic[4];
        if (std::fread(magic, 1, 4, in) != 4) return *why = "it ends inside a block", -1;
        order.big = pcapng::ByteOrder{}.u32(magic) != pcapng::kByteOrderMagic;
        block.assign(head, head + 8);
        block.insert(block.end(), magic, magic + 4);
    } else {
        block.assign(head, head + 8);
    }
    const uint32_t total = order.u32(head + 4);
    if (total < 12 + block.size() - 8 || total % 4 != 0 || total > kMaxBlock)
        return *why = "a block has a length of " + std::to_string(total), -1;
    const size_t had = block.size();
    block.resize(total);
    if (std::fread(block.data() + had, 1, total - had, in) != total - had) return *why = "it ends inside a block", -1;
    if (order.u32(block.data() + total - 4) != total) return *why = "a block's two lengths differ", -1;
    return 1;
}

}  // namespace

std::optional<std::vector<CapturedPacket>> read_capture(const std::string &path, size_t most, bool *more,
                                                        std::string *why) {
    const std::string name = input_name(path);
    std::unique_ptr<std::FILE, FileCloser> in;
    if (path == "-") {
        in.reset(stdin);
    } else {
        // What is checked is what was opened: a FIFO put in place of the
        // file after a check by name would hold the reader.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return *why = path + ": " + std::strerror(errno), std::nullopt;
        struct stat st{};
        const bool stated = fstat(fd, &st) == 0;
        if (!stated || !S_ISREG(st.st_mode)) {
            const std::string problem = stated ? "not a regular file" : std::strerror(errno);
            ::close(fd);
            return *why = path + ": " + problem, std::nullopt;
        }
        in.reset(fdopen(fd, "rb"));
        if (!in) {
            const std::string problem = std::strerror(errno);
            ::close(fd);
            return *why = path + ": " + problem, std::nullopt;
        }
    }
    std::vector<CapturedPacket> out;
    std::vector<uint8_t> block;
    std::vector<uint16_t> links;  // the link type of each interface of the section
    pcapng::ByteOrder order;
    *more = false;
    for (bool first = true;; first = false) {
        std::string problem;
        const int rc = next_block(in.get(), order, first, block, &problem);
        if (rc == 0) break;
        if (rc < 0) return *why = name + ": " + problem, std::nullopt;
        const uint32_t type = pcapng::ByteOrder{}.u32(block.data()) == pcapng::kSectionHeaderType
                                  ? pcapng::kSectionHeaderType
                                  : order.u32(block.data());
        if (type == pcapng::kSectionHeaderType) {
            if (!pcapng::section_order(block.data(), block.size(), &order))
                return *why = name + ": a section header of a byte order or version not known", std::nullopt;
            links.clear();
        } else if (type == pcapng::kInterfaceType) {
            if (block.size() < pcapng::kInterfaceFixed + pcapng::kTrailer)
                return *why = name + ": an interface block is cut short", std::nullopt;
            links.push_back(order.u16(block.data() + pcapng::kOffLinkType));
        } else if (type == pcapng::kEnhancedPacketType) {
            pcapng::Packet p;
            if (!pcapng::parse_packet(block.data(), block.size(), order, &p))
                return *why = name + ": a packet block is malformed", std::nullopt;
            if (p.interface >= links.size()) return *why = name + ": a packet of no interface", std::nullopt;
            if (links[p.interface] != pcapng::kLinkTypeUser0) continue;  // not the bus's
            if (out.size() == most) {
                *more = true;
                break;
            }
            CapturedPacket c;
            c.time_us = p.time;
            c.data.assign(p.data, p.data + p.captured);
            c.dropped = p.dropped;
            if (p.comment != nullptr) c.comment.assign(p.comment, strnlen(p.comment, p.comment_len));
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace ostrel::tool
