#include "common/fs.hpp"
#include "common/pieces.hpp"
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}
UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
std::string errno_text(int e) { return std::strerror(e); }

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string s;
    auto v = rng();
    for (int i = 0; i < 12; ++i) s.push_back(hex[(v >> (i * 4)) & 15]);
    return s;
}
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& opts) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return failf("open {}: {}", dir.string(), errno_text(errno));
    return write_file_atomic_at(dfd.get(), path.filename().string(), data, opts, path.string());
}

Status write_file_atomic_at(int dirfd, const std::string& name, std::string_view data, const AtomicWriteOptions& opts,
                            std::string_view path) {
    return fill_file_atomic_at(dirfd, name, [&](int fd, const std::string& tmp) { return write_fd(fd, data, tmp); }, opts, path);
}

Status fill_file_atomic_at(int dirfd, const std::string& name, const std::function<Status(int fd, const std::string& tmp)>& fill,
                           const AtomicWriteOptions& opts, std::string_view path) {
    std::string tmp = opts.temp_name.empty() ? "." + name + ".tmp-" + random_suffix() : opts.temp_name;
    if (!opts.temp_name.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);  // stale leftover of a crash
    UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode & 0777));
    if (!fd) return failf("open {}: {}", tmp, errno_text(errno));
    auto cleanup = [&] { ::unlinkat(dirfd, tmp.c_str(), 0); };
    if (::fchmod(fd.get(), opts.mode & 07777) != 0) { int e = errno; cleanup(); return failf("chmod {}: {}", tmp, errno_text(e)); }
    if (opts.uid != static_cast<uid_t>(-1) || opts.gid != static_cast<gid_t>(-1)) {
        int r;
        do r = ::fchown(fd.get(), opts.uid, opts.gid);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            int e = errno;
            if (!opts.on_chown_error) { cleanup(); return failf("chown {}: {}", tmp, errno_text(e)); }
            opts.on_chown_error(Error(fmt::format("lchown {}: {}", path, errno_text(e))));
            // fchown may have dropped set-id bits; the mode is set again.
            ::fchmod(fd.get(), opts.mode & 07777);
        } else if (opts.mode & 06000) {
            ::fchmod(fd.get(), opts.mode & 07777);  // chown clears set-id bits
        }
    }
    if (auto w = fill(fd.get(), tmp); !w) { cleanup(); return w; }
    if (::fsync(fd.get()) != 0) { int e = errno; cleanup(); return failf("fsync {}: {}", tmp, errno_text(e)); }
    fd = UniqueFd();
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        int e = errno; cleanup(); return failf("rename {}: {}", path, errno_text(e));
    }
    ::fsync(dirfd);
    return ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return fail(fmt::format("open {}: {}", path.string(), errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
    }
    return read_fd(fd.get(), path.string());
}

Result<std::string> read_fd(int fd, std::string_view shown, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            return fail(fmt::format("read {}: {}", shown, errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > limit - out.size()) return failf("read {}: {}", shown, errno_text(EFBIG));
        out.append(buf, static_cast<size_t>(n));
    }
}

Status write_fd(int fd, std::string_view data, std::string_view shown) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failf("write {}: {}", shown, errno_text(errno));
        }
        off += static_cast<size_t>(n);
    }
    return ok();
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.lexically_normal();
    auto p = path.lexically_normal();
    auto ri = r.begin(), pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing slash of the root
        if (pi == p.end() || *ri != *pi) return false;
    }
    for (; pi != p.end(); ++pi)
        if (*pi == "..") return false;
    return true;
}

Result<UniqueFd> open_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return fail(fmt::format("open {}: {}", dir.string(), errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
    }
    return fd;
}

Result<UniqueFd> open_beneath(int rootfd, std::string_view rel_in, int flags, mode_t mode) {
    std::string rel(rel_in);
    if (rel.find('\0') != std::string::npos) return fail("ungültiger Pfad", Errc::invalid);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) rel = ".";
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int e = errno;
    if (e != ENOSYS && e != EPERM) {
        if (e == EXDEV) return fail("Pfad außerhalb des erlaubten Bereichs", Errc::invalid);
        return fail(fmt::format("open {}: {}", rel, errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
    }
    // Fallback: walk component by component, never following a link.
    std::vector<std::string> parts;
    size_t s = 0;
    while (s <= rel.size()) {
        size_t e2 = rel.find('/', s);
        if (e2 == std::string::npos) e2 = rel.size();
        std::string c = rel.substr(s, e2 - s);
        if (c == "..") return fail("Pfad außerhalb des erlaubten Bereichs", Errc::invalid);
        if (!c.empty() && c != ".") parts.push_back(c);
        s = e2 + 1;
    }
    UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
    if (parts.empty()) {
        UniqueFd r(::openat(rootfd, ".", flags | O_CLOEXEC));
        if (!r) return failf("open .: {}", errno_text(errno));
        return r;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int e3 = errno;
            return fail(fmt::format("open {}: {}", parts[i], errno_text(e3)), e3 == ENOENT ? Errc::not_found : Errc::io);
        }
        cur = std::move(next);
    }
    UniqueFd last(::openat(cur.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!last) {
        int e3 = errno;
        return fail(fmt::format("open {}: {}", parts.back(), errno_text(e3)), e3 == ENOENT ? Errc::not_found : Errc::io);
    }
    return last;
}

Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
    const std::string path = dir.lexically_normal().string();
    if (path.empty()) return failf("mkdir {}: {}", path, errno_text(ENOENT));
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return failf("mkdir {}: {}", path, errno_text(ENOTDIR));
    }
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    auto parent = std::filesystem::path(clean).parent_path().string();
    if (!parent.empty() && parent != clean) {
        if (auto r = make_dirs(parent, mode); !r) return r;
    }
    if (::mkdir(clean.c_str(), mode) != 0) {
        int e = errno;
        // Lost a race with another creator.
        if (e == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return failf("mkdir {}: {}", path, errno_text(e));
    }
    return ok();
}

namespace {

Status remove_contents_depth(int dirfd, const std::string& shown, int depth, int maxDepth);

Status remove_tree_depth(int dirfd, const std::string& name, const std::string& display, int depth, int maxDepth) {
    const std::string shown = display + "/" + name;
    struct stat st{};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ok();
        return failf("lstat {}: {}", shown, errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
            return failf("unlinkat {}: {}", shown, errno_text(errno));
        return ok();
    }
    if (depth > maxDepth) return failf("unlinkat {}: {}", shown, errno_text(ELOOP));
    UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
        if (errno == ENOENT) return ok();
        return failf("open {}: {}", shown, errno_text(errno));
    }
    if (auto r = remove_contents_depth(sub.get(), shown, depth + 1, maxDepth); !r) return r;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failf("unlinkat {}: {}", shown, errno_text(errno));
    return ok();
}

Status remove_contents_depth(int dirfd, const std::string& shown, int depth, int maxDepth) {
    // Collect the names first: removing while reading a directory stream may skip entries.
    std::vector<std::string> names;
    {
        int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (dupfd < 0) return failf("open {}: {}", shown, errno_text(errno));
        DIR* d = ::fdopendir(dupfd);
        if (!d) {
            int e = errno;
            ::close(dupfd);
            return failf("open {}: {}", shown, errno_text(e));
        }
        errno = 0;
        while (auto* ent = ::readdir(d)) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(std::move(n));
            errno = 0;
        }
        int e = errno;
        ::closedir(d);
        if (e != 0) return failf("readdirent {}: {}", shown, errno_text(e));
    }
    for (const auto& n : names)
        if (auto r = remove_tree_depth(dirfd, n, shown, depth, maxDepth); !r) return r;
    return ok();
}

}  // namespace

Status remove_tree_at(int dirfd, const std::string& name, const std::string& display, int maxDepth) {
    return remove_tree_depth(dirfd, name, display, 1, maxDepth);
}

Status remove_contents_at(int dirfd, const std::string& display, int maxDepth) {
    return remove_contents_depth(dirfd, display, 1, maxDepth);
}

namespace {
Error sys_error(int e) { return Error(errno_text(e), e == ENOENT ? Errc::not_found : Errc::io); }

}  // namespace

Result<UniqueFd> make_dirs_beneath(int rootfd, std::string_view rel, mode_t mode) {
    UniqueFd cur(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
    if (!cur) return fail(sys_error(errno));
    size_t s = 0;
    std::string r(rel);
    if (r.find('\0') != std::string::npos) return fail("ungültiger Pfad", Errc::invalid);
    while (s <= r.size()) {
        size_t e = r.find('/', s);
        if (e == std::string::npos) e = r.size();
        std::string c = r.substr(s, e - s);
        s = e + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return fail("Pfad außerhalb des erlaubten Bereichs", Errc::invalid);
        if (::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST) return fail(sys_error(errno));
        UniqueFd next(::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(sys_error(errno));
        cur = std::move(next);
    }
    return cur;
}

}  // namespace korvane
