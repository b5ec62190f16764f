// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// A process without a free descriptor, for as long as a Starved lives:
// the soft limit is lowered to the descriptors open now and every free
// slot below it is taken, so that the next open fails with EMFILE.  Both
// are given back when it goes.  Not under the sanitizers, whose checks
// need descriptors of their own (they open pipes to probe memory).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_TEST_SANITIZED 1
#endif
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ostrel::test {

class Starved {
public:
    Starved() {
#ifdef OSTREL_TEST_SANITIZED
        return;
#endif
        if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (source < 0) return;
        held_.push_back(source);
        int top = source;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (const dirent *e = readdir(d)) top = std::max(top, std::atoi(e->d_name));
            closedir(d);
        }
        rlimit r = old_;
        r.rlim_cur = static_cast<rlim_t>(top) + 1;
        if (setrlimit(RLIMIT_NOFILE, &r) != 0) return;
        lowered_ = true;
        for (int fd; (fd = fcntl(source, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
    }
    ~Starved() {
        for (int fd : held_) close(fd);
        if (lowered_) setrlimit(RLIMIT_NOFILE, &old_);
    }
    Starved(const Starved &) = delete;
    Starved &operator=(const Starved &) = delete;
    bool ok() const { return lowered_; }

private:
    rlimit old_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

}  // namespace ostrel::test
