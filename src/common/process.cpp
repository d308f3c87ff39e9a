/*
 * Starts a child process from an argument vector and collects its output through pipes. The
 * program is resolved on PATH and the environment merged before the spawn; afterwards one poll
 * loop feeds standard input and drains the output pipes until they close. Cancellation and the
 * time-out are checked on each turn of that loop, and both kill the child's process group, after
 * which the loop ends as soon as the child is reaped. Descriptors are closed by their owner on
 * every return path.
 */
#include "common/process.hpp"
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace korvane {
namespace {

// Owns both ends of a pipe. -1 marks an end that is closed or was never opened, so close_end may
// be called twice and the destructor closes just what is left.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

// Merges by name: a later entry replaces the value but keeps the position of the first. With
// PATH=/a inherited and PATH=/b in extra, the result holds PATH=/b once, in the inherited place.
// An entry without "=" is its own key.
std::vector<std::string> build_env(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> m;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string s(*e);
        auto k = s.substr(0, s.find('='));
        if (!m.count(k)) order.push_back(k);
        m[k] = s;
    }
    for (auto& s : extra) {
        auto k = s.substr(0, s.find('='));
        if (!m.count(k)) order.push_back(k);
        m[k] = s;
    }
    std::vector<std::string> out;
    for (auto& k : order) out.push_back(m[k]);
    return out;
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* p = std::getenv("PATH");
    std::string path = p ? p : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    // The comparison includes path.size() so that an empty element after a final colon is still
    // tried: "/bin:" gives "/bin" and then ".", the current directory.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st {};
        // The regular-file test is needed because a directory can pass the X_OK check as well.
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
            return full;
        start = end + 1;
    }
    return std::nullopt;
}

Result<ProcessResult> run_process(const Context& ctx, const std::vector<std::string>& argv,
                                  const ProcessOptions& opts) {
    if (argv.empty()) return fail("leere Befehlszeile", Errc::invalid);
    if (ctx.done()) return fail(ctx.err());
    auto exe = find_executable(argv[0]);
    if (!exe) return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]), Errc::not_found);

    Pipe in, out, err;
    // O_CLOEXEC keeps the original pipe ends out of the child; only the duplicates on 0, 1 and 2
    // survive the exec. If the child inherited the write end of its own standard input, it would
    // not see end of file there.
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return fail(fmt::format("pipe: {}", std::strerror(errno)), Errc::io);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, opts.stdin_fd >= 0 ? opts.stdin_fd : in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, opts.stdout_fd >= 0 ? opts.stdout_fd : out.fd[1], 1);
    // Merged standard error follows standard output wherever that goes, including a descriptor
    // supplied by the caller.
    int errfd = opts.merge_stderr ? (opts.stdout_fd >= 0 ? opts.stdout_fd : out.fd[1]) : err.fd[1];
    posix_spawn_file_actions_adddup2(&fa, errfd, 2);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // Own process group, so a kill reaches grandchildren too; default signal mask and handlers.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    auto envs = build_env(opts.env_extra);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, &at, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) return fail(fmt::format("{} konnte nicht gestartet werden: {}", argv[0], std::strerror(rc)), Errc::io);

    // The parent must drop its copies of the child's ends. While it held a write end open, read
    // would not report end of file and the loop below would not finish.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);
    if (opts.merge_stderr) err.close_end(0);
    if (opts.stdout_fd >= 0) out.close_end(0);

    ProcessResult res;
    size_t in_off = 0;
    if (opts.stdin_data.empty() || opts.stdin_fd >= 0) in.close_end(1);
    else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    auto deadline = opts.timeout ? std::optional(Context::clock::now() + *opts.timeout) : std::nullopt;
    bool killed = false, cancelled = false;
    // The spawn attributes made the child the leader of its own group, so -pid addresses that
    // whole group. The killed flag keeps the signals from being sent twice.
    auto kill_child = [&] {
        if (!killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
        }
    };
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        int io = -1, ie = -1, ii = -1;
        if (out.fd[0] >= 0) { io = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
        if (err.fd[0] >= 0) { ie = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
        if (in.fd[1] >= 0) { ii = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
        // Caps how long a silent child can delay noticing a cancellation or a passed deadline.
        int wait_ms = 100;
        ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        // Cancellation is tested first: when the deadline has passed as well, the run counts as
        // cancelled and timed_out stays false.
        if (!killed && ctx.done()) { cancelled = true; kill_child(); }
        if (!killed && deadline && Context::clock::now() >= *deadline) { res.timed_out = true; kill_child(); }
        auto drain = [&](int idx, Pipe& p, std::string& dst) {
            // A hang-up can arrive while data is still buffered, so it leads to a read too; the
            // end is closed once read returns 0 or fails for good.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(p.fd[0], buf, sizeof buf);
            if (r > 0) dst.append(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) p.close_end(0);
        };
        drain(io, out, res.output);
        drain(ie, err, res.error_output);
        if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in.fd[1], opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
            if (w > 0) in_off += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN && errno != EINTR) in.close_end(1);
            if (in_off >= opts.stdin_data.size()) in.close_end(1);
        }
        // A grandchild may keep the pipe open after the child is gone; after a kill, stop reading.
        if (killed) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                // The negative value tells the code after the loop that the status has been
                // collected, so it does not wait for the same child again.
                pid = -pid;  // reaped
                res.term_signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
                res.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
        }
    }
    if (pid > 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        res.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        res.term_signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    }
    // A cancelled run discards the collected output and returns the error, whereas a timed-out run
    // returns its partial output with timed_out set.
    if (cancelled) return fail(ctx.err());
    return res;
}

}  // namespace korvane
