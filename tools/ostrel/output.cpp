// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// The tool's own standard output, its lines on standard error, and the
// files it writes.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app.h"

namespace ostrel::tool {

void Output::write_failed() {
    if (write_errno_ == 0) write_errno_ = errno != 0 ? errno : EIO;
}

void Output::take_stdout(bool trace_to_stderr) {
    std::fflush(stdout);
    const int own = dup(STDOUT_FILENO);
    out_ = own >= 0 ? fdopen(own, "w") : nullptr;
    if (out_ == nullptr) {
        unusable_errno_ = errno;
        if (own >= 0) ::close(own);
    }
    // The sink also fills descriptor 1 when it was closed, so that no file
    // the tool opens later takes its place.
    const int sink = trace_to_stderr ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0 && sink != STDOUT_FILENO) {
        dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
}

void Output::configure(bool quiet, JsonStyle style) {
    quiet_ = quiet;
    json_ = style;
}

void Output::write(const std::string &text) {
    if (quiet_ || write_errno_ != 0 || text.empty()) return;
    if (out_ == nullptr) {
        write_errno_ = unusable_errno_ != 0 ? unusable_errno_ : EBADF;
        return;
    }
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) write_failed();
}

void Output::json_line(const json &j) {
    const int indent = json_ == JsonStyle::compact ? -1 : 2;
    write(j.dump(indent, ' ', false, json::error_handler_t::replace) + "\n");
}

void Output::flush() {
    errno = 0;
    if (out_ != nullptr && std::fflush(out_) != 0) write_failed();
}

bool Output::is_terminal() const { return out_ != nullptr && isatty(fileno(out_)) == 1; }

size_t Output::table_width() const {
    if (!is_terminal()) return 0;
    winsize ws{};
    if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    const char *columns = std::getenv("COLUMNS");
    char *end = nullptr;
    const long n = columns != nullptr ? std::strtol(columns, &end, 10) : 0;
    return n > 0 && end != columns && *end == '\0' ? static_cast<size_t>(n) : 80;
}

int Output::close() {
    std::cout.flush();  // the command line parser's help and messages
    if (!std::cout) write_failed();
    flush();
    errno = 0;
    if (out_ == stdout) {
        // Static destructors still flush stdout at exit, so the stream
        // stays; its descriptor is closed here, where an error can be told.
        if (std::ferror(stdout) || (::close(STDOUT_FILENO) != 0 && errno != EBADF)) write_failed();
    } else if (out_ != nullptr && std::fclose(out_) != 0) {
        write_failed();
    }
    out_ = nullptr;
    unusable_errno_ = EBADF;
    return write_errno_;
}

void error(Output &out, const std::string &command, const std::string &message) {
    out.flush();
    std::cerr << "ostrel" << (command.empty() ? "" : " ") << command << ": " << message << std::endl;
}

void note(const Output &out, const std::string &line) {
    if (!out.quiet()) std::cerr << line + "\n" << std::flush;
}

namespace {

// Writes all of |bytes|; false with errno set.
bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<Failure> write_output(Output &out, const std::string &path, std::span<const uint8_t> bytes, bool binary,
                                    const std::string &hint) {
    if (path == "-") {
        if (binary && !out.quiet() && out.is_terminal())
            return plain_failure(kExitUsage, "will not write a binary payload to a terminal; " + hint);
        out.write(std::string(bytes.begin(), bytes.end()));
        return std::nullopt;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    int err = errno;
    if (fd >= 0) {
        err = write_all(fd, bytes) ? 0 : errno;
        if (::close(fd) != 0 && err == 0) err = errno;  // a delayed write error shows at the close
    }
    if (err == 0) return std::nullopt;
    return plain_failure(kExitInput, path + ": cannot write: " + std::strerror(err));
}

}  // namespace ostrel::tool
