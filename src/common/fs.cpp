/*
 * Gives file operations on top of Linux descriptors. Whole-file writes fill a temporary file
 * beside the target and rename it over the target, so a failure before the rename leaves the old
 * content in place. Paths are checked either as text alone or by opening them one step at a time
 * below a root descriptor. A tree walk keeps its levels on a stack instead of in recursion and
 * drives caller-supplied callbacks; recursive removal is one such set of callbacks. Descriptors
 * travel in UniqueFd, and failures come back as Error values carrying the system's reason.
 */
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

// The descriptor held so far is closed before the new one is taken over. Loops that walk down a
// path rely on this: assigning the next folder closes the previous one. Without the self check, a
// self-move would close the very descriptor it keeps.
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
Error sys_error(int e) { return Error(errno_text(e), e == ENOENT ? Errc::not_found : Errc::io); }

// The generator is per thread, so no lock is needed. Twelve 4-bit groups of one 64-bit value are
// used, lowest first: a value ending in hex 1a gives a suffix starting with "a1". Uniqueness is
// not promised; the O_EXCL open of the temporary file catches a clash.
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
    // A bare name such as "app.conf" has an empty parent path, which open would refuse; "." stands
    // for the current folder.
    if (dir.empty()) dir = ".";
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return failf("open {}: {}", dir.string(), errno_text(errno));
    return write_file_atomic_at(dfd.get(), path.filename().string(), data, opts, path.string());
}

Status write_file_atomic_at(int dirfd, const std::string& name, std::string_view data, const AtomicWriteOptions& opts,
                            std::string_view path) {
    return fill_file_atomic_at(dirfd, name, [&](int fd, const std::string& tmp) { return write_fd(fd, data, tmp); }, opts, path);
}

// The order carries the guarantee: mode and owner are set while the file is still empty, then it
// is filled, synced, and only then renamed. fill gets the open descriptor and the temporary name
// for its messages, and must leave the descriptor open because it is synced here afterwards. Each
// failure after the creation removes the temporary file.
Status fill_file_atomic_at(int dirfd, const std::string& name, const std::function<Status(int fd, const std::string& tmp)>& fill,
                           const AtomicWriteOptions& opts, std::string_view path) {
    // For "app.conf" the generated name is ".app.conf.tmp-" plus twelve hex digits. With a fixed
    // temp_name the caller must keep two writers from using it at once, since the next step
    // unlinks whatever has that name.
    std::string tmp = opts.temp_name.empty() ? "." + name + ".tmp-" + random_suffix() : opts.temp_name;
    if (!opts.temp_name.empty()) ::unlinkat(dirfd, tmp.c_str(), 0);  // stale leftover of a crash
    UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode & 0777));
    if (!fd) return failf("open {}: {}", tmp, errno_text(errno));
    auto cleanup = [&] { ::unlinkat(dirfd, tmp.c_str(), 0); };
    // The umask may have removed bits at creation, and set-id and sticky bits were masked out
    // there; fchmod sets the exact mode. errno is saved first because the unlink in cleanup can
    // overwrite it.
    if (::fchmod(fd.get(), opts.mode & 07777) != 0) { int e = errno; cleanup(); return failf("chmod {}: {}", tmp, errno_text(e)); }
    // One id alone is enough to get here; fchown leaves an id of -1 unchanged.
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
    // This is the last point at which the replacement can be called off. The callback runs with
    // the data already on disk, which keeps the gap between its check and the rename short.
    if (opts.before_rename) {
        if (auto c = opts.before_rename(); !c) { cleanup(); return c; }
    }
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        int e = errno; cleanup(); return failf("rename {}: {}", path, errno_text(e));
    }
    ::fsync(dirfd);
    return ok();
}

// The temporary file goes into the folder part of name, because a rename works only within one
// filesystem. For "etc/app.conf", folder is "etc/" and base is "app.conf", giving
// "etc/.app.conf.tmp-" plus eight hex digits.
Result<TempFile> TempFile::create(int dirfd, std::string name, const Options& opts) {
    std::string tmp = opts.temp_name;
    if (tmp.empty()) {
        auto slash = name.rfind('/');
        std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        tmp = fmt::format("{}.{}.tmp-{:08x}", folder, base, std::random_device{}());
    }
    int flags = opts.access | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    if (opts.existing == Existing::truncate) {
        // Without O_EXCL an existing file is opened and emptied. It keeps its permissions, as the
        // mode argument counts only when the file is created.
        flags |= O_TRUNC;
    } else {
        flags |= O_EXCL;
        if (opts.existing == Existing::remove) (void)::unlinkat(dirfd, tmp.c_str(), 0);
    }
    UniqueFd fd(::openat(dirfd, tmp.c_str(), flags, opts.mode));
    if (!fd) return fail(sys_error(errno));
    return TempFile(dirfd, std::move(name), std::move(tmp), std::move(fd));
}

TempFile::TempFile(TempFile&& o) noexcept
    : dirfd_(o.dirfd_), name_(std::move(o.name_)), tmp_(std::move(o.tmp_)), fd_(std::move(o.fd_)),
      pending_(o.pending_) {
    // Exactly one object may own the removal. If the source stayed pending, its destructor would
    // unlink the file under the new owner.
    o.pending_ = false;
}

// Works once: after a commit or discard it fails with Errc::invalid. The sync is skipped when
// release_fd has handed the descriptor away, so that caller has to sync for itself.
Status TempFile::commit() {
    if (!pending_) return fail("commit ohne temporäre Datei", Errc::invalid);
    if ((fd_ && ::fsync(fd_.get()) != 0) || ::renameat(dirfd_, tmp_.c_str(), dirfd_, name_.c_str()) != 0) {
        // The condition above stops at the first failing call, so errno belongs to that call. It
        // is read before discard, whose unlink could replace it.
        Error e = sys_error(errno);
        discard();
        return fail(std::move(e));
    }
    // From here the temporary name is no longer ours, and the destructor must not unlink whatever
    // may appear under it later.
    pending_ = false;
    return ok();
}

void TempFile::discard() {
    if (pending_) (void)::unlinkat(dirfd_, tmp_.c_str(), 0);
    pending_ = false;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        return fail(fmt::format("open {}: {}", path.string(), errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
    }
    return read_fd(fd.get(), path.string());
}

// Reads from the descriptor's current offset, not from the start of the file, and leaves it open.
// On failure the bytes read so far are dropped.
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
        // out never grows past limit, so the subtraction cannot wrap, and comparing this way
        // avoids an overflowing sum. With limit 10 and 8 bytes held, a read of 3 fails because 3 >
        // 2, while a read of 2 is accepted.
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
        // write may take only part of the data. Of 10 bytes with 4 accepted, the next round offers
        // the remaining 6 from offset 4. Empty data makes no write call at all.
        off += static_cast<size_t>(n);
    }
    return ok();
}

bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // A NUL is refused because system calls take C strings: the name would be cut there, and a
    // different file would be reached than the one checked.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Splits at each '/' and keeps the surviving parts as a stack. "/a/./b/../c" pushes a and b, pops
// b and pushes c, giving "/a/c". The parts are views into p, so p must stay alive until out is
// built.
std::string clean_path(std::string_view p) {
    const bool rooted = !p.empty() && p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Going on while i equals the size handles the empty part after a trailing slash, and an empty
    // p; both add nothing.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto c = p.substr(i, j - i);
        if (c.empty() || c == ".") {
        } else if (c == "..") {
            // A ".." cancels the part before it unless that is itself an unresolved "..". So
            // "../../x" keeps both, while "/../x" becomes "/x" because nothing lies above the
            // root.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(c);
        } else {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

// An empty base is handled apart, since joining it with '/' would turn "x" into the absolute "/x".
// The result may lie outside base: "/a" with "../b" gives "/b", so a caller that needs containment
// has to test the result with path_within.
std::string join_clean(std::string_view base, std::string_view elem) {
    if (elem.empty()) return clean_path(base);
    if (base.empty()) return clean_path(elem);
    std::string s(base);
    s += '/';
    s += elem;
    return clean_path(s);
}

bool path_within(std::string_view root, std::string_view path) {
    if (path == root) return true;
    // "/" already ends in the separator, so the general test below would look for a slash one
    // place too far: for "/etc" it would find 'e'.
    if (root == "/") return !path.empty() && path.front() == '/';
    // The character after the prefix must be a slash; otherwise "/srv/application" would count as
    // lying below "/srv/app".
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.lexically_normal();
    auto p = path.lexically_normal();
    auto ri = r.begin(), pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing slash of the root
        if (pi == p.end() || *ri != *pi) return false;
    }
    // Normalising can leave ".." at the front of a relative path, so a matching prefix is not
    // enough: root ".." and path "../../x" agree in their first part, yet the path lies above the
    // root.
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
    // Leading slashes were dropped, so "/data/x" means "data/x" below the root; RESOLVE_BENEATH
    // would refuse an absolute path. What is left empty names the root folder itself.
    if (rel.empty()) rel = ".";
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // The kernel answers EAGAIN when a rename or mount elsewhere ran during
    // the walk (a tenant's game moving files): walked again, a few times.
    long fd = -1;
    int e = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
        e = fd >= 0 ? 0 : errno;
        if (e != EAGAIN) break;
    }
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // ENOSYS means the kernel lacks openat2, and EPERM can come from a system call filter, so both
    // go on to the walk below. Other errors are final; EXDEV is how RESOLVE_BENEATH reports a path
    // that leaves the root.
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
        // The walk is stricter than the system call: it refuses every "..", even in "a/../b",
        // which would stay inside.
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
    // Opens each folder but the last part relative to the one before. O_NOFOLLOW makes a link in
    // any position an error, and the assignment to cur closes the folder just left.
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

Error file_in_use(std::string_view shown) {
    return Error(fmt::format("{}: Datei wird gerade vom Spiel benutzt (Lease) — später erneut versuchen", shown),
                 Errc::in_use);
}

Result<UniqueFd> reopen_for_reading(int pathfd, std::string_view shown) {
    // A blocking open of a leased file waits until the holder lets go or the
    // lease-break time has passed; with O_NONBLOCK it fails at once (the
    // break is started all the same).
    UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", pathfd).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int e = errno;
        if (e == EWOULDBLOCK) return fail(file_in_use(shown));
        return fail(fmt::format("open {}: {}", shown, errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
    }
    // Readers of the descriptor expect the ordinary blocking reads.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return failf("fcntl {}: {}", shown, errno_text(errno));
    return fd;
}

Result<LookedFile> open_regular_beneath(int rootfd, std::string_view rel, LastLink last) {
    // With O_NOFOLLOW, O_PATH opens a final link itself, so the fstat below reports a link and not
    // its target.
    auto pin = open_beneath(rootfd, rel, O_PATH | (last == LastLink::keep ? O_NOFOLLOW : 0));
    if (!pin) return fail(pin.error());
    LookedFile f;
    if (::fstat(pin->get(), &f.st) != 0) return failf("stat {}: {}", rel, errno_text(errno));
    // Not an error: the caller gets the stat data with an empty fd, and has to check fd before
    // reading.
    if (!S_ISREG(f.st.st_mode)) return f;
    auto fd = reopen_for_reading(pin->get(), rel);
    if (!fd) return fail(fd.error());
    f.fd = std::move(*fd);
    return f;
}

Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
    const std::string path = dir.lexically_normal().string();
    if (path.empty()) return failf("mkdir {}: {}", path, errno_text(ENOENT));
    struct stat st{};
    // stat follows links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return failf("mkdir {}: {}", path, errno_text(ENOTDIR));
    }
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    auto parent = std::filesystem::path(clean).parent_path().string();
    // Recursion ends at an existing folder, at a relative path's first part (empty parent), or at
    // "/", which is its own parent.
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

// The walk keeps one frame per folder level: its name, identity and the
// names still to visit, but no descriptor (only the current level's is open).
struct WalkFrame {
    std::string name;  // in the parent; empty for the folder the walk starts in
    struct stat st {};
    std::vector<std::string> names;
    std::size_t next = 0;
    bool visited = true;  // enter was called for it (leave is due)
};

struct WalkState {
    const std::string& display;
    std::vector<WalkFrame> stack;

    // display + the names of the levels below the start + name.
    std::string path(const std::string& name) const {
        std::string p = display;
        for (const auto& f : stack)
            if (!f.name.empty()) p += "/" + f.name;
        if (!name.empty()) p += "/" + name;
        return p;
    }
};

Error walk_error(const char* what, const std::string& path, int e) {
    return Error(fmt::format("{} {}: {}", what, path, errno_text(e)), e == ENOENT ? Errc::not_found : Errc::io);
}

// The names in a folder, read to the end before anything is changed in it
// (removing while a directory stream is open may skip entries).
// shown gives the folder's path for a message only: building it for every
// folder of a deep chain would cost the square of its depth.
template <class Shown>
Result<std::vector<std::string>> read_names(int dirfd, const Shown& shown) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and dirfd stays
    // open. Both share one read position, which is why the stream is rewound before reading.
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return fail(walk_error("open", shown(), errno));
    DIR* d = ::fdopendir(dupfd);
    if (!d) {
        int e = errno;
        ::close(dupfd);
        return fail(walk_error("open", shown(), e));
    }
    ::rewinddir(d);
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        auto* ent = ::readdir(d);
        if (!ent) break;
        std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail(walk_error("readdirent", shown(), e));
    return names;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

UniqueFd open_dir_nofollow(int dirfd, const char* name) {
    return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

class TreeWalker {
public:
    TreeWalker(int rootfd, const std::string& display, const WalkVisitor& v) : rootfd_(rootfd), v_(v), s_{display, {}} {}

    // Starts with the folder rootfd itself (its contents are the first level).
    Status contents() {
        struct stat st{};
        if (::fstat(rootfd_, &st) != 0) return fail(walk_error("stat", s_.display, errno));
        auto names = read_names(rootfd_, [&] { return s_.display; });
        if (!names) return fail(names.error());
        UniqueFd cur(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
        if (!cur) return fail(walk_error("open", s_.display, errno));
        // The empty name keeps this level out of displayed paths, and visited = false makes run
        // stop here without calling leave for the start folder.
        s_.stack.push_back(WalkFrame{"", st, std::move(*names), 0, false});
        return run(std::move(cur));
    }

    // Starts with the entry name of rootfd.
    Status entry(const std::string& name) {
        UniqueFd cur;
        auto r = visit(rootfd_, name, cur);
        if (!r) return r;
        // cur stays empty for a file, a vanished entry or a folder left out by enter, so there is
        // nothing to walk.
        if (!cur) return ok();
        return run(std::move(cur));
    }

private:
    Status failed(Error e) {
        if (v_.on_error) return v_.on_error(e);
        return fail(std::move(e));
    }

    // Looks at one entry of the folder dirfd; for a folder that is to be
    // walked, pushes its frame and hands its descriptor back in `into`.
    Status visit(int dirfd, const std::string& name, UniqueFd& into) {
        // Counts the levels above the entry, leaving out the unvisited start frame of contents().
        // With that frame and folder "a" on the stack, entries of "a" get 2 - 1 = 1; a walk begun
        // with entry() has no such frame.
        const std::size_t depth = s_.stack.empty() ? 0 : s_.stack.size() - (s_.stack.front().visited ? 0 : 1);
        for (int attempt = 0;; ++attempt) {
            struct stat st{};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) return ok();  // vanished meanwhile
                return failed(walk_error("lstat", s_.path(name), errno));
            }
            if (!S_ISDIR(st.st_mode)) {
                WalkEntry e{dirfd, name, st, -1, depth, &s_};
                auto step = v_.enter(e);
                if (!step) return fail(step.error());
                return ok();
            }
            UniqueFd fd = open_dir_nofollow(dirfd, name.c_str());
            if (!fd) {
                int err = errno;
                if (err == ENOENT) return ok();
                // Swapped for a link or a file since the lstat: look again.
                if ((err == ELOOP || err == ENOTDIR) && attempt == 0) continue;
                return failed(walk_error("open", s_.path(name), err));
            }
            // The name may have been given to another folder since the lstat. Taking the data from
            // the open descriptor ties the recorded identity to the folder actually read, and
            // reopen_parent compares against it.
            if (::fstat(fd.get(), &st) != 0) return failed(walk_error("stat", s_.path(name), errno));
            WalkEntry e{dirfd, name, st, fd.get(), depth, &s_};
            auto step = v_.enter(e);
            if (!step) return fail(step.error());
            // No frame is pushed, so leave is not called for a folder that was left out.
            if (*step == WalkStep::over) return ok();
            auto names = read_names(fd.get(), [&] { return s_.path(name); });
            if (!names) {
                if (auto r = failed(names.error()); !r) return r;
                // on_error accepted the failure. The folder was already entered, so it is walked
                // as if empty and still gets its leave call.
                names = std::vector<std::string>{};
            }
            s_.stack.push_back(WalkFrame{name, st, std::move(*names), 0, true});
            into = std::move(fd);
            return ok();
        }
    }

    // The parent of the current level, found again: ".." of the current
    // folder when it is still the folder recorded one level up, else the way
    // down from the start by names, each level checked. stack.back() is the
    // parent's frame here.
    Result<UniqueFd> reopen_parent(int cur) {
        if (s_.stack.size() == 1 && !s_.stack.front().visited) {
            // The start folder itself: its descriptor is the caller's.
            UniqueFd fd(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
            if (!fd) return fail(walk_error("open", s_.display, errno));
            return fd;
        }
        struct stat st{};
        UniqueFd up = open_dir_nofollow(cur, "..");
        // If the current folder was moved during the walk, its ".." leads somewhere else; the
        // device and inode check keeps the walk, and a removal driven by it, from going on there.
        if (up && ::fstat(up.get(), &st) == 0 && same_inode(st, s_.stack.back().st)) return up;
        UniqueFd at(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
        if (!at) return fail(walk_error("open", s_.display, errno));
        for (const auto& f : s_.stack) {
            if (f.name.empty()) continue;
            UniqueFd next = open_dir_nofollow(at.get(), f.name.c_str());
            if (!next || ::fstat(next.get(), &st) != 0 || !same_inode(st, f.st))
                return fail(Error(fmt::format("open {}: Ordner wurde während des Durchgangs verschoben", s_.path("")),
                                  Errc::io));
            at = std::move(next);
        }
        return at;
    }

    // Between rounds, cur is the open folder of the top frame. Each round either visits that
    // frame's next name, which may push a level, or pops the finished frame and reopens its
    // parent.
    Status run(UniqueFd cur) {
        while (!s_.stack.empty()) {
            WalkFrame& top = s_.stack.back();
            if (top.next < top.names.size()) {
                // The name is moved into a local first, because visit may push a frame, and the
                // growing stack would invalidate top and the names inside it.
                std::string name = std::move(top.names[top.next++]);
                UniqueFd into;
                if (auto r = visit(cur.get(), name, into); !r) return r;
                if (into) cur = std::move(into);
                continue;
            }
            // This level is done: back to its parent.
            WalkFrame done = std::move(s_.stack.back());
            s_.stack.pop_back();
            if (!done.visited) return ok();  // the start folder of walk_contents_at
            UniqueFd parent;
            // The walk began with a named entry and that entry is now finished; its parent is the
            // caller's folder.
            if (s_.stack.empty()) {
                parent = UniqueFd(::fcntl(rootfd_, F_DUPFD_CLOEXEC, 0));
                if (!parent) return fail(walk_error("open", s_.display, errno));
            } else {
                auto p = reopen_parent(cur.get());
                if (!p) return fail(p.error());
                parent = std::move(*p);
            }
            if (v_.leave) {
                // The frame is already popped, so this gives the same depth that enter saw, and
                // path() adds the folder's name only once.
                WalkEntry e{parent.get(), done.name, done.st, cur.get(), s_.stack.size() -
                            (!s_.stack.empty() && !s_.stack.front().visited ? 1 : 0), &s_};
                if (auto r = v_.leave(e); !r) return r;
            }
            cur = std::move(parent);
        }
        return ok();
    }

    int rootfd_;
    // Held by reference, like the display text: both must outlive the walker, which they do as
    // arguments of the calls that create it.
    const WalkVisitor& v_;
    WalkState s_;
};

// Files and links are unlinked on entry, folders in leave, when they should be empty. ENOENT
// counts as success because the entry is gone either way. With no on_error set, the first failure
// ends the removal.
WalkVisitor remover() {
    WalkVisitor v;
    v.enter = [](const WalkEntry& e) -> Result<WalkStep> {
        if (S_ISDIR(e.st.st_mode)) return WalkStep::into;
        if (::unlinkat(e.dirfd, e.name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(walk_error("unlinkat", e.path(), errno));
        return WalkStep::over;
    };
    v.leave = [](const WalkEntry& e) -> Status {
        if (::unlinkat(e.dirfd, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail(walk_error("unlinkat", e.path(), errno));
        return ok();
    };
    return v;
}

}  // namespace

// Reads the walker's live stack, so it is valid only during the callback that received the entry.
// The pointer is untyped because WalkState is private to this source file.
std::string WalkEntry::path() const { return static_cast<const WalkState*>(walk_)->path(name); }

Status walk_tree_at(int dirfd, const std::string& name, const std::string& display, const WalkVisitor& v) {
    return TreeWalker(dirfd, display, v).entry(name);
}

Status walk_contents_at(int dirfd, const std::string& display, const WalkVisitor& v) {
    return TreeWalker(dirfd, display, v).contents();
}

Status remove_tree_at(int dirfd, const std::string& name, const std::string& display) {
    return walk_tree_at(dirfd, name, display, remover());
}

Status remove_contents_at(int dirfd, const std::string& display) {
    return walk_contents_at(dirfd, display, remover());
}

// An empty rel yields a duplicate of rootfd, so the result can be closed independently. Folders
// made before a later component fails are left in place.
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
        // EEXIST says only that the name is taken. The open that follows settles what it is:
        // O_DIRECTORY and O_NOFOLLOW make a file or a link fail there.
        if (::mkdirat(cur.get(), c.c_str(), mode) != 0 && errno != EEXIST) return fail(sys_error(errno));
        UniqueFd next(::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(sys_error(errno));
        cur = std::move(next);
    }
    return cur;
}

}  // namespace korvane
