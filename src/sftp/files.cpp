#include "sftp/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <libssh/libssh.h>
// The server half of the SFTP API is declared only with WITH_SERVER.
#define WITH_SERVER 1
#include <libssh/sftp.h>

#include "common/fs.hpp"

namespace korvane::sftp {
namespace {

constexpr uint32_t kMaxRead = 256 * 1024;
constexpr int kNamesPerReply = 64;

// An open file or folder of the session.
struct Open {
    UniqueFd fd;
    DIR* dir = nullptr;
    bool dir_done = false;
    ~Open() {
        if (dir) ::closedir(dir);  // owns the descriptor it was made from
    }
};

uint32_t status_of(const Error& e) {
    if (e.is(Errc::not_found)) return SSH_FX_NO_SUCH_FILE;
    if (e.is(Errc::invalid)) return SSH_FX_PERMISSION_DENIED;
    return SSH_FX_FAILURE;
}

uint32_t status_of_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR: return SSH_FX_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
    case EXDEV:
    case ELOOP: return SSH_FX_PERMISSION_DENIED;
    default: return SSH_FX_FAILURE;
    }
}

void fill_attrs(const struct stat& st, sftp_attributes_struct& a) {
    a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
              SSH_FILEXFER_ATTR_ACMODTIME;
    a.size = static_cast<uint64_t>(st.st_size);
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.permissions = st.st_mode;
    a.atime = static_cast<uint32_t>(st.st_atime);
    a.mtime = static_cast<uint32_t>(st.st_mtime);
    a.type = S_ISREG(st.st_mode)   ? SSH_FILEXFER_TYPE_REGULAR
             : S_ISDIR(st.st_mode) ? SSH_FILEXFER_TYPE_DIRECTORY
             : S_ISLNK(st.st_mode) ? SSH_FILEXFER_TYPE_SYMLINK
                                   : SSH_FILEXFER_TYPE_SPECIAL;
}

// The "ls -l" line that clients show for a listing.
std::string long_name(const std::string& name, const struct stat& st) {
    char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? '-' : '?';
    std::string mode(1, type);
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) mode += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
    char when[32] = "";
    struct tm tm{};
    time_t t = st.st_mtime;
    if (::gmtime_r(&t, &tm)) ::strftime(when, sizeof when, "%b %e %H:%M", &tm);
    return fmt::format("{} {:>4} {:<8} {:<8} {:>12} {} {}", mode, st.st_nlink, st.st_uid, st.st_gid,
                       static_cast<long long>(st.st_size), when, name);
}

class SessionFiles {
public:
    SessionFiles(sftp_session sftp, const SessionInfo& s, UniqueFd root, int max_handles)
        : sftp_(sftp), s_(s), root_(std::move(root)), max_handles_(static_cast<std::size_t>(max_handles)) {}
    ~SessionFiles() {
        for (auto& o : open_) sftp_handle_remove(sftp_, o.get());
    }

    void handle(sftp_client_message m) {
        switch (sftp_client_message_get_type(m)) {
        case SSH_FXP_REALPATH: return realpath(m);
        case SSH_FXP_STAT: return stat(m, true);
        case SSH_FXP_LSTAT: return stat(m, false);
        case SSH_FXP_OPENDIR: return opendir(m);
        case SSH_FXP_READDIR: return readdir(m);
        case SSH_FXP_OPEN: return open(m);
        case SSH_FXP_READ: return read(m);
        case SSH_FXP_FSTAT: return fstat(m);
        case SSH_FXP_CLOSE: return close(m);
        case SSH_FXP_WRITE:
        case SSH_FXP_SETSTAT:
        case SSH_FXP_FSETSTAT:
        case SSH_FXP_MKDIR:
        case SSH_FXP_RENAME:
        case SSH_FXP_SYMLINK: return changes(m, s_.CanWrite);
        case SSH_FXP_REMOVE:
        case SSH_FXP_RMDIR: return changes(m, s_.CanDelete);
        default: sftp_reply_status(m, SSH_FX_OP_UNSUPPORTED, "operation not supported");
        }
    }

private:
    // No login carries a role that may change files, so nothing changes here:
    // a session without the right is refused, one with it is told the
    // operation is not offered.
    void changes(sftp_client_message m, bool allowed) {
        if (!allowed) sftp_reply_status(m, SSH_FX_PERMISSION_DENIED, "permission denied");
        else sftp_reply_status(m, SSH_FX_OP_UNSUPPORTED, "operation not supported");
    }

    bool readable(sftp_client_message m) {
        if (s_.CanRead) return true;
        sftp_reply_status(m, SSH_FX_PERMISSION_DENIED, "permission denied");
        return false;
    }

    Open* lookup(sftp_client_message m) {
        void* p = m->handle ? sftp_handle(sftp_, m->handle) : nullptr;
        for (auto& o : open_)
            if (o.get() == p) return o.get();
        sftp_reply_status(m, SSH_FX_INVALID_HANDLE, "invalid handle");
        return nullptr;
    }

    void reply_handle(sftp_client_message m, std::unique_ptr<Open> o) {
        ssh_string h = open_.size() < max_handles_ ? sftp_handle_alloc(sftp_, o.get()) : nullptr;
        if (!h) {
            sftp_reply_status(m, SSH_FX_FAILURE, "too many open handles");
            return;
        }
        open_.push_back(std::move(o));
        sftp_reply_handle(m, h);
        ssh_string_free(h);
    }

    void realpath(sftp_client_message m) {
        std::string rel = below_root(sftp_client_message_get_filename(m));
        std::string shown = rel == "." ? "/" : "/" + rel;
        sftp_attributes_struct a{};
        sftp_reply_name(m, shown.c_str(), &a);
    }

    void stat(sftp_client_message m, bool follow) {
        if (!readable(m)) return;
        std::string rel = below_root(sftp_client_message_get_filename(m));
        struct stat st{};
        if (follow || rel == ".") {
            auto fd = open_beneath(root_.get(), rel, O_PATH);
            if (!fd) return (void)sftp_reply_status(m, status_of(fd.error()), "no such file");
            if (::fstat(fd->get(), &st) != 0) return (void)sftp_reply_status(m, status_of_errno(errno), std::strerror(errno));
        } else {
            auto cut = rel.rfind('/');
            std::string parent = cut == std::string::npos ? "." : rel.substr(0, cut);
            std::string leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
            auto dir = open_beneath(root_.get(), parent, O_PATH | O_DIRECTORY);
            if (!dir) return (void)sftp_reply_status(m, status_of(dir.error()), "no such file");
            if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return (void)sftp_reply_status(m, status_of_errno(errno), std::strerror(errno));
        }
        sftp_attributes_struct a{};
        fill_attrs(st, a);
        sftp_reply_attr(m, &a);
    }

    void opendir(sftp_client_message m) {
        if (!readable(m)) return;
        auto fd = open_beneath(root_.get(), below_root(sftp_client_message_get_filename(m)), O_RDONLY | O_DIRECTORY);
        if (!fd) return (void)sftp_reply_status(m, status_of(fd.error()), "no such folder");
        auto o = std::make_unique<Open>();
        o->dir = ::fdopendir(fd->get());
        if (!o->dir) return (void)sftp_reply_status(m, status_of_errno(errno), std::strerror(errno));
        fd->release();
        reply_handle(m, std::move(o));
    }

    void readdir(sftp_client_message m) {
        Open* o = lookup(m);
        if (!o) return;
        if (!o->dir) return (void)sftp_reply_status(m, SSH_FX_INVALID_HANDLE, "not a folder");
        int n = 0;
        while (!o->dir_done && n < kNamesPerReply) {
            errno = 0;
            dirent* e = ::readdir(o->dir);
            if (!e) {
                o->dir_done = true;
                break;
            }
            struct stat st{};
            if (::fstatat(::dirfd(o->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            sftp_attributes_struct a{};
            fill_attrs(st, a);
            std::string ln = long_name(e->d_name, st);
            sftp_reply_names_add(m, e->d_name, ln.c_str(), &a);
            ++n;
        }
        if (n == 0) return (void)sftp_reply_status(m, SSH_FX_EOF, "end of folder");
        sftp_reply_names(m);
    }

    void open(sftp_client_message m) {
        uint32_t flags = sftp_client_message_get_flags(m);
        if (flags & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC | SSH_FXF_EXCL))
            return changes(m, s_.CanWrite);
        if (!readable(m)) return;
        // Only regular files are opened: a device or pipe could block the
        // session or act by being opened.
        auto file = open_regular_beneath(root_.get(), below_root(sftp_client_message_get_filename(m)), LastLink::follow);
        // A file the game holds with a lease is refused at once, saying so:
        // the session does not wait out the lease-break time.
        if (!file && file.error().is(Errc::in_use))
            return (void)sftp_reply_status(m, SSH_FX_FAILURE, file.error().text().c_str());
        if (!file) return (void)sftp_reply_status(m, status_of(file.error()), "no such file");
        if (!file->fd) return (void)sftp_reply_status(m, SSH_FX_PERMISSION_DENIED, "not a regular file");
        auto o = std::make_unique<Open>();
        o->fd = std::move(file->fd);
        reply_handle(m, std::move(o));
    }

    void read(sftp_client_message m) {
        Open* o = lookup(m);
        if (!o) return;
        if (!o->fd) return (void)sftp_reply_status(m, SSH_FX_INVALID_HANDLE, "not a file");
        uint32_t len = std::min(m->len, kMaxRead);
        buf_.resize(len);
        ssize_t n;
        do n = ::pread(o->fd.get(), buf_.data(), len, static_cast<off_t>(m->offset));
        while (n < 0 && errno == EINTR);
        if (n < 0) return (void)sftp_reply_status(m, status_of_errno(errno), std::strerror(errno));
        if (n == 0) return (void)sftp_reply_status(m, SSH_FX_EOF, "end of file");
        sftp_reply_data(m, buf_.data(), static_cast<int>(n));
    }

    void fstat(sftp_client_message m) {
        Open* o = lookup(m);
        if (!o) return;
        int fd = o->dir ? ::dirfd(o->dir) : o->fd.get();
        struct stat st{};
        if (::fstat(fd, &st) != 0) return (void)sftp_reply_status(m, status_of_errno(errno), std::strerror(errno));
        sftp_attributes_struct a{};
        fill_attrs(st, a);
        sftp_reply_attr(m, &a);
    }

    void close(sftp_client_message m) {
        Open* o = lookup(m);
        if (!o) return;
        sftp_handle_remove(sftp_, o);
        std::erase_if(open_, [o](const std::unique_ptr<Open>& p) { return p.get() == o; });
        sftp_reply_status(m, SSH_FX_OK, "");
    }

    sftp_session sftp_;
    const SessionInfo& s_;
    UniqueFd root_;
    std::size_t max_handles_;
    std::vector<std::unique_ptr<Open>> open_;
    std::vector<char> buf_;
};

}  // namespace

std::string below_root(const std::string& client_path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= client_path.size()) {
        size_t j = client_path.find('/', i);
        if (j == std::string::npos) j = client_path.size();
        std::string c = client_path.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(c));
    }
    if (parts.empty()) return ".";
    std::string out;
    for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

void FileHandler::Serve(sftp_session sftp, const SessionInfo& session, int max_handles) const {
    auto root = open_dir(session.RootPath);
    if (!root) return;
    SessionFiles files(sftp, session, std::move(*root), max_handles);
    while (sftp_client_message m = sftp_get_client_message(sftp)) {
        files.handle(m);
        sftp_client_message_free(m);
    }
}

}  // namespace korvane::sftp
