// This process's descriptor table, filled below a lowered soft limit: for
// tests of what a call does when no descriptor is left. The limit and every
// descriptor taken are given back when it goes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ktest {

class FullDescriptorTable {
public:
    // Lowers the soft limit to at most `limit` and takes every descriptor
    // left (close-on-exec: a child inherits none of them). Full() tells
    // whether the table ended up full.
    explicit FullDescriptorTable(rlim_t limit) {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
        restore_ = true;
        rlimit low = old_;
        low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, limit);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~FullDescriptorTable() {
        Release(held_.size());
        if (restore_) ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    bool Full() const { return full_; }
    // Gives n of the descriptors taken back.
    void Release(std::size_t n) {
        for (; n > 0 && !held_.empty(); --n) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    // How many descriptors are free now (taken and given back to count them).
    static int FreeNow() {
        std::vector<int> probe;
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) probe.push_back(fd);
        for (int fd : probe) ::close(fd);
        return static_cast<int>(probe.size());
    }

private:
    rlimit old_{};
    bool restore_ = false;
    bool full_ = false;
    std::vector<int> held_;
};

}  // namespace ktest
