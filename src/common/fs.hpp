#pragma once
// File helpers shared by every package: atomic replacement, plain-name and
// containment checks, and descriptor-based resolution below a root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct AtomicWriteOptions {
    mode_t mode = 0644;
    // Owner of the new file (-1: leave as created).
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // Name of the temporary file (empty: "<name>.tmp-<random>") in the same folder.
    std::string temp_name;
    // When set, a failed chown is reported here and the write goes on;
    // otherwise it fails the write.
    std::function<void(const Error&)> on_chown_error;
    // When set, called once the temporary file is complete and synced, right
    // before the rename: an error leaves the old file in place, removes the
    // temporary one and is the result. For a writer that replaces a file only
    // while it is still the one it read.
    std::function<Status()> before_rename;
};

// Writes data to a temporary file in the same folder (O_EXCL, O_NOFOLLOW,
// mode set before any byte is written), fsyncs it, renames it over path and
// fsyncs the folder. On failure the previous file is untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         const AtomicWriteOptions& opts = {});

// The same inside an open folder: name is one component of dirfd; path is
// only used for messages.
Status write_file_atomic_at(int dirfd, const std::string& name, std::string_view data, const AtomicWriteOptions& opts,
                            std::string_view path);

// A temporary file beside name in the folder dirfd, for writers that fill it
// piece by piece: created without following a link, removed on every way out
// (an exception included) unless commit() renamed it over name. dirfd may be
// AT_FDCWD with name a whole path. Errors carry the system's reason alone
// ("No space left on device"; code not_found for ENOENT, else io): the
// callers say what failed.
class TempFile {
public:
    enum class Existing { fail, remove, truncate };  // a file already under the temporary name
    struct Options {
        mode_t mode = 0644;   // creation mode (the umask applies)
        int access = O_WRONLY;  // O_RDWR for a file read back after the commit
        // Empty: ".<name>.tmp-<8 hex digits>" in name's folder.
        std::string temp_name;
        // fail: O_EXCL; remove: a stale leftover is unlinked first, then O_EXCL;
        // truncate: an existing regular file is reused.
        Existing existing = Existing::fail;
    };

    static Result<TempFile> create(int dirfd, std::string name, const Options& opts);

    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    int fd() const { return fd_.get(); }
    const std::string& temp_name() const { return tmp_; }
    // The descriptor, for a writer that closes it itself (the file is still
    // removed unless committed) or for the caller after the commit.
    UniqueFd release_fd() { return std::move(fd_); }

    // fsyncs the file (while the descriptor is still held here) and renames
    // it over name; the descriptor stays open. On failure the temporary file
    // is removed.
    Status commit();
    // Removes the temporary file unless it was committed.
    void discard();

private:
    TempFile(int dirfd, std::string name, std::string tmp, UniqueFd fd)
        : dirfd_(dirfd), name_(std::move(name)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
    int dirfd_;
    std::string name_;
    std::string tmp_;
    UniqueFd fd_;
    bool pending_ = true;  // the temporary file exists and is ours to remove
};

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads fd to its end; more than limit bytes fail with EFBIG. Errors read
// "read <shown>: <reason>".
Result<std::string> read_fd(int fd, std::string_view shown, std::size_t limit = SIZE_MAX);

// Writes all of data to fd (EINTR and short writes taken care of). Errors
// read "write <shown>: <reason>".
Status write_fd(int fd, std::string_view data, std::string_view shown);

// A name that may become one path component or container name: not empty,
// not "." or "..", no '/' and no NUL.
bool is_plain_name(std::string_view name);

// Lexical check, by whole components after normalising: is path equal to or
// below root? (No links are resolved; use open_beneath for that.)
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Lexical clean form of a "/"-separated path: no "." parts, ".." resolved
// against the part before it (and dropped at the root), no doubled or
// trailing separators; "" gives ".". No links are resolved.
std::string clean_path(std::string_view p);

// clean_path(base + "/" + elem); an empty elem gives clean_path(base).
std::string join_clean(std::string_view base, std::string_view elem);

// Whether path equals root or lies below it, by whole components (both
// already clean).
bool path_within(std::string_view root, std::string_view path);

// Opens rel (a relative path from outside) below the folder rootfd without
// ever leaving it: no "..", no absolute links, no magic links, no symlinks
// that lead outside. Uses openat2(RESOLVE_BENEATH|RESOLVE_NO_MAGICLINKS) and
// falls back to a component walk with O_NOFOLLOW.
Result<UniqueFd> open_beneath(int rootfd, std::string_view rel, int flags, mode_t mode = 0);

// A file that another process (the game) holds with a lease: opening it
// would wait out the lease-break time, so the open is refused at once.
// "<shown>: Datei wird gerade vom Spiel benutzt (Lease) — später erneut
// versuchen", code in_use.
Error file_in_use(std::string_view shown);

// Opens the regular file that the O_PATH descriptor pathfd looks at, for
// reading, by reopening it through /proc/self/fd: the very file that was
// looked at. The open never waits for a lease (O_NONBLOCK, cleared again
// afterwards): a leased file fails at once with file_in_use(shown). Other
// errors read "open <shown>: <reason>".
Result<UniqueFd> reopen_for_reading(int pathfd, std::string_view shown);

// A tenant's entry below a root as one look found it, and that very file
// opened for reading when, and only when, the look found a regular file.
struct LookedFile {
    struct stat st {};
    UniqueFd fd;  // open (O_RDONLY) only for a regular file
};

// Whether a link as the last component is looked at itself or followed
// (below the root only).
enum class LastLink { keep, follow };

// Looks at rel below rootfd without opening it (O_PATH, the rules of
// open_beneath, the last link kept unless `follow`), fstats it, and opens it
// for reading only when it is a regular file, by reopening that look through
// /proc/self/fd. Opening a device node or FIFO can act by itself (a watchdog
// arms, a tape rewinds, a reader blocks): those are never opened, and
// nothing swapped in between the look and the open is read instead; a
// leased file is not waited for (reopen_for_reading). Errors are the look's
// (open_beneath's texts and codes), file_in_use(rel) or "open <rel>: <reason>".
Result<LookedFile> open_regular_beneath(int rootfd, std::string_view rel, LastLink last);

// Creates dir and its missing parents, each new one with mode (the umask
// applies); an existing folder is fine. Errors read "mkdir <path>: <reason>".
Status make_dirs(const std::filesystem::path& dir, mode_t mode = 0755);

// One entry met by walk_tree_at / walk_contents_at.
struct WalkEntry {
    int dirfd;                // the folder holding the entry (open during the call)
    const std::string& name;  // the entry's name in dirfd
    const struct stat& st;    // the entry itself (never a link's target)
    int fd;                   // a folder: the folder itself, opened O_NOFOLLOW; else -1
    std::size_t depth;        // 0 for the entries the walk starts with
    // The entry's path for messages, built when asked: deep trees have long ones.
    std::string path() const;
    const void* walk_ = nullptr;
};

enum class WalkStep { into, over };  // a folder's contents are walked or left out

struct WalkVisitor {
    // Every entry, a folder before its contents; `over` leaves them out.
    std::function<Result<WalkStep>(const WalkEntry&)> enter;
    // A folder after its contents (dirfd is then its parent again); may be empty.
    std::function<Status(const WalkEntry&)> leave;
    // An entry that cannot be looked at or opened (not one that vanished,
    // which is skipped): without this the walk fails with the error; with it,
    // an ok skips the entry and the walk goes on.
    std::function<Status(const Error&)> on_error;
};

// Walks name below the folder dirfd and everything in it, to any depth,
// never following a link (a link is an entry like a file) and with a bounded
// number of descriptors: only the folder being read is open; the way back up
// re-opens each parent (checked by device and inode) instead of holding one
// descriptor per level. A missing name is no error. display is the path of
// dirfd in messages ("open <display>/<name>/...: <reason>").
Status walk_tree_at(int dirfd, const std::string& name, const std::string& display, const WalkVisitor& v);

// The same for everything inside the folder dirfd (dirfd itself is not visited).
Status walk_contents_at(int dirfd, const std::string& display, const WalkVisitor& v);

// Removes name below the folder dirfd with everything in it, never following
// a link (a link is removed itself), at any depth. A missing entry is no
// error. display is the path shown in errors ("unlinkat <display>/<name>: <reason>").
Status remove_tree_at(int dirfd, const std::string& name, const std::string& display);

// Removes everything inside the folder dirfd (the folder itself stays), with
// the rules of remove_tree_at.
Status remove_contents_at(int dirfd, const std::string& display);
// Creates the folder chain rel below rootfd (each missing component with
// mode, never following a link, never leaving rootfd) and opens its end.
Result<UniqueFd> make_dirs_beneath(int rootfd, std::string_view rel, mode_t mode);


// Opens a folder (O_DIRECTORY|O_PATH-free, O_RDONLY) for use as a root.
Result<UniqueFd> open_dir(const std::filesystem::path& dir);

}  // namespace korvane
