/*
 * Serves one client's SFTP version 3 session below a single root folder, reading only: requests
 * that would change files are answered with a refusal. Consume cuts whole packets out of the input
 * buffer and handle passes each to the method for its type, which appends its answer to the output
 * buffer. Paths go through look, which walks them from the root's descriptor, and errors come back
 * as protocol codes. Files and folders that are opened stay in a table under numeric handles,
 * which later requests name, and each entry may also count against a budget handed in from
 * outside. The first packet must be the client's INIT. Reader and Reply do the decoding and the
 * framing.
 */
#include "sftp/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "filesystem/quota.hpp"

namespace korvane::sftp {
namespace {

// SFTP version 3 packet types, status codes and attribute flags.
enum : uint8_t {
    FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6, FXP_LSTAT = 7,
    FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11, FXP_READDIR = 12, FXP_REMOVE = 13,
    FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16, FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19,
    FXP_SYMLINK = 20, FXP_STATUS = 101, FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105,
    FXP_EXTENDED = 200, FXP_EXTENDED_REPLY = 201,
};
// The protocol's codes 6 and 7 are left out on purpose of the gap: they describe a lost or absent
// connection, which a server does not send.
enum : uint32_t {
    FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4, FX_BAD_MESSAGE = 5,
    FX_OP_UNSUPPORTED = 8,
};
enum : uint32_t { ATTR_SIZE = 1, ATTR_UIDGID = 2, ATTR_PERMISSIONS = 4, ATTR_ACMODTIME = 8 };
enum : uint32_t { FXF_READ = 1, FXF_WRITE = 2, FXF_APPEND = 4, FXF_CREAT = 8, FXF_TRUNC = 0x10, FXF_EXCL = 0x20 };

// The most names one READDIR answer carries; the folder's read position stays in its DIR, so the
// next request goes on from there. A folder of 250 entries is answered with 100, 100 and 50 names,
// then with end of folder.
constexpr int kNamesPerReply = 100;

// Extensions that change files: refused like the requests that do.
constexpr std::string_view kWritingExtensions[] = {
    "posix-rename@openssh.com", "hardlink@openssh.com", "fsync@openssh.com", "lsetstat@openssh.com",
    "copy-data",
};

// Reads the fields of one request; a field past the end marks it cut short.
class Reader {
public:
    // Holds a view only, so the buffer behind it must stay unchanged while the reader or a string
    // it returned is in use.
    explicit Reader(std::string_view p) : p_(p) {}
    // Checked once after a run of reads is enough: a failed read returns zero or an empty view,
    // and the failure sticks, so values read before this check must not be acted on.
    bool ok() const { return ok_; }
    uint8_t u8() {
        if (!need(1)) return 0;
        return static_cast<uint8_t>(p_[pos_++]);
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        uint32_t v = 0;
        // Integers arrive with the highest byte first. The cast to unsigned keeps a byte such as
        // 0xff from being sign-extended and setting the higher bits.
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p_[pos_++]);
        return v;
    }
    uint64_t u64() {
        // The high half is read in a statement of its own because the order of two calls within
        // one expression is not fixed.
        uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string_view str() {
        uint32_t n = u32();
        // The length is the client's claim and may be up to 4 GiB; it is compared with what is
        // left before the view is made. If the length itself was cut short, n is 0 and need still
        // fails, since the failure sticks.
        if (!need(n)) return {};
        std::string_view s = p_.substr(pos_, n);
        pos_ += n;
        return s;
    }

private:
    bool need(size_t n) {
        // pos_ never passes the end, so the subtraction cannot wrap. Written as pos_ + n, the
        // comparison would depend on the sum not overflowing.
        if (ok_ && p_.size() - pos_ >= n) return true;
        ok_ = false;
        // Moves to the end, so that no later field is read out of the middle of a broken one.
        pos_ = p_.size();
        return false;
    }
    std::string_view p_;
    size_t pos_ = 0;
    bool ok_ = true;
};

void put_u32(std::string& o, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    o.append(b, 4);
}
void put_u64(std::string& o, uint64_t v) {
    put_u32(o, static_cast<uint32_t>(v >> 32));
    put_u32(o, static_cast<uint32_t>(v));
}
void put_str(std::string& o, std::string_view s) {
    put_u32(o, static_cast<uint32_t>(s.size()));
    o.append(s);
}
// Overwrites four bytes already present, for lengths known only after the body; at + 4 must not
// exceed the string's size.
void patch_u32(std::string& o, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) o[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

// One reply packet appended to out: its length field is filled in by the
// destructor, once its body is complete.
class Reply {
public:
    // Keeps the offset and not a pointer, because appending the body may move the string's
    // storage. While a Reply is alive, nothing but its own body may be appended to out: a second
    // packet begun inside it would be counted into its length.
    Reply(std::string& out, uint8_t type) : o_(out), start_(out.size()) {
        put_u32(o_, 0);
        o_.push_back(static_cast<char>(type));
    }
    // The length leaves out its own four bytes. A status with two empty strings has 1 type byte
    // and four 4-byte fields, so its length field says 17 while out grew by 21.
    ~Reply() { patch_u32(o_, start_, static_cast<uint32_t>(o_.size() - start_ - 4)); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

private:
    std::string& o_;
    size_t start_;
};

// The fields must follow in the order of their flag bits, since the client finds them by the flags
// alone; ATTR_UIDGID and ATTR_ACMODTIME each stand for two fields. Version 3 has 32 bits for a
// time, hence the casts.
void put_attrs(std::string& o, const struct stat& st) {
    put_u32(o, ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
    put_u64(o, static_cast<uint64_t>(st.st_size));
    put_u32(o, st.st_uid);
    put_u32(o, st.st_gid);
    put_u32(o, st.st_mode);
    put_u32(o, static_cast<uint32_t>(st.st_atime));
    put_u32(o, static_cast<uint32_t>(st.st_mtime));
}

// A status code with the text sent beside it, kept together so that refuse can send what
// refusal_of chose.
struct Refusal {
    uint32_t code;
    std::string text;
};

// The answer to a path the walk below the root did not reach, coded as
// OpenSSH codes the same system errors. A link that leads out of the root
// is refused as such.
Refusal refusal_of(const Error& e) {
    if (e.is(Errc::not_found)) return {FX_NO_SUCH_FILE, "no such file"};
    if (e.is(Errc::invalid)) return {FX_PERMISSION_DENIED, "link leads outside the server folder"};
    // Its other failures end with the system's reason.
    static constexpr struct {
        int err;
        uint32_t code;
        const char* text;
    } kReasons[] = {
        {ENOTDIR, FX_NO_SUCH_FILE, "not a directory"},
        {ELOOP, FX_NO_SUCH_FILE, "too many levels of links"},
        {EACCES, FX_PERMISSION_DENIED, "permission denied"},
        {ENAMETOOLONG, FX_BAD_MESSAGE, "name too long"},
    };
    // The error number is not kept in the Error, so the reason is recognised by the system's text
    // at the end of the message. Code that builds such an Error, like look for a path that is too
    // long, has to end it with strerror's words, or the answer falls to the general failure below.
    for (const auto& r : kReasons)
        if (std::string_view(e.text()).ends_with(std::strerror(r.err))) return {r.code, r.text};
    return {FX_FAILURE, e.text()};
}

// For system calls on descriptors that are already open; a failed walk to a path goes through
// refusal_of instead.
uint32_t status_of_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR: return FX_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
    case EXDEV:
    case ELOOP: return FX_PERMISSION_DENIED;
    default: return FX_FAILURE;
    }
}

// The "ls -l" line that clients show for a listing.
std::string long_name(std::string_view name, const struct stat& st) {
    char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? '-' : '?';
    std::string mode(1, type);
    const char* rwx = "rwxrwxrwx";
    // Walks the nine permission bits from the owner's read bit down: with mode 0644 the bits 0400,
    // 0200, 0040 and 0004 match, which gives "rw-r--r--" after the type letter.
    for (int i = 0; i < 9; ++i) mode += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
    char when[32] = "";
    struct tm tm{};
    time_t t = st.st_mtime;
    // The time is shown in UTC. Should the conversion fail, when stays the empty string it was set
    // to and the line is still built.
    if (::gmtime_r(&t, &tm)) ::strftime(when, sizeof when, "%b %e %H:%M", &tm);
    return fmt::format("{} {:>4} {:<8} {:<8} {:>12} {} {}", mode, st.st_nlink, st.st_uid, st.st_gid,
                       static_cast<long long>(st.st_size), when, name);
}

// An open file or folder of the session.
struct Open {
    // Either fd or dir is set, not both: open fills fd, opendir fills dir. The handlers tell a
    // file's handle from a folder's by which one is there.
    UniqueFd fd;
    DIR* dir = nullptr;
    // Set once the listing has ended, so that a further READDIR is answered with end of folder
    // without reading the DIR again.
    bool dir_done = false;
    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() {
        if (dir) ::closedir(dir);  // owns the descriptor it was made from
    }
};

// The handlers share one convention: false means the packet was malformed and the session must
// end, true means an answer was appended, be it a result or an error status. An ordinary failure,
// such as a missing file, must therefore return true.
class SessionFiles final : public SftpSession {
public:
    SessionFiles(const SessionInfo& s, UniqueFd root, int max_handles, std::shared_ptr<HandleBudget> budget)
        : can_read_(s.CanRead), can_write_(s.CanWrite), can_delete_(s.CanDelete), root_(std::move(root)),
          max_handles_(static_cast<std::size_t>(max_handles)), budget_(std::move(budget)) {
        (void)::fstat(root_.get(), &root_st_);
        // The root's own path is asked of the kernel, as shown_of later asks for other
        // descriptors, so that the two can be compared as prefixes. If it cannot be told or may be
        // cut off, root_real_ stays empty and canonical falls back to cleaning the words of a
        // path.
        char buf[PATH_MAX];
        ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", root_.get()).c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) root_real_.assign(buf, static_cast<size_t>(n));
    }
    // Gives back one unit for each handle the client left open, matching the Take in reply_handle.
    // The files and folders themselves are closed afterwards, when open_ is destroyed.
    ~SessionFiles() override {
        if (budget_)
            for (std::size_t i = 0; i < open_.size(); ++i) budget_->Give();
    }

    // Handles as many complete packets as in holds, and leaves an incomplete one there for the
    // next call. False means the stream cannot be continued; answers to the packets before the bad
    // one are still in out.
    bool Consume(std::string& in, std::string& out) override {
        size_t pos = 0;
        bool good = true;
        // Stops once enough answers are waiting, so a client that sends requests without reading
        // replies does not make out grow without bound. Requests may then remain in in, and the
        // caller has to call again after sending, even if no new input comes.
        while (out.size() < kMaxSftpPacket && in.size() - pos >= 4) {
            Reader len(std::string_view(in).substr(pos, 4));
            const uint32_t n = len.u32();
            // Tested before waiting for the body: a length over the limit would otherwise have the
            // caller collect input for a packet that is not going to be accepted.
            if (n == 0 || n > kMaxSftpPacket) {
                good = false;
                break;
            }
            // Only part of the body is here: with a length of 20 and 12 bytes after it, pos stays
            // before the length field and the packet is read afresh next time.
            if (in.size() - pos - 4 < n) break;
            if (!handle(std::string_view(in).substr(pos + 4, n), out)) {
                good = false;
                break;
            }
            pos += 4 + n;
        }
        // Erased once, after the loop: the handlers work on views into in, and a single erase
        // moves the remaining bytes only one time.
        in.erase(0, pos);
        return good;
    }

private:
    bool handle(std::string_view packet, std::string& out) {
        Reader r(packet);
        const uint8_t type = r.u8();
        if (!inited_) {
            // Until INIT has come, anything else ends the session. The version answer, unlike the
            // later ones, carries no request id.
            if (type != FXP_INIT) return false;
            (void)r.u32();  // the client's version; this side speaks 3
            inited_ = true;
            Reply v(out, FXP_VERSION);
            put_u32(out, 3);
            // Name and version pairs of the extensions that extended answers; a client uses such
            // an extension only if it is announced here, so the two places must be kept in step.
            put_str(out, "limits@openssh.com");
            put_str(out, "1");
            put_str(out, "statvfs@openssh.com");
            put_str(out, "2");
            put_str(out, "fstatvfs@openssh.com");
            put_str(out, "2");
            return true;
        }
        const uint32_t id = r.u32();
        // Without an id there is nothing to address an answer to, so the session ends. An unknown
        // type with an id is merely unsupported.
        if (!r.ok()) return false;
        switch (type) {
        case FXP_REALPATH: return realpath(r, id, out);
        case FXP_STAT: return stat(r, id, out, true);
        case FXP_LSTAT: return stat(r, id, out, false);
        case FXP_OPENDIR: return opendir(r, id, out);
        case FXP_READDIR: return readdir(r, id, out);
        case FXP_OPEN: return open(r, id, out);
        case FXP_READ: return read(r, id, out);
        case FXP_FSTAT: return fstat(r, id, out);
        case FXP_CLOSE: return close(r, id, out);
        case FXP_READLINK: return readlink(r, id, out);
        case FXP_WRITE:
        case FXP_SETSTAT:
        case FXP_FSETSTAT:
        case FXP_MKDIR:
        case FXP_RENAME:
        case FXP_SYMLINK: return changes(id, out, can_write_);
        case FXP_REMOVE:
        case FXP_RMDIR: return changes(id, out, can_delete_);
        case FXP_EXTENDED: return extended(r, id, out);
        default: return status(out, id, FX_OP_UNSUPPORTED, "operation not supported");
        }
    }

    static bool status(std::string& out, uint32_t id, uint32_t code, std::string_view text) {
        Reply p(out, FXP_STATUS);
        put_u32(out, id);
        put_u32(out, code);
        put_str(out, text);
        // The language tag, which the protocol wants after the text; it is sent empty.
        put_str(out, "");
        return true;
    }

    // No login carries a role that may change files, so nothing changes here:
    // a session without the right is refused, one with it is told the
    // operation is not offered.
    static bool changes(uint32_t id, std::string& out, bool allowed) {
        if (!allowed) return status(out, id, FX_PERMISSION_DENIED, "permission denied");
        return status(out, id, FX_OP_UNSUPPORTED, "operation not supported");
    }

    // False means the refusal is already in out, so the caller returns true without a further
    // answer. Handles are given out only behind this check, which is why readdir, read and fstat
    // do not repeat it.
    bool readable(uint32_t id, std::string& out) {
        if (can_read_) return true;
        status(out, id, FX_PERMISSION_DENIED, "permission denied");
        return false;
    }

    // The open entry a handle names; nullptr (and the answer sent) when none.
    Open* lookup(std::string_view handle, uint32_t id, std::string& out) {
        // Key 0 is not given to any entry, so a handle that is not 8 bytes long ends in the same
        // "invalid handle" answer as an unknown one.
        uint64_t key = 0;
        if (handle.size() == 8) {
            Reader h(handle);
            key = h.u64();
        }
        auto it = open_.find(key);
        if (it != open_.end()) return it->second.get();
        status(out, id, FX_FAILURE, "invalid handle");
        return nullptr;
    }

    bool reply_handle(uint32_t id, std::string& out, std::unique_ptr<Open> o) {
        // The session's own limit comes first and the shared budget second, so that a unit is
        // taken only for a handle that is then stored. On either refusal o goes out of scope and
        // closes what was opened.
        if (open_.size() >= max_handles_) return status(out, id, FX_FAILURE, "too many open handles");
        if (budget_)
            if (auto st = budget_->Take(); !st) return status(out, id, FX_FAILURE, st.error().text());
        const uint64_t key = ++next_handle_;  // never 0, never reused
        open_.emplace(key, std::move(o));
        Reply p(out, FXP_HANDLE);
        put_u32(out, id);
        put_u32(out, 8);
        put_u64(out, key);
        return true;
    }

    // A client path as the kernel walks it below the root, links and all:
    // "link/.." climbs from where the link leads, "file/" is no folder, a
    // link that leads out of the root is refused. Only a ".." at the root
    // itself stays there, as "/.." does, since the client sees the root as
    // "/". flags are open's (O_PATH | O_NOFOLLOW looks at a last link itself).
    Result<UniqueFd> look(std::string_view path, int flags) const {
        if (path.find('\0') != std::string_view::npos) return fail("invalid path");
        // The kernel takes no longer path; each ".." below costs a look.
        if (path.size() >= PATH_MAX) return failf("invalid path: {}", std::strerror(ENAMETOOLONG));
        // Takes "a/../../b" as an example: at the first ".." walk is "a/", not the root, so ".."
        // is added. At the second, walk is "a/../", which is the root, so walk is emptied and the
        // ".." dropped. What is opened is "b".
        std::string walk;
        size_t i = 0;
        while (i < path.size()) {
            size_t j = std::min(path.find('/', i), path.size());
            std::string_view part = path.substr(i, j - i);
            // The slash is kept, since it carries meaning for the kernel: "name/" succeeds only
            // for a folder, and it makes a last link be followed.
            const bool slash = j < path.size();
            i = j + 1;
            if (part.empty()) continue;
            if (part == "..") {
                auto top = at_root(walk);
                if (!top) return std::unexpected(top.error());
                if (*top) {
                    walk.clear();
                    continue;
                }
            }
            walk += part;
            if (slash) walk += '/';
        }
        return open_beneath(root_.get(), walk, flags);
    }

    // Whether walk (as look builds it) ends at the root folder itself.
    Result<bool> at_root(const std::string& walk) const {
        if (walk.empty()) return true;
        auto dir = open_beneath(root_.get(), walk, O_PATH | O_DIRECTORY);
        if (!dir) return std::unexpected(dir.error());
        struct stat st{};
        if (::fstat(dir->get(), &st) != 0) return failf("stat: {}", std::strerror(errno));
        // Compares identity and not spelling, because a walk through links can come back to the
        // root under other words. An inode number is unique only within its device, so both are
        // needed.
        return st.st_dev == root_st_.st_dev && st.st_ino == root_st_.st_ino;
    }

    bool refuse(std::string& out, uint32_t id, const Error& e) {
        Refusal r = refusal_of(e);
        return status(out, id, r.code, r.text);
    }

    // Where an open descriptor lies, as the client sees it ("/" the root);
    // nothing when that cannot be told.
    std::optional<std::string> shown_of(int fd) const {
        if (root_real_.empty()) return std::nullopt;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
        std::string_view p(buf, static_cast<size_t>(n));
        if (p == root_real_) return "/";
        if (root_real_ == "/") return std::string(p);
        // The slash after the prefix is required: with the root at "/srv/a", "/srv/a/x" is shown
        // as "/x", while "/srv/ab/x" shares the letters but lies elsewhere and gives nothing.
        if (p.size() > root_real_.size() && p.starts_with(root_real_) && p[root_real_.size()] == '/')
            return std::string(p.substr(root_real_.size()));
        return std::nullopt;
    }

    // The canonical name of a path, its links resolved as the kernel
    // resolves them. A last name that does not exist (yet) keeps its words
    // after its folder's canonical name; a path whose folder is not reached
    // either is cleaned by its words.
    std::string canonical(std::string_view path) const {
        // First choice: the path exists and the kernel names it, links resolved.
        if (auto fd = look(path, O_PATH))
            if (auto shown = shown_of(fd->get())) return *shown;
        std::string_view trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
        // Splits off the last name, with trailing slashes already gone: "/maps/new/" gives the
        // folder "/maps/" and the name "new". If "/maps" is a link to "/data/maps", the answer is
        // "/data/maps/new". A last "." or ".." is not a name that could be added to a folder, so
        // it goes to the cleaning below.
        const size_t cut = trimmed.rfind('/');
        std::string_view dir = cut == std::string_view::npos ? "" : trimmed.substr(0, cut + 1);
        std::string_view leaf = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
        if (!leaf.empty() && leaf != "." && leaf != "..")
            if (auto fd = look(dir, O_PATH | O_DIRECTORY))
                if (auto shown = shown_of(fd->get()))
                    return *shown == "/" ? "/" + std::string(leaf) : *shown + "/" + std::string(leaf);
        std::string rel = below_root(std::string(path));
        return rel == "." ? "/" : "/" + rel;
    }

    // Answers with a name even when the path does not exist, as clients ask for the canonical form
    // of a target before creating it.
    bool realpath(Reader& r, uint32_t id, std::string& out) {
        std::string_view path = r.str();
        if (!r.ok()) return false;
        std::string shown = canonical(path);
        Reply p(out, FXP_NAME);
        put_u32(out, id);
        put_u32(out, 1);
        put_str(out, shown);
        put_str(out, shown);
        put_u32(out, 0);  // no attributes
        return true;
    }

    bool stat(Reader& r, uint32_t id, std::string& out, bool follow) {
        std::string_view path = r.str();
        if (!r.ok()) return false;
        if (!readable(id, out)) return true;
        // O_PATH finds the file without opening it for use, so a device or pipe is not set off and
        // no read permission on the file itself is needed. With O_NOFOLLOW the descriptor is that
        // of the link, as LSTAT requires.
        auto fd = look(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
        if (!fd) return refuse(out, id, fd.error());
        struct stat st{};
        if (::fstat(fd->get(), &st) != 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        Reply p(out, FXP_ATTRS);
        put_u32(out, id);
        put_attrs(out, st);
        return true;
    }

    // The text of a link, whatever it says: it lies in the tenant's own
    // folder, and a game writes absolute ones that make sense inside its
    // container. Following a link that leads outside stays refused.
    bool readlink(Reader& r, uint32_t id, std::string& out) {
        std::string_view path = r.str();
        if (!r.ok()) return false;
        if (!readable(id, out)) return true;
        auto fd = look(path, O_PATH | O_NOFOLLOW);
        if (!fd) return refuse(out, id, fd.error());
        struct stat st{};
        if (::fstat(fd->get(), &st) != 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        if (!S_ISLNK(st.st_mode)) return status(out, id, FX_FAILURE, "not a link");
        char target[PATH_MAX];
        // The empty name makes the call read the very link that fd stands for, which was checked
        // just above, without walking the path again.
        ssize_t n = ::readlinkat(fd->get(), "", target, sizeof target);
        if (n < 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        // readlinkat cuts silently, so a full buffer may hold only part of the target and is not
        // sent.
        if (static_cast<size_t>(n) >= sizeof target) return status(out, id, FX_FAILURE, "link too long");
        std::string_view text(target, static_cast<size_t>(n));
        Reply p(out, FXP_NAME);
        put_u32(out, id);
        put_u32(out, 1);
        put_str(out, text);
        put_str(out, text);
        put_u32(out, 0);
        return true;
    }

    bool opendir(Reader& r, uint32_t id, std::string& out) {
        std::string_view path = r.str();
        if (!r.ok()) return false;
        if (!readable(id, out)) return true;
        auto fd = look(path, O_RDONLY | O_DIRECTORY);
        if (!fd) return refuse(out, id, fd.error());
        auto o = std::make_unique<Open>();
        // On success the DIR owns the descriptor, so fd must release it below or it would be
        // closed twice. On failure fd still owns it and closes it on return.
        o->dir = ::fdopendir(fd->get());
        if (!o->dir) return status(out, id, status_of_errno(errno), std::strerror(errno));
        (void)fd->release();
        return reply_handle(id, out, std::move(o));
    }

    bool readdir(Reader& r, uint32_t id, std::string& out) {
        std::string_view h = r.str();
        if (!r.ok()) return false;
        Open* o = lookup(h, id, out);
        if (!o) return true;
        if (!o->dir) return status(out, id, FX_FAILURE, "not a folder");
        // Entries are gathered apart because their number stands before them in the packet and is
        // known only at the end.
        std::string names;
        int n = 0;
        while (!o->dir_done && n < kNamesPerReply) {
            dirent* e = ::readdir(o->dir);
            if (!e) {
                o->dir_done = true;
                break;
            }
            struct stat st{};
            // Looks at a link itself, so that it is listed as a link. An entry that cannot be
            // examined, for instance one deleted since readdir returned it, is left out and not
            // counted.
            if (::fstatat(::dirfd(o->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            put_str(names, e->d_name);
            put_str(names, long_name(e->d_name, st));
            put_attrs(names, st);
            ++n;
        }
        if (n == 0) return status(out, id, FX_EOF, "end of folder");
        Reply p(out, FXP_NAME);
        put_u32(out, id);
        put_u32(out, static_cast<uint32_t>(n));
        out.append(names);
        return true;
    }

    bool open(Reader& r, uint32_t id, std::string& out) {
        std::string_view path = r.str();
        const uint32_t flags = r.u32();
        if (!r.ok()) return false;  // the attributes that follow are not used
        // Any of these flags sends the request to changes, even together with FXF_READ, so nothing
        // past this line creates, truncates or writes.
        if (flags & (FXF_WRITE | FXF_APPEND | FXF_CREAT | FXF_TRUNC | FXF_EXCL)) return changes(id, out, can_write_);
        if (!readable(id, out)) return true;
        // Only regular files are opened: a device or pipe could block the
        // session or act by being opened. What is opened is the very file
        // that was looked at.
        auto pin = look(path, O_PATH);
        if (!pin) return refuse(out, id, pin.error());
        struct stat st{};
        if (::fstat(pin->get(), &st) != 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        if (!S_ISREG(st.st_mode)) return status(out, id, FX_PERMISSION_DENIED, "not a regular file");
        // A file the game holds with a lease is refused at once, saying so:
        // the session does not wait out the lease-break time.
        auto file = reopen_for_reading(pin->get(), path);
        if (!file && file.error().is(Errc::in_use)) return status(out, id, FX_FAILURE, file.error().text());
        if (!file) return refuse(out, id, file.error());
        auto o = std::make_unique<Open>();
        o->fd = std::move(*file);
        return reply_handle(id, out, std::move(o));
    }

    bool read(Reader& r, uint32_t id, std::string& out) {
        std::string_view h = r.str();
        const uint64_t offset = r.u64();
        const uint32_t want = r.u32();
        if (!r.ok()) return false;
        Open* o = lookup(h, id, out);
        if (!o) return true;
        if (!o->fd) return status(out, id, FX_FAILURE, "not a file");
        // A greater offset would turn negative in the cast to off_t; no file reaches that far, so
        // it counts as past the end.
        if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return status(out, id, FX_EOF, "end of file");
        // A read may return less than was asked for, and the client asks again for the rest. The
        // cap bounds how much one request adds to out.
        const uint32_t len = std::min(want, kMaxSftpRead);
        // The data is read straight into the reply.
        const size_t start = out.size();
        // The 13 bytes are the header: 4 for the packet length, 1 for the type, 4 for the id and 4
        // for the data length.
        out.resize(start + 13 + len);
        ssize_t n;
        do n = ::pread(o->fd.get(), out.data() + start + 13, len, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // Saved before anything else runs, since later calls may change errno.
            int e = errno;
            out.resize(start);
            if (n == 0) return status(out, id, FX_EOF, "end of file");
            return status(out, id, status_of_errno(e), std::strerror(e));
        }
        out.resize(start + 13 + static_cast<size_t>(n));
        // Counts type, id, data length and data, but not the length field: 100 bytes read give 109
        // here and 113 bytes in out.
        patch_u32(out, start, static_cast<uint32_t>(9 + n));
        out[start + 4] = static_cast<char>(FXP_DATA);
        patch_u32(out, start + 5, id);
        patch_u32(out, start + 9, static_cast<uint32_t>(n));
        return true;
    }

    bool fstat(Reader& r, uint32_t id, std::string& out) {
        std::string_view h = r.str();
        if (!r.ok()) return false;
        Open* o = lookup(h, id, out);
        if (!o) return true;
        int fd = o->dir ? ::dirfd(o->dir) : o->fd.get();
        struct stat st{};
        if (::fstat(fd, &st) != 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        Reply p(out, FXP_ATTRS);
        put_u32(out, id);
        put_attrs(out, st);
        return true;
    }

    bool close(Reader& r, uint32_t id, std::string& out) {
        std::string_view h = r.str();
        if (!r.ok()) return false;
        if (!lookup(h, id, out)) return true;
        // lookup found an entry, so the handle has its full 8 bytes and this second reading yields
        // the same key. Erasing the entry closes the file or folder; only then is its unit given
        // back.
        Reader k(h);
        open_.erase(k.u64());
        if (budget_) budget_->Give();
        return status(out, id, FX_OK, "");
    }

    bool extended(Reader& r, uint32_t id, std::string& out) {
        std::string_view name = r.str();
        if (!r.ok()) return false;
        if (name == "limits@openssh.com") {
            Reply p(out, FXP_EXTENDED_REPLY);
            put_u32(out, id);
            // Four values in the order the extension fixes: longest packet, longest read, longest
            // write, open handles.
            put_u64(out, kMaxSftpPacket);
            put_u64(out, kMaxSftpRead);
            put_u64(out, kMaxSftpRead);  // writes are refused, but a client sizes them from this
            put_u64(out, max_handles_);
            return true;
        }
        if (name == "statvfs@openssh.com" || name == "fstatvfs@openssh.com") {
            std::string_view arg = r.str();
            if (!r.ok()) return false;
            if (!readable(id, out)) return true;
            if (name == "statvfs@openssh.com") {
                auto fd = look(arg, O_PATH);
                if (!fd) return refuse(out, id, fd.error());
                return statvfs(fd->get(), id, out);
            }
            Open* o = lookup(arg, id, out);
            if (!o) return true;
            return statvfs(o->dir ? ::dirfd(o->dir) : o->fd.get(), id, out);
        }
        // These are named so that they get the same answer as the writing requests, "permission
        // denied" for a session without the right, where an unknown extension is just unsupported.
        for (std::string_view w : kWritingExtensions)
            if (name == w) return changes(id, out, can_write_);
        return status(out, id, FX_OP_UNSUPPORTED, "operation not supported");
    }

    bool statvfs(int fd, uint32_t id, std::string& out) {
        struct statvfs v{};
        if (::fstatvfs(fd, &v) != 0) return status(out, id, status_of_errno(errno), std::strerror(errno));
        Reply p(out, FXP_EXTENDED_REPLY);
        put_u32(out, id);
        // The flag for read-only follows the session's right and not only the mount, so a client
        // that may not write sees a read-only file system.
        for (uint64_t x : statvfs_reply(v, project_quota(), !can_write_)) put_u64(out, x);
        return true;
    }

    // The quota of the project the server folder belongs to, when it has one.
    std::optional<ProjectQuota> project_quota() const {
        const uint32_t project = filesystem::ProjektIDVon(root_.get());
        if (project == 0) return std::nullopt;
        if_dqblk dq{};
        // Asks through the root's descriptor, so the device the folder lies on need not be found
        // by name.
        if (::syscall(SYS_quotactl_fd, root_.get(), QCMD(Q_GETQUOTA, PRJQUOTA), project, &dq) != 0) return std::nullopt;
        ProjectQuota q;
        // The kernel counts block limits in units of QIF_DQBLKSIZE but the used space in bytes;
        // the product brings both to bytes. Each field is taken only if the kernel marks it valid.
        if (dq.dqb_valid & QIF_BLIMITS) q.block_limit = dq.dqb_bhardlimit * QIF_DQBLKSIZE;
        if (dq.dqb_valid & QIF_SPACE) q.used_bytes = dq.dqb_curspace;
        if (dq.dqb_valid & QIF_ILIMITS) q.inode_limit = dq.dqb_ihardlimit;
        if (dq.dqb_valid & QIF_INODES) q.used_inodes = dq.dqb_curinodes;
        return q;
    }

    const bool can_read_, can_write_, can_delete_;
    UniqueFd root_;
    struct stat root_st_{};
    std::string root_real_;  // the root's path on the host, for canonical names
    const std::size_t max_handles_;
    bool inited_ = false;
    uint64_t next_handle_ = 0;
    // Owns what the client has open; removing an entry closes it. Its size is what max_handles_
    // limits and what the destructor gives back to the budget.
    std::map<uint64_t, std::unique_ptr<Open>> open_;
    std::shared_ptr<HandleBudget> budget_;
};

}  // namespace

// Pure arithmetic on its arguments. The eleven values stand in the order of the extension's reply,
// so their places in the returned array must not change.
std::array<uint64_t, 11> statvfs_reply(const struct statvfs& v, const std::optional<ProjectQuota>& quota,
                                       bool read_only) {
    // Sizes are divided by this below, so it falls back to the block size and at last to 1 to be
    // never 0.
    const uint64_t frsize = v.f_frsize ? v.f_frsize : v.f_bsize ? v.f_bsize : 1;
    uint64_t blocks = v.f_blocks, bfree = v.f_bfree, bavail = v.f_bavail;
    uint64_t files = v.f_files, ffree = v.f_ffree, favail = v.f_favail;
    if (quota && quota->block_limit > 0) {
        // With a limit of 10 GiB, 4 GiB used and 4096-byte fragments, blocks becomes 2621440 and
        // left 1572864. The comparison guards the unsigned subtraction: usage at or over the limit
        // leaves 0 and does not wrap to a huge number.
        const uint64_t left = quota->block_limit > quota->used_bytes ? (quota->block_limit - quota->used_bytes) / frsize : 0;
        blocks = quota->block_limit / frsize;
        // The file system may have less room than the quota still allows, so the smaller figure is
        // reported.
        bfree = std::min(bfree, left);
        bavail = std::min(bavail, left);
    }
    if (quota && quota->inode_limit > 0) {
        const uint64_t left = quota->inode_limit > quota->used_inodes ? quota->inode_limit - quota->used_inodes : 0;
        files = quota->inode_limit;
        ffree = std::min(ffree, left);
        favail = std::min(favail, left);
    }
    constexpr uint64_t kReadOnly = 1, kNoSuid = 2;  // the extension's flag bits
    // The condition is the whole of read_only || (...), as ?: binds more weakly than ||: either
    // one sets the flag.
    uint64_t flags = read_only || (v.f_flag & ST_RDONLY) ? kReadOnly : 0;
    if (v.f_flag & ST_NOSUID) flags |= kNoSuid;
    return {static_cast<uint64_t>(v.f_bsize), frsize, blocks, bfree, bavail, files, ffree, favail,
            static_cast<uint64_t>(v.f_fsid), flags, static_cast<uint64_t>(v.f_namemax)};
}

// Works on the words alone and does not look at the disk, so links are not resolved. The result is
// relative to the root, with "." for the root itself, which canonical turns back into "/".
std::string below_root(const std::string& client_path) {
    // Taken from "/", ".." stops at the root.
    std::string c = clean_path("/" + client_path);
    return c == "/" ? "." : c.substr(1);
}

Result<std::unique_ptr<SftpSession>> FileHandler::Open(const SessionInfo& session, int max_handles,
                                                       std::shared_ptr<HandleBudget> budget) const {
    // The root is opened once, and the session keeps the descriptor: its walks start from that
    // folder even if the path is later renamed or replaced. A failure here is returned before any
    // session exists.
    auto root = open_dir(session.RootPath);
    if (!root) return std::unexpected(root.error());
    return std::unique_ptr<SftpSession>(
        std::make_unique<SessionFiles>(session, std::move(*root), max_handles, std::move(budget)));
}

}  // namespace korvane::sftp
