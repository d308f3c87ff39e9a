#pragma once
// Shared test fixtures: temporary folders, the system user, running the daemon binary.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ktest {

// A fresh folder below $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
    // Writes a file (creating parent folders).
    void write(const std::string& rel, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Builds `levels` nested folders named `name` below dir, one level at a time
// through descriptors (the whole path may pass PATH_MAX), and hands the
// deepest folder's descriptor to at_bottom.
void make_deep_tree(const std::filesystem::path& dir, int levels, const std::function<void(int)>& at_bottom = {},
                    const std::string& name = "d");

// The names of the entries of a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// The permission bits (with setuid, setgid and sticky) of a path, following
// links; a failed stat is a test failure.
unsigned mode_of(const std::filesystem::path& p);

// Number of descriptors this process holds open now.
int open_fd_count();

// Makes sure the system user `korvane` exists (creates it when missing; safe
// to call from test programs running at once). Returns false and the reason
// (useradd's exit code and what it said) when it cannot.
bool ensure_korvane_user(std::string* why = nullptr);

// Path of a built binary (KORVANE_BUILD_DIR env, else the ctest working dir).
std::filesystem::path build_dir();

// A daemon process started from a folder of its own.
class DaemonProcess {
public:
    // Copies the daemon binary (this build's, or binary when given) into dir
    // (daemon.yaml beside it is the caller's job) and starts it.
    DaemonProcess(const std::filesystem::path& dir, std::vector<std::string> args = {},
                  std::map<std::string, std::string> env = {}, const std::filesystem::path& binary = {});
    ~DaemonProcess();
    int pid() const { return pid_; }
    // Sends a signal.
    void signal(int sig);
    // Waits for the exit; nothing on time-out. Returns the exit status (128+sig when signalled).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Combined standard output and error so far.
    std::string output() const;
    // Waits until output contains text.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path out_file_;
    int pid_ = -1;
    std::optional<int> status_;
};

// Polls pred until it holds or the time-out passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

// A kB figure of /proc/<pid>/<file> ("VmRSS", "VmHWM", "RssAnon"; "Pss" of
// "smaps_rollup"); pid 0 is this process. -1 when the key is not there.
inline long proc_status_kb(int pid, const std::string& key, const char* file = "status") {
    std::ifstream f("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/" + file);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Whether this process may raise its hard limits again (CAP_SYS_RESOURCE):
// a daemon is given a lower descriptor limit by lowering ours around its start.
inline bool can_raise_hard_limits() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 24) & 1;
    return false;
}

// Whether something is mounted on path.
inline bool is_mounted(const std::filesystem::path& path) {
    std::ifstream m("/proc/self/mounts");
    for (std::string line; std::getline(m, line);)
        if (line.find(" " + path.string() + " ") != std::string::npos) return true;
    return false;
}

}  // namespace ktest
