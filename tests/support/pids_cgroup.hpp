#pragma once
// A pids cgroup of the test's own, standing in for a unit's TasksMax: the
// unified hierarchy where it offers the controller (cgroup v2), else the
// separate pids hierarchy (v1). why() says what the machine did not allow.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/support.hpp"

namespace ktest {

class PidsCgroup {
public:
    explicit PidsCgroup(const std::string& prefix) {
        namespace fs = std::filesystem;
        const std::string name = prefix + std::to_string(::getpid());
        std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
        std::string all;
        std::getline(controllers, all);
        if (all.find("pids") != std::string::npos) {
            std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
            dir_ = fs::path("/sys/fs/cgroup") / name;
        } else if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) {
            dir_ = fs::path("/sys/fs/cgroup/pids") / name;
        } else {
            why_ = "no pids controller under /sys/fs/cgroup";
            return;
        }
        std::error_code ec;
        if (!fs::create_directory(dir_, ec) || !fs::exists(dir_ / "pids.max")) {
            why_ = "cannot make a pids cgroup at " + dir_.string() + (ec ? ": " + ec.message() : "");
            dir_.clear();
        }
    }
    ~PidsCgroup() {
        if (dir_.empty()) return;
        // Emptied once the process in it has ended: wait a moment for the kernel.
        (void)eventually([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(100));
    }
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& why() const { return why_; }
    // Moves the process (all its threads) in and limits the cgroup to what
    // it holds now plus `more` tasks; false when the limit did not take.
    bool holdWith(int pid, long more) {
        std::ofstream(dir_ / "cgroup.procs") << pid << std::flush;
        const long max = current() + more;
        return hold(pid, max) && max > more;
    }
    // Moves the process (all its threads) in and limits the cgroup to `max` tasks.
    bool hold(int pid, long max) {
        std::ofstream(dir_ / "cgroup.procs") << pid << std::flush;
        std::ofstream(dir_ / "pids.max") << max << std::flush;
        std::ifstream m(dir_ / "pids.max");
        long got = 0;
        m >> got;
        std::ifstream procs(dir_ / "cgroup.procs");
        int first = 0;
        procs >> first;
        return got == max && first == pid;
    }
    // The tasks in the cgroup now.
    long current() const {
        std::ifstream c(dir_ / "pids.current");
        long n = 0;
        c >> n;
        return n;
    }

private:
    std::filesystem::path dir_;
    std::string why_;
};

}  // namespace ktest
