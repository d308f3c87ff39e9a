#pragma once
// An image file loop-mounted below a temporary folder, for the tests of
// project ids and quotas on real file systems.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/process.hpp"
#include "support/support.hpp"

namespace ktest {

inline korvane::Result<korvane::ProcessResult> loopRun(std::vector<std::string> argv) {
    korvane::ProcessOptions o;
    o.timeout = std::chrono::seconds(60);
    return korvane::run_process(korvane::Context::background(), argv, o);
}

// An image file of the given type, loop-mounted below a temporary folder.
// `why` tells why it could not be mounted (then every test using it skips).
class LoopMount {
public:
    // features: extra mkfs arguments (ext4 "-O project,quota").
    LoopMount(const std::string& type, const std::string& options = "", std::vector<std::string> features = {}) {
        img_ = tmp_ / "disk.img";
        dir_ = tmp_ / "mnt";
        std::filesystem::create_directories(dir_);
        if (::geteuid() != 0) {
            why = "Loop-Einhaengungen brauchen root";
            return;
        }
        if (type != "tmpfs" && !std::filesystem::exists("/dev/loop-control")) {
            why = "keine Loop-Geraete (/dev/loop-control fehlt)";
            return;
        }
        if (type != "tmpfs") {
            // XFS wants at least 300 MiB; the file stays sparse.
            std::ofstream(img_).close();
            std::filesystem::resize_file(img_, type == "xfs" ? 320ull << 20 : 16ull << 20);
            std::vector<std::string> mkfs = type == "xfs" ? std::vector<std::string>{"mkfs.xfs", "-q", img_.string()}
                                                          : std::vector<std::string>{"mkfs.ext4", "-q", "-F",
                                                                                     img_.string()};
            mkfs.insert(mkfs.end() - 1, features.begin(), features.end());
            auto r = loopRun(mkfs);
            if (!r || !r->success()) {
                why = "mkfs." + type + " nicht moeglich: " + (r ? r->output : r.error().text());
                return;
            }
        }
        std::string opts = type == "tmpfs" ? "size=4m" : "loop";
        if (!options.empty()) opts += "," + options;
        std::vector<std::string> argv{"mount", "-t", type, "-o", opts, type == "tmpfs" ? "tmpfs" : img_.string(),
                                      dir_.string()};
        auto r = loopRun(argv);
        if (!r || !r->success()) {
            why = "mount -t " + type + " -o " + opts + " nicht moeglich: " + (r ? r->output : r.error().text());
            return;
        }
        mounted_ = true;
    }
    ~LoopMount() {
        if (mounted_) (void)loopRun({"umount", dir_.string()});
    }
    const std::filesystem::path& dir() const { return dir_; }
    const std::filesystem::path& tmp() const { return tmp_.path(); }
    // A copy of the mount table in which this mount carries extra options,
    // for the checks that need a project-quota mount this kernel refuses.
    std::string tableWith(const std::string& extra) const {
        std::ifstream mounts("/proc/mounts");
        std::stringstream in;
        in << mounts.rdbuf();
        std::string line, out;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string dev, mp, type, opts, rest;
            f >> dev >> mp >> type >> opts;
            std::getline(f, rest);
            if (mp == dir_.string()) opts += "," + extra;
            out += dev + " " + mp + " " + type + " " + opts + rest + "\n";
        }
        auto file = tmp_ / "mounts";
        std::ofstream(file) << out;
        return file.string();
    }
    std::string why;

private:
    TempDir tmp_;
    std::filesystem::path img_, dir_;
    bool mounted_ = false;
};

}  // namespace ktest
