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

// The option gets a pointer into |text|, so the caller keeps the string alive until the block is
// put; that is why open() and packet() hold theirs in named locals. 0xFFFC (65532) is the largest
// multiple of 4 that a 16-bit length holds: a text of 70000 bytes is cut there, where the bare
// cast would wrap to 4464.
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
        if (out_.is_terminal())
            return plain_failure(kExitUsage, "will not write a capture to a terminal; name a file, or pipe it on");
    } else {
        // O_TRUNC empties an existing file here, before the first block is made, so a failure
        // further on does not bring the old contents back.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd_ < 0) return plain_failure(kExitInput, path + ": cannot write: " + std::strerror(errno));
    }
    open_ = true;
    // Named strings and not temporaries, since the options below point into them until both blocks
    // are put.
    const std::string appl = tool_version(), os = os_text(), name = "ostrel-bus", where = "the bus at " + bus;
    const pcapng::Option shb[] = {text_option(pcapng::kOptShbOs, os), text_option(pcapng::kOptShbUserAppl, appl)};
    // The exponent of the time unit, 10^-6 s; packet() divides its nanoseconds by 1000 to match,
    // and the two must change together.
    const uint8_t microseconds = 6;
    const pcapng::Option idb[] = {text_option(pcapng::kOptIfName, name),
                                  text_option(pcapng::kOptIfDescription, where),
                                  {pcapng::kOptIfTsresol, &microseconds, 1}};
    // The exact sizes come first, so that both blocks go into one stretch from grow(). The section
    // header precedes the interface, and both precede any packet, as a reader needs them in that
    // order.
    const size_t shb_size = pcapng::section_header_size(shb), idb_size = pcapng::interface_size(idb);
    pcapng::LeWriter w(grow(shb_size + idb_size), shb_size + idb_size);
    pcapng::put_section_header(w, shb);
    pcapng::put_interface(w, pcapng::kLinkTypeUser0, mts_bus::kMaxCopyFrame, idb);
    // Flushed at once, so that an output that cannot be written fails here and not after packets
    // have been gathered.
    if (!flush()) return plain_failure(kExitInput, (path == "-" ? "standard output" : path) +
                                                       ": cannot write: " + std::strerror(errno));
    return std::nullopt;
}

// Closes without flushing: packets still waiting are not written unless flush() or close() ran
// before. close() sets fd_ to -1, so the descriptor is not closed twice.
CaptureWriter::~CaptureWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// With 100 bytes waiting, grow(28) makes it 128 and returns the address of byte 100. The resize
// may move the buffer, so the pointer holds only until the next call and must be filled before it.
uint8_t *CaptureWriter::grow(size_t n) {
    pending_.resize(pending_.size() + n);
    return pending_.data() + pending_.size() - n;
}

void CaptureWriter::packet(uint64_t time_ns, const uint8_t *copy, uint32_t len, uint64_t dropped) {
    std::string comment;
    uint8_t count[8];  // the drop count in the file's byte order
    std::vector<pcapng::Option> opts;
    // Without drops the packet carries no options. Otherwise the count goes in twice: as a comment
    // for people and as a number for programs.
    if (dropped != 0) {
        comment = std::to_string(dropped) + (dropped == 1 ? " copy" : " copies") + " dropped by the bus before this one";
        // Lowest byte first, as LeWriter writes the rest: 258 drops become 02 01 00 00 00 00 00
        // 00.
        for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(dropped >> (8 * i));
        opts.push_back(text_option(pcapng::kOptComment, comment));
        opts.push_back({pcapng::kOptEpbDropCount, count, sizeof count});
    }
    const size_t n = pcapng::packet_size(len, opts);
    pcapng::LeWriter w(grow(n), n);
    // Whole microseconds, rounded down: 1999 ns is written as 1.
    pcapng::put_packet(w, time_ns / 1000, copy, len, opts);
}

bool CaptureWriter::flush() {
    if (pending_.empty()) return true;
    bool ok = true;
    if (fd_ < 0) {
        out_.write(std::string(pending_.begin(), pending_.end()));
        out_.flush();
        ok = out_.good();
        // A stream's state carries no errno of its own, so one is set for callers that print
        // strerror(errno).
        if (!ok) errno = EPIPE;
    } else {
        size_t at = 0;
        while (at < pending_.size()) {
            // A write may take only part: of 1000 bytes it takes 600, |at| becomes 600 and the
            // next round asks for 400. An interrupted call is simply repeated.
            const ssize_t w = ::write(fd_, pending_.data() + at, pending_.size() - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write of 0 bytes sets no errno; stopping on it also keeps the loop from
                // spinning.
                if (w == 0) errno = EIO;
                ok = false;
                break;
            }
            at += static_cast<size_t>(w);
        }
    }
    // Emptied after a failure too, so a later flush() does not repeat the bytes and reports true
    // if nothing new waits; the caller has to act on the first false.
    pending_.clear();
    return ok;
}

bool CaptureWriter::close() {
    bool ok = flush();
    // ::close() may overwrite errno. The first failure is the one to report: after a failed flush
    // its errno is put back, and the error of ::close() shows only when the flush went well.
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
        // Standard input belongs to the process, not to the reader, so it stays open.
        if (f != stdin) std::fclose(f);
    }
};

// Reads the next block of |in| into |block|; 0 at a clean end, 1 for a
// block, -1 with |*why| for a malformed one.  The first block, a section
// header, tells |*order|.
int next_block(std::FILE *in, pcapng::ByteOrder *order, bool first, std::vector<uint8_t> &block, std::string *why) {
    uint8_t head[8];
    const size_t got = std::fread(head, 1, sizeof head, in);
    // End of file is clean only between blocks and after at least one: an empty file is an error,
    // and so are 1 to 7 leftover bytes.
    if (got == 0 && !first && std::feof(in)) return 0;
    if (got != sizeof head) return *why = first ? "it is empty or too short for pcapng" : "it ends inside a block", -1;
    block.assign(head, head + sizeof head);
    if (first) {  // a section header's type reads the same in both orders
        uint32_t type = 0, magic = 0;
        if (!pcapng::BlockReader(head, sizeof head, {}).get_u32(&type) || type != pcapng::kSectionHeaderType)
            return *why = "it is no pcapng file", -1;
        uint8_t word[4];
        if (std::fread(word, 1, sizeof word, in) != sizeof word) return *why = "it ends inside a block", -1;
        (void)pcapng::BlockReader(word, sizeof word, {}).get_u32(&magic);
        // Any other value is taken for big-endian here; read_block() then has section_order()
        // check the whole header.
        order->big = magic != pcapng::kByteOrderMagic;
        block.insert(block.end(), word, word + sizeof word);
    }
    pcapng::BlockReader lengths(head, sizeof head, *order);
    uint32_t total = 0, again = 0;
    // The least length is 12 (type and the two lengths), or 16 for the first block, whose magic is
    // already read. This keeps total - had below from wrapping, and kMaxBlock bounds the resize
    // before a corrupt length can ask for gigabytes.
    if (!lengths.skip(pcapng::kOffTotalLength) || !lengths.get_u32(&total) || total < 12 + block.size() - 8 ||
        total % 4 != 0 || total > kMaxBlock)
        return *why = "a block has a length of " + std::to_string(total), -1;
    const size_t had = block.size();
    block.resize(total);
    if (std::fread(block.data() + had, 1, total - had, in) != total - had) return *why = "it ends inside a block", -1;
    pcapng::BlockReader trailer(block.data() + total - pcapng::kTrailer, pcapng::kTrailer, *order);
    if (!trailer.get_u32(&again) || again != total) return *why = "a block's two lengths differ", -1;
    return 1;
}

// Opens the capture at |path| ("-": standard input): a regular file, as
// what was opened is checked, not a name that may lead elsewhere by then
// (a FIFO put in place of the file would hold the reader).
std::unique_ptr<std::FILE, FileCloser> open_capture(const std::string &path, std::string *why) {
    if (path == "-") return std::unique_ptr<std::FILE, FileCloser>(stdin);
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the fstat below
    // can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return *why = path + ": " + std::strerror(errno), nullptr;
    struct stat st{};
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        // The text is taken before ::close(), which may change errno.
        const std::string problem = stated ? "not a regular file" : std::strerror(errno);
        ::close(fd);
        return *why = path + ": " + problem, nullptr;
    }
    // On success the stream owns |fd| and closes it; on failure it is null, the deleter does not
    // run and |fd| is still ours to close.
    std::unique_ptr<std::FILE, FileCloser> in(fdopen(fd, "rb"));
    if (!in) {
        const std::string problem = std::strerror(errno);
        ::close(fd);
        *why = path + ": " + problem;
    }
    return in;
}

// A capture being read: the byte order of its section and the link type
// of each of the section's interfaces.
struct Section {
    pcapng::ByteOrder order;
    std::vector<uint16_t> links;
};

// Reads one |block| of |section| into |*packet| when it is a packet of
// the bus's; false with |*why| for a block that does not read.
bool read_block(const std::vector<uint8_t> &block, Section &section, std::optional<CapturedPacket> *packet,
                std::string *why) {
    pcapng::BlockReader r(block.data(), block.size(), section.order);
    uint32_t type = 0;
    if (!r.get_u32(&type)) return *why = "a block is cut short", false;
    if (type == pcapng::kSectionHeaderType) {
        if (!pcapng::section_order(block.data(), block.size(), &section.order))
            return *why = "a section header of a byte order or version not known", false;
        // Interface numbers start again at 0 in each section, so the old ones must not match
        // packets of the new.
        section.links.clear();
    } else if (type == pcapng::kInterfaceType) {
        uint16_t link = 0;
        if (block.size() < pcapng::kInterfaceFixed + pcapng::kTrailer ||
            !r.skip(pcapng::kOffLinkType - sizeof type) || !r.get_u16(&link))
            return *why = "an interface block is cut short", false;
        // Interfaces of other link types are kept too, as a packet names its interface by
        // position: if a foreign one comes first, the bus's is number 1.
        section.links.push_back(link);
    } else if (type == pcapng::kEnhancedPacketType) {
        pcapng::Packet p;
        if (!pcapng::parse_packet(block.data(), block.size(), section.order, &p))
            return *why = "a packet block is malformed", false;
        if (p.interface >= section.links.size()) return *why = "a packet of no interface", false;
        // True with |*packet| left empty, as for block types not handled here: read_capture()
        // passes over it.
        if (section.links[p.interface] != pcapng::kLinkTypeUser0) return true;  // not the bus's
        CapturedPacket c;
        c.time_us = p.time;
        // Copied, since the next block is read into the same buffer.
        c.data.assign(p.data, p.data + p.captured);
        c.dropped = p.dropped;
        if (p.comment != nullptr) c.comment.assign(p.comment, strnlen(p.comment, p.comment_len));
        *packet = std::move(c);
    }
    return true;
}

}  // namespace

std::optional<std::vector<CapturedPacket>> read_capture(const std::string &path, size_t most, bool *more,
                                                        std::string *why) {
    const std::string name = input_name(path);
    std::unique_ptr<std::FILE, FileCloser> in = open_capture(path, why);
    if (!in) return std::nullopt;
    std::vector<CapturedPacket> out;
    std::vector<uint8_t> block;
    Section section;
    *more = false;
    for (bool first = true;; first = false) {
        std::string problem;
        const int rc = next_block(in.get(), &section.order, first, block, &problem);
        if (rc == 0) break;
        std::optional<CapturedPacket> packet;
        // One bad block fails the whole read, and the packets gathered so far are given up.
        if (rc < 0 || !read_block(block, section, &packet, &problem)) return *why = name + ": " + problem, std::nullopt;
        if (!packet) continue;
        // Tested only once a further packet of the bus is in hand, so |*more| is exact: with
        // |most| 2, a capture of 2 packets leaves it false and a third sets it. Nothing after that
        // packet is read or checked.
        if (out.size() == most) {
            *more = true;
            break;
        }
        out.push_back(std::move(*packet));
    }
    return out;
}

}  // namespace ostrel::tool
