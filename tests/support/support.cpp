/*
 * Gives tests their surroundings: temporary folders, very deep directory trees, small looks at
 * files and descriptors, the korvane system user, and a daemon run as a child process. A
 * DaemonProcess starts its program in the constructor with output going to a file, which output()
 * rereads and wait_for_output() polls through eventually(). Its status_ is filled once wait() has
 * reaped the child, and from then on the process id is not signalled again.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/context.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"

extern char** environ;

namespace ktest {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* t = std::getenv("TMPDIR");
    fs::path base = t && *t ? t : "/tmp";
    // mkdtemp() replaces the X characters in this very string, so path_ is taken from it only
    // after the call.
    std::string tmpl = (base / "korvane-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
TempDir::~TempDir() {
    // Trees deeper than PATH_MAX (the deep-tree tests) defeat remove_all.
    if (auto parent = korvane::open_dir(path_.parent_path()))
        (void)korvane::remove_tree_at(parent->get(), path_.filename().string(), path_.parent_path().string());
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Goes down by descriptor, one name at a time, so the whole path may grow longer than PATH_MAX.
// With levels 3 and name "d" it makes dir/d/d/d and hands at_bottom the descriptor of the third d,
// which cur owns: it must not be kept after the callback. Levels that exist already are reused.
void make_deep_tree(const fs::path& dir, int levels, const std::function<void(int)>& at_bottom,
                    const std::string& name) {
    fs::create_directories(dir);
    korvane::UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur) throw std::runtime_error("open " + dir.string());
    for (int i = 0; i < levels; ++i) {
        if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdirat");
        korvane::UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw std::runtime_error("openat");
        cur = std::move(next);
    }
    if (at_bottom) at_bottom(cur.get());
}

// Sorted because a directory is listed in no fixed order, so tests can compare the result with a
// plain list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 gives
// 0644. Symbolic links are followed. A failed stat is recorded as a test failure and gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

int open_fd_count() {
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n - 1;  // the iterator's own
}
void TempDir::write(const std::string& rel, const std::string& content) const {
    auto p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Success is judged by looking the user up, not by the exit status of useradd. The message for why
// is built only on failure, and why may be null.
bool ensure_korvane_user(std::string* why) {
    if (::getpwnam("korvane")) return true;
    auto fail = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    // Test programs run in parallel, and useradd fails on the password file's
    // lock while another one writes it: one creation at a time, machine-wide,
    // and a second look once the lock is ours.
    korvane::UniqueFd lock(::open("/tmp/korvane-test-useradd.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fail(std::string("lock /tmp/korvane-test-useradd.lock: ") + std::strerror(errno));
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(std::string("flock /tmp/korvane-test-useradd.lock: ") + std::strerror(errno));
    if (::getpwnam("korvane")) return true;
    korvane::ProcessOptions po;
    po.timeout = std::chrono::seconds(60);
    auto r = korvane::run_process(korvane::Context::background(),
                                  {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "korvane"},
                                  po);
    // Someone without this lock (an older test program) may have made it meanwhile.
    if (::getpwnam("korvane")) return true;
    if (!r) return fail("useradd korvane: " + r.error().text());
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    std::string text = r->timed_out ? "useradd korvane timed out"
                                    : "useradd korvane failed (exit " + std::to_string(r->exit_code) + ")";
    if (!out.empty()) text += ": " + out;
    if (::geteuid() != 0) text += " (not root)";
    return fail(text);
}

fs::path build_dir() {
    if (const char* b = std::getenv("KORVANE_BUILD_DIR"); b && *b) return b;
    return fs::current_path();
}

DaemonProcess::DaemonProcess(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
                             const fs::path& binary)
    : dir_(dir) {
    auto src = binary.empty() ? build_dir() / "src/daemon/korvane-daemon" : binary;
    auto exe = dir / "korvane-daemon";
    fs::copy_file(src, exe, fs::copy_options::overwrite_existing);
    // Replaces the copied mode with 0750: everything for the owner, read and execute for the
    // group, nothing for others.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    out_file_ = dir / "daemon.out";
    std::vector<std::string> argv{exe.string()};
    for (auto& a : args) argv.push_back(a);
    // These pointers lead into the strings of argv, so argv must not change from here until the
    // spawn; the same holds for envs and ev.
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        // An inherited variable that env also sets is left out, so the child does not get the name
        // twice: "PATH=/bin" is looked up as "PATH".
        if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1: both streams then share one file position and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // With -1 the destructor and signal() leave the process alone.
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

DaemonProcess::~DaemonProcess() {
    // Once status_ is set the child has been reaped and its number may belong to another process.
    // Otherwise it is killed and waited for, so no zombie stays behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void DaemonProcess::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> DaemonProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int st;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // A normal exit gives its code, a death by signal 128 plus the number, as shells do:
            // SIGKILL (9) gives 137. The result is kept because a child can be reaped only once.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string DaemonProcess::output() const {
    std::ifstream f(out_file_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Tried before the clock is looked at, so even a zero timeout gets one try and the last
        // sleep is followed by another. With a quick pred, a timeout of 50 ms and a step of 20 ms,
        // the tries come at about 0, 20, 40 and 60 ms.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace ktest
