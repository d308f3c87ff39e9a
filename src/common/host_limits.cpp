/*
 * Measures how much of a host resource this process uses against its ceiling, from rlimits, /proc
 * and the cgroup tree. Nothing is cached, and a source that cannot be read leads to a fallback or
 * is skipped rather than reported as an error. For tasks, several limits can apply at once, so
 * each becomes a candidate and the one with the least room left wins.
 */
#include "common/host_limits.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Reported as the open-file limit when the rlimit is infinite, and the cap for finite rlimits, so
// arithmetic on them stays small.
constexpr std::size_t kUnbounded = static_cast<std::size_t>(1) << 30;

std::size_t countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return 0;
    std::size_t n = 0;
    // Names starting with a dot are skipped, which drops the "." and ".." entries.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

std::optional<std::size_t> readNumber(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max") return std::nullopt;
    try {
        return static_cast<std::size_t>(std::stoull(word));
    } catch (...) {
        return std::nullopt;
    }
}

std::size_t ownThreads() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) {
            try {
                // "Threads:" is 8 characters long; stoull skips the blanks before the number. If
                // parsing fails, the break leads to counting the task folder instead.
                return static_cast<std::size_t>(std::stoull(line.substr(8)));
            } catch (...) {
                break;
            }
        }
    return countEntries("/proc/self/task");
}

// The cgroup folders whose pids limit applies to this process, innermost first.
std::vector<std::string> pidsCgroups() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        // "0::/path" (unified) or "N:pids:/path" (separate hierarchies).
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        std::string base;
        if (controllers.empty())
            base = "/sys/fs/cgroup";
        else if (controllers == "pids")
            base = "/sys/fs/cgroup/pids";
        else
            continue;
        std::string rel = line.substr(b + 1);
        for (;;) {
            // For "0::/a/b" this yields /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a, then
            // /sys/fs/cgroup. The root "/" becomes an empty suffix, so no path ends in a slash.
            out.push_back(base + (rel == "/" ? "" : rel));
            if (rel.empty() || rel == "/") break;
            const auto slash = rel.rfind('/');
            rel = slash == 0 ? "/" : rel.substr(0, slash);
        }
    }
    return out;
}

}  // namespace

Usage openFiles() {
    Usage u;
    rlimit rl{};
    u.limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                  ? static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, kUnbounded))
                  : kUnbounded;
    // The listing's own descriptor is counted once and taken off.
    const std::size_t n = countEntries("/proc/self/fd");
    // A count of 0 means the folder could not be listed; subtracting from it would wrap to a huge
    // number.
    u.inUse = n > 0 ? n - 1 : 0;
    return u;
}

std::optional<Usage> tasks() {
    std::optional<Usage> best;
    auto consider = [&](Usage u) {
        // Compares room left, not limits: 100 with 40 in use leaves 60, 50 with 45 in use leaves
        // 5, so the second is kept. On a tie the earlier candidate stays.
        if (!best || u.free() < best->free()) best = u;
    };
    rlimit rl{};
    if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        consider({static_cast<std::size_t>(std::min<rlim_t>(rl.rlim_cur, kUnbounded)), ownThreads()});
    for (const auto& dir : pidsCgroups()) {
        const auto max = readNumber(dir + "/pids.max");
        if (!max) continue;
        consider({*max, readNumber(dir + "/pids.current").value_or(ownThreads())});
    }
    return best;
}

unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the affinity mask cannot be read. hardware_concurrency may return 0 for
    // "unknown", hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace korvane
