#pragma once
// A process that holds a write lease on a file, as a game in its folder can:
// it opens the file for reading, takes the lease and ignores SIGIO, so a
// break is never answered and every blocking open by someone else waits out
// the kernel's lease-break time. Killed when the holder object goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace ktest {

class LeaseHolder {
public:
    explicit LeaseHolder(const std::filesystem::path& file) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            why_ = std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test process has threads.
            ::close(ready[0]);
            ::signal(SIGIO, SIG_IGN);
            int err = 0;
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) err = errno;
            (void)!::write(ready[1], &err, sizeof err);
            if (err != 0) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        int err = -1;
        if (pid_ > 0 && ::read(ready[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err) && err == 0)
            held_ = true;
        else
            why_ = pid_ < 0 ? std::string("fork: ") + std::strerror(errno)
                            : std::string("F_SETLEASE: ") + (err > 0 ? std::strerror(err) : "no answer");
        ::close(ready[0]);
    }
    ~LeaseHolder() { release(); }
    // The game lets go: the holder is killed, its lease goes with it.
    void release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    bool held() const { return held_; }
    const std::string& why() const { return why_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
    std::string why_;
};

}  // namespace ktest
