#pragma once
// OpenSSH's own server for the SFTP benchmarks: an sshd on a loopback port
// with its own host key and configuration, a key login for root, and its
// sftp-server program or its in-process "internal-sftp", in a chroot when
// one is given.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

extern char** environ;

namespace kbench {

// CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpu_seconds(int who) {
    rusage r{};
    ::getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

inline int free_port() {
    // Port 0 through a short-lived listener of our own server is not
    // available to sshd; pick one from a range nobody else here uses.
    static int next = 42000 + static_cast<int>(::getpid() % 1000);
    return next++;
}

struct OpenSshd {
    struct Options {
        std::string subsystem = "/usr/lib/openssh/sftp-server";
        bool sftp_only = false;    // every channel gets internal-sftp
        std::string name = "sshd";  // its folder below dir
        std::filesystem::path chroot;  // empty: none (it must be owned by root, writable by no one else, all the way up)
    };

    std::filesystem::path sd;
    int port = free_port();
    pid_t pid = 0;

    explicit OpenSshd(const std::filesystem::path& dir) : OpenSshd(dir, Options{}) {}
    OpenSshd(const std::filesystem::path& dir, const Options& o) : sd(dir / o.name) {
        using korvane::Context;
        std::filesystem::create_directories(sd);
        (void)korvane::run_process(Context::background(),
                                   {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (sd / "host").string()});
        (void)korvane::run_process(Context::background(),
                                   {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (sd / "client").string()});
        std::filesystem::copy_file(sd / "client.pub", sd / "authorized_keys");
        std::ofstream(sd / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (sd / "host").string()
                                          << "\nAuthorizedKeysFile " << (sd / "authorized_keys").string()
                                          << "\nPermitRootLogin yes\nStrictModes no\nPasswordAuthentication no\nUsePAM no\n"
                                          << "PidFile " << (sd / "pid").string() << "\nSubsystem sftp " << o.subsystem
                                          << "\n"
                                          << (o.chroot.empty() ? "" : "ChrootDirectory " + o.chroot.string() + "\n")
                                          << (o.sftp_only ? "ForceCommand internal-sftp\n" : "");
        std::filesystem::create_directories("/run/sshd");
    }
    ~OpenSshd() {
        if (pid) (void)stop();
    }
    OpenSshd(const OpenSshd&) = delete;
    OpenSshd& operator=(const OpenSshd&) = delete;

    void start() {
        using namespace std::chrono_literals;
        std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-q", "-f", (sd / "sshd_config").string()};
        std::vector<char*> v;
        for (auto& a : args) v.push_back(a.data());
        v.push_back(nullptr);
        ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, v.data(), environ);
        std::this_thread::sleep_for(500ms);
    }
    // The CPU seconds of the reaped sshd and its children. A connection's
    // processes count only once sshd has reaped them, so it waits (bounded)
    // until the last client's session is gone.
    double stop() {
        using namespace std::chrono_literals;
        const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
        for (int i = 0; i < 250; ++i) {
            std::ifstream f(children);
            std::string any;
            if (!f || !(f >> any)) break;
            std::this_thread::sleep_for(20ms);
        }
        double c0 = cpu_seconds(RUSAGE_CHILDREN);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = 0;
        return cpu_seconds(RUSAGE_CHILDREN) - c0;
    }
    std::filesystem::path client_key() const { return sd / "client"; }
    std::string ssh_options() const {
        return "-oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oBatchMode=yes -i " + client_key().string();
    }
};

}  // namespace kbench
