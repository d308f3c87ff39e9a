// Archives are packed from and unpacked into folders that containers write
// into at any moment: one reader (libarchive) decides where each member ends
// and what it is, and this code makes every entry itself, beneath a fresh
// copy, through descriptors, never through a link. Walks keep a bounded
// number of descriptors open and so reach any depth.
#include "gameserver/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/quota.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

namespace korvane::gameserver {

namespace fs = std::filesystem;

namespace {

Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }
Error sysError(std::string_view what, int e) {
    return Error(fmt::format("{}: {}", what, std::strerror(e)), e == ENOENT ? Errc::not_found : Errc::io);
}

std::string randomTag() {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
}

constexpr std::size_t kBuffer = 1 << 20;

// A tree whose regular files add up past kMaxApparentBytes, at the member that passed it.
Error overApparentBound(const std::string& member) {
    return Error(fmt::format("scheinbare Größe der Dateien überschreitet die Grenze von {} TiB ({} Bytes) bei {}",
                             kMaxApparentBytes >> 40, kMaxApparentBytes, member),
                 Errc::invalid);
}

// --- a chain of folders with a bounded number of descriptors -----------------

// The folders from a root down to the current one. Every level is known by
// its name and identity; only the deepest few keep a descriptor, the others
// are opened again from the nearest open ancestor, one component at a time
// with O_NOFOLLOW, and must still be the folder that was there.
class FolderChain {
public:
    explicit FolderChain(int rootfd) {
        Level root;
        root.fd = UniqueFd(::fcntl(rootfd, F_DUPFD_CLOEXEC, 0));
        struct stat st{};
        if (::fstat(rootfd, &st) == 0) {
            root.dev = st.st_dev;
            root.ino = st.st_ino;
        }
        levels_.push_back(std::move(root));
    }
    std::size_t depth() const { return levels_.size() - 1; }
    const std::string& name(std::size_t level) const { return levels_[level].name; }

    // The descriptor of the deepest level.
    Result<int> fd() {
        std::size_t i = levels_.size() - 1;
        if (levels_[i].fd) return levels_[i].fd.get();
        std::size_t j = i;
        while (!levels_[j].fd) --j;  // the root always has one
        UniqueFd cur;
        int at = levels_[j].fd.get();
        for (std::size_t k = j + 1; k <= i; ++k) {
            UniqueFd next(::openat(at, levels_[k].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return fail(sysError(fmt::format("open {}", path(k)), errno));
            struct stat st{};
            if (::fstat(next.get(), &st) != 0) return fail(sysError(fmt::format("fstat {}", path(k)), errno));
            if (st.st_dev != levels_[k].dev || st.st_ino != levels_[k].ino)
                return failf("ordner {} wurde während des vorgangs ersetzt", path(k));
            cur = std::move(next);
            at = cur.get();
        }
        levels_[i].fd = std::move(cur);
        ++open_;
        evict();
        return levels_[i].fd.get();
    }

    // Adds the folder name, already open as fd, below the deepest level.
    Status push(const std::string& name, UniqueFd fd) {
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return fail(sysError(fmt::format("fstat {}", name), errno));
        levels_.push_back(Level{name, st.st_dev, st.st_ino, std::move(fd)});
        ++open_;
        evict();
        return ok();
    }
    // Drops the levels below depth d.
    void truncate(std::size_t d) {
        while (levels_.size() > d + 1) {
            Level child = std::move(levels_.back());
            levels_.pop_back();
            if (child.fd) --open_;
            // Going up through ".." saves a walk from the root, and is taken
            // only when it leads to the very folder that was left.
            Level& parent = levels_.back();
            if (parent.fd || !child.fd) continue;
            UniqueFd up(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat st{};
            if (up && ::fstat(up.get(), &st) == 0 && st.st_dev == parent.dev && st.st_ino == parent.ino) {
                parent.fd = std::move(up);
                ++open_;
                evict();
            }
        }
    }
    // "a/b/c" of levels 1..k.
    std::string path(std::size_t k) const {
        std::string p;
        for (std::size_t i = 1; i <= k && i < levels_.size(); ++i) {
            if (!p.empty()) p += '/';
            p += levels_[i].name;
        }
        return p;
    }

private:
    struct Level {
        std::string name;
        dev_t dev = 0;
        ino_t ino = 0;
        UniqueFd fd;
    };
    static constexpr std::size_t kOpenLevels = 16;
    void evict() {
        for (std::size_t i = 1; open_ > kOpenLevels && i < levels_.size(); ++i) {
            if (levels_[i].fd) {
                levels_[i].fd = UniqueFd();
                --open_;
            }
        }
    }
    std::vector<Level> levels_;
    std::size_t open_ = 0;  // descriptors held below the root
};

Result<std::vector<std::string>> listNames(int dirfd) {
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return fail(sysError(errno));
    DIR* d = ::fdopendir(dupfd);
    if (!d) {
        int e = errno;
        ::close(dupfd);
        return fail(sysError(e));
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
        errno = 0;
    }
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail(sysError(e));
    std::sort(names.begin(), names.end());
    return names;
}

std::string libarchiveError(archive* a) {
    const char* s = archive_error_string(a);
    return s && *s ? s : "unbekannter fehler";
}

// --- packing -------------------------------------------------------------------

struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// A span of zero bytes as long as one writer call takes, mapped read-only and
// never touched by this code: the writer steps over what the sparse map calls
// hole without looking at it, and a zero fill it does read costs no memory.
class ZeroSpan {
public:
    static constexpr std::size_t kSize = std::size_t{1} << 30;  // the writer takes at most INT_MAX per call
    ZeroSpan() {
        void* p = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) p_ = p;
    }
    ~ZeroSpan() {
        if (p_) ::munmap(p_, kSize);
    }
    ZeroSpan(const ZeroSpan&) = delete;
    ZeroSpan& operator=(const ZeroSpan&) = delete;
    const void* data() const { return p_; }

private:
    void* p_ = nullptr;
};

class Packer {
public:
    // tolerate_changes: an entry that changed or vanished while it was read
    // is named in changed and packing goes on; otherwise it ends the run at once.
    Packer(const Context& ctx, int out_fd, bool tolerate_changes)
        : ctx_(ctx), out_(out_fd), tolerate_(tolerate_changes) {}
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;
    // A writer that was not closed (a failed or cancelled run) flushes what
    // it still holds through writeCb when it is freed. That archive is
    // discarded, so writeCb writes nothing more; and the writer goes here,
    // while every member writeCb touches still lives.
    ~Packer() {
        ended_ = true;
        w_.reset();
    }

    // Packs the tree below rootfd.
    Status run(int rootfd) {
        if (!zero_.data()) return fail(sysError("mmap", errno));
        w_.reset(archive_write_new());
        if (!w_) return fail("libarchive: kein speicher");
        if (archive_write_set_format_pax_restricted(w_.get()) != ARCHIVE_OK ||
            archive_write_add_filter_gzip(w_.get()) != ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(w_.get(), 1) != ARCHIVE_OK ||
            archive_write_open(w_.get(), this, nullptr, &Packer::writeCb, nullptr) != ARCHIVE_OK)
            return fail(libarchiveError(w_.get()));
        buf_.resize(kBuffer);

        struct stat st{};
        if (::fstat(rootfd, &st) != 0) return fail(sysError(errno));
        if (auto s = header("./", st); !s) return s;

        FolderChain chain(rootfd);
        struct Frame {
            std::vector<std::string> names;
            std::size_t next = 0;
        };
        std::vector<Frame> frames;
        auto first = listNames(rootfd);
        if (!first) return fail(first.error());
        frames.push_back(Frame{std::move(*first)});
        std::string rel = "./";  // member prefix of the current folder
        std::vector<std::size_t> relLen;
        while (!frames.empty()) {
            if (ctx_.done()) return fail(ctx_.err());
            if (frames.back().next == frames.back().names.size()) {
                frames.pop_back();
                if (!relLen.empty()) {
                    rel.resize(relLen.back());
                    relLen.pop_back();
                    chain.truncate(chain.depth() - 1);
                }
                continue;
            }
            const std::string name = frames.back().names[frames.back().next++];
            auto dirfd = chain.fd();
            if (!dirfd) return fail(dirfd.error());
            const std::string member = rel + name;
            // O_PATH opens nothing: a device or FIFO swapped in is never opened for reading.
            UniqueFd p(::openat(*dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!p) {
                if (errno == ENOENT) {
                    if (auto s = change(member, "verschwunden"); !s) return s;
                    continue;
                }
                return fail(sysError(fmt::format("open {}", member), errno));
            }
            if (::fstat(p.get(), &st) != 0) return fail(sysError(fmt::format("fstat {}", member), errno));
            if (S_ISDIR(st.st_mode)) {
                UniqueFd d(::openat(p.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!d) return fail(sysError(fmt::format("open {}", member), errno));
                auto names = listNames(d.get());
                if (!names) return fail(Error::wrap(fmt::format("ordner {} lesen", member), names.error()));
                // Removed while it was listed: what it held is not in the archive.
                struct stat listed{};
                if (::fstat(d.get(), &listed) == 0 && listed.st_nlink == 0)
                    if (auto s = change(member + "/", "verschwunden"); !s) return s;
                if (auto s = header(member + "/", st); !s) return s;
                if (auto s = chain.push(name, std::move(d)); !s) return s;
                relLen.push_back(rel.size());
                rel = member + "/";
                frames.push_back(Frame{std::move(*names)});
            } else if (S_ISLNK(st.st_mode)) {
                std::string target(PATH_MAX + 1, '\0');
                ssize_t n = ::readlinkat(p.get(), "", target.data(), target.size());
                if (n < 0) return fail(sysError(fmt::format("readlink {}", member), errno));
                target.resize(static_cast<std::size_t>(n));
                if (auto s = header(member, st, &target); !s) return s;
            } else if (S_ISREG(st.st_mode)) {
                if (auto s = file(member, p.get(), st); !s) return s;
            } else {
                skipped.push_back(fmt::format("{} ({})", member, S_ISFIFO(st.st_mode)   ? "FIFO"
                                                                 : S_ISSOCK(st.st_mode) ? "Socket"
                                                                                        : "Gerät"));
            }
        }
        if (archive_write_close(w_.get()) != ARCHIVE_OK) return fail(writeError());
        return ok();
    }

    std::vector<std::string> skipped;
    std::vector<std::string> changed;  // "./path (geändert)", ...: in order of the walk

private:
    static la_ssize_t writeCb(archive* a, void* self, const void* buf, size_t n) {
        auto* me = static_cast<Packer*>(self);
        // After the first failure (a full disk) nothing more goes out: the
        // first error is the one reported, and the archive is discarded.
        if (me->ended_ || !me->ioError_.empty()) {
            archive_set_error(a, EIO, "%s", me->ioError_.empty() ? "abgebrochen" : me->ioError_.c_str());
            return -1;
        }
        if (auto st = write_fd(me->out_, std::string_view(static_cast<const char*>(buf), n), "archiv"); !st) {
            me->ioError_ = st.error().text();
            archive_set_error(a, EIO, "%s", me->ioError_.c_str());
            return -1;
        }
        return static_cast<la_ssize_t>(n);
    }
    Error writeError() const { return Error(ioError_.empty() ? libarchiveError(w_.get()) : ioError_); }

    Status change(const std::string& member, std::string_view how) {
        if (!tolerate_) return fail(Error(fmt::format("{} beim Lesen {}", member, how)));
        changed.push_back(fmt::format("{} ({})", member, how));
        return ok();
    }

    Status header(const std::string& member, const struct stat& st, const std::string* symlink = nullptr,
                  const std::vector<std::pair<off_t, off_t>>* map = nullptr, const std::string* hardlink = nullptr) {
        std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), member.c_str());
        archive_entry_copy_stat(e.get(), &st);
        if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) archive_entry_set_size(e.get(), 0);
        if (symlink) archive_entry_copy_symlink(e.get(), symlink->c_str());
        if (hardlink) {
            archive_entry_copy_hardlink(e.get(), hardlink->c_str());
            archive_entry_set_size(e.get(), 0);
        }
        if (map)
            for (auto [off, len] : *map) archive_entry_sparse_add_entry(e.get(), off, len);
        int r = archive_write_header(w_.get(), e.get());
        if (r < ARCHIVE_WARN) return fail(writeError());
        return ok();
    }

    // The data regions of a file that may have holes; empty when it has none.
    static std::vector<std::pair<off_t, off_t>> dataMap(int fd, off_t size) {
        std::vector<std::pair<off_t, off_t>> map;
        off_t pos = 0;
        while (pos < size) {
            off_t d = ::lseek(fd, pos, SEEK_DATA);
            if (d < 0) break;  // ENXIO: only a hole is left
            off_t h = ::lseek(fd, d, SEEK_HOLE);
            if (h < 0 || h > size) h = size;
            map.emplace_back(d, h - d);
            pos = h;
        }
        return map;
    }

    Status file(const std::string& member, int pathfd, const struct stat& st) {
        if (st.st_nlink > 1) {
            auto [it, fresh] = links_.try_emplace({st.st_dev, st.st_ino}, member);
            if (!fresh) return header(member, st, nullptr, nullptr, &it->second);
        }
        // Counted before a byte of it is read: a tree of huge sparse files ends here, not after hours.
        apparent_ += st.st_size;
        if (apparent_ > kMaxApparentBytes)
            return fail(overApparentBound(member));
        // Reopened through the O_PATH descriptor: the very file that was
        // looked at. A file the game holds with a lease fails the backup at
        // once, naming it, rather than waiting out the lease-break time.
        auto opened = reopen_for_reading(pathfd, member);
        if (!opened) return fail(opened.error());
        UniqueFd fd = std::move(*opened);
        std::vector<std::pair<off_t, off_t>> map;
        bool sparse = st.st_size > 0 && st.st_blocks * 512 < st.st_size;
        if (sparse) {
            map = dataMap(fd.get(), st.st_size);
            if (map.size() == 1 && map[0].first == 0 && map[0].second == st.st_size) sparse = false;
        }
        if (sparse && map.empty()) map.emplace_back(st.st_size, 0);  // all hole: one empty region at the end
        if (auto s = header(member, st, nullptr, sparse ? &map : nullptr); !s) return s;
        if (!sparse) map.assign(1, {0, st.st_size});
        off_t pos = 0;
        for (auto [off, len] : map) {
            if (off > pos)
                if (auto s = zeros(off - pos); !s) return s;
            if (auto s = copy(fd.get(), member, off, len); !s) return s;
            pos = off + len;
        }
        if (pos < st.st_size)
            if (auto s = zeros(st.st_size - pos); !s) return s;
        // Rewritten, grown or shrunk while it was read: what was packed may be torn.
        struct stat after{};
        if (::fstat(fd.get(), &after) != 0) return fail(sysError(fmt::format("fstat {}", member), errno));
        if (after.st_nlink == 0) return change(member, "verschwunden");
        if (after.st_size != st.st_size || !sameTime(after.st_mtim, st.st_mtim) || !sameTime(after.st_ctim, st.st_ctim))
            return change(member, "geändert");
        return ok();
    }

    static bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

    // n zero bytes of the logical file: for a hole the writer only moves past
    // them (nothing is read, compressed or written); a shrunk file's rest is
    // written as zeros so the header stays true.
    Status zeros(off_t n) {
        while (n > 0) {
            if (ctx_.done()) return fail(ctx_.err());
            auto k = static_cast<std::size_t>(std::min<off_t>(n, static_cast<off_t>(ZeroSpan::kSize)));
            la_ssize_t w = archive_write_data(w_.get(), zero_.data(), k);
            if (w < 0) return fail(writeError());
            if (w == 0) return ok();  // the entry's map is used up: nothing of it is left to place
            n -= static_cast<off_t>(w);
        }
        return ok();
    }

    Status copy(int fd, const std::string& member, off_t off, off_t len) {
        while (len > 0) {
            if (ctx_.done()) return fail(ctx_.err());
            auto k = static_cast<std::size_t>(std::min<off_t>(len, static_cast<off_t>(buf_.size())));
            ssize_t n = ::pread(fd, buf_.data(), k, off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(sysError(fmt::format("read {}", member), errno));
            if (n == 0) {  // shrank while it was read: the rest as zeros keeps the header true
                if (auto s = change(member, "verkürzt"); !s) return s;
                return zeros(len);
            }
            if (archive_write_data(w_.get(), buf_.data(), static_cast<std::size_t>(n)) < 0) return fail(writeError());
            off += n;
            len -= n;
        }
        return ok();
    }

    const Context& ctx_;
    int out_;
    bool tolerate_;
    ZeroSpan zero_;
    std::int64_t apparent_ = 0;  // bytes of the regular files as their sizes say, holes included
    std::unique_ptr<archive, WriterDeleter> w_;
    std::vector<char> buf_;
    std::map<std::pair<dev_t, ino_t>, std::string> links_;
    std::string ioError_;  // the first failed write of the archive
    bool ended_ = false;   // set by the destructor: writeCb writes nothing
};

// --- reading: the gzip stream checked whole, the tar read by libarchive ------

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Inflates the archive file for libarchive and verifies each gzip member's
// trailer (length and CRC), which libarchive's own gzip reader does not.
class GzSource {
public:
    explicit GzSource(int fd) : fd_(fd), in_(kBuffer), out_(kBuffer) {}
    ~GzSource() {
        if (init_) inflateEnd(&zs_);
    }
    Status open() {
        unsigned char magic[2] = {};
        if (::pread(fd_, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b)
            return fail("kein gzip-Archiv", Errc::invalid);
        if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(sysError(errno));
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("zlib: kein speicher");
        init_ = true;
        return ok();
    }
    // The next piece of the tar stream; 0 at its clean end; -1 with error() set.
    la_ssize_t read(const void** buf) {
        if (ended_) return 0;
        zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
        zs_.avail_out = static_cast<uInt>(out_.size());
        while (zs_.avail_out == out_.size()) {
            if (zs_.avail_in == 0) {
                if (eof_) return broken("unerwartetes Ende des Archivs");
                ssize_t n = ::read(fd_, in_.data(), in_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return broken(std::strerror(errno));
                if (n == 0) {
                    eof_ = true;
                    if (memberEnded_) {
                        ended_ = true;
                        break;
                    }
                    continue;
                }
                zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
                zs_.avail_in = static_cast<uInt>(n);
            }
            if (memberEnded_) {  // a further gzip member follows
                if (inflateReset(&zs_) != Z_OK) return broken("zlib");
                memberEnded_ = false;
            }
            int r = inflate(&zs_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                memberEnded_ = true;
                continue;
            }
            if (r != Z_OK && r != Z_BUF_ERROR) return broken(zs_.msg ? zs_.msg : "gzip-daten beschädigt");
        }
        *buf = out_.data();
        return static_cast<la_ssize_t>(out_.size() - zs_.avail_out);
    }
    // Reads what libarchive left after the end of the tar, to the end of the file.
    Status drain() {
        const void* b = nullptr;
        for (;;) {
            la_ssize_t n = read(&b);
            if (n < 0) return fail(error_);
            if (n == 0) return ok();
        }
    }
    const std::string& error() const { return error_; }

    static la_ssize_t readCb(archive* a, void* self, const void** buf) {
        auto* me = static_cast<GzSource*>(self);
        la_ssize_t n = me->read(buf);
        if (n < 0) archive_set_error(a, EIO, "%s", me->error_.c_str());
        return n;
    }

private:
    la_ssize_t broken(std::string why) {
        error_ = std::move(why);
        return -1;
    }
    int fd_;
    z_stream zs_{};
    bool init_ = false, eof_ = false, ended_ = false, memberEnded_ = false;
    std::vector<char> in_, out_;
    std::string error_;
};

// A member name split into components; nothing when it is absolute or climbs.
std::optional<std::vector<std::string>> memberPath(const std::string& name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    std::size_t s = 0;
    while (s <= name.size()) {
        std::size_t e = name.find('/', s);
        if (e == std::string::npos) e = name.size();
        std::string c = name.substr(s, e - s);
        s = e + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        out.push_back(std::move(c));
    }
    return out;
}

Error memberError(const std::string& name, std::string_view why) {
    return Error(fmt::format("archiv-eintrag {} {}", quote(name), why), Errc::invalid);
}

// Writes the entries of the archive beneath the copy's root.
class Extractor {
public:
    Extractor(const Context& ctx, int rootfd, Owner owner, std::int64_t limit, const RestoreLog& log)
        : ctx_(ctx), root_(rootfd), chain_(rootfd), owner_(owner), limit_(limit), log_(log) {}

    Status run(int archive_fd) {
        // Declared before the reader, so it outlives the reader's free.
        GzSource src(archive_fd);
        if (auto s = src.open(); !s) return invalid(s.error());
        std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
        if (!a) return fail("libarchive: kein speicher");
        archive_read_support_format_tar(a.get());
        if (archive_read_open(a.get(), &src, nullptr, &GzSource::readCb, nullptr) != ARCHIVE_OK)
            return invalid(Error(libarchiveError(a.get())));
        archive_entry* e = nullptr;
        for (;;) {
            if (ctx_.done()) return fail(ctx_.err());
            int r = archive_read_next_header(a.get(), &e);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return invalid(Error(libarchiveError(a.get())));
            if (auto s = entry(a.get(), e); !s) return s;
        }
        if (auto s = src.drain(); !s) return invalid(s.error());
        return finishFolders();
    }

    // The mode of the archive's top folder entry ("./"), setuid and setgid
    // stripped; nothing when the archive has none.
    std::optional<mode_t> rootMode() const { return rootMode_; }

private:
    // Folder times are set once the last entry is made (making an entry
    // changes its folder's time), deepest first and the top folder's last,
    // whatever the order of the archive: one in breadth-first order (as
    // incremental tar writes them) names a folder and then, much later,
    // what lies in it. Memory grows with the number of folder entries.
    Status setFolderTimes() {
        // Reverse name order puts every folder before the folder that holds it.
        for (auto it = folderTimes_.rbegin(); it != folderTimes_.rend(); ++it) {
            if (ctx_.done()) return fail(ctx_.err());
            auto fd = reach(it->first);
            if (!fd) return fail(fd.error());
            if (*fd < 0) continue;  // replaced by a later member: nothing to set
            if (auto s = setTime(*fd, it->second, it->first); !s) return s;
        }
        chain_.truncate(0);
        if (rootTime_)
            if (auto s = setTime(root_, *rootTime_, ""); !s) return s;
        return ok();
    }

    static Status setTime(int fd, const timespec& t, const std::string& rel) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, t};
        if (::futimens(fd, times) != 0) return fail(Error::wrap("./" + rel, sysError("utimens", errno)));
        return ok();
    }

    // The folder rel ("a/b") below the root, reached through the chain
    // without following a link; -1 when it is no folder any more.
    Result<int> reach(const std::string& rel) {
        std::vector<std::string> comps;
        for (std::size_t s = 0; s <= rel.size();) {
            std::size_t e = std::min(rel.find('/', s), rel.size());
            comps.push_back(rel.substr(s, e - s));
            s = e + 1;
        }
        std::size_t common = 0;
        while (common < chain_.depth() && common < comps.size() && chain_.name(common + 1) == comps[common]) ++common;
        chain_.truncate(common);
        for (std::size_t k = common; k < comps.size(); ++k) {
            auto at = chain_.fd();
            if (!at) return fail(at.error());
            UniqueFd d(::openat(*at, comps[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!d) return -1;
            if (auto s = chain_.push(comps[k], std::move(d)); !s) return fail(s.error());
        }
        return chain_.fd();
    }

    Status finishFolders() {
        if (auto s = setFolderTimes(); !s) return fail(Error::wrap("tar restore fehlgeschlagen", s.error()));
        return ok();
    }

    static timespec timeOf(archive_entry* e) { return {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}; }

    static std::string joined(const std::vector<std::string>& comps) {
        std::string j;
        for (const auto& c : comps) j += (j.empty() ? "" : "/") + c;
        return j;
    }

    static Status invalid(const Error& e) { return fail(Error::wrap("backup-archiv ungültig", e)); }
    Status failed(const std::string& member, const Error& e) {
        return fail(Error::wrap("tar restore fehlgeschlagen", Error::wrap(member, e)));
    }

    // Opens (making what is missing) the folder chain comps[0..n) and returns its descriptor.
    Result<int> folder(const std::vector<std::string>& comps, std::size_t n, const std::string& member) {
        std::size_t common = 0;
        while (common < chain_.depth() && common < n && chain_.name(common + 1) == comps[common]) ++common;
        chain_.truncate(common);
        for (std::size_t k = common; k < n; ++k) {
            auto at = chain_.fd();
            if (!at) return fail(at.error());
            const char* c = comps[k].c_str();
            UniqueFd d(::openat(*at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!d && errno == ENOENT) {
                if (::mkdirat(*at, c, 0700) != 0) return fail(sysError("mkdir", errno));
                d = UniqueFd(::openat(*at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (d && (::fchown(d.get(), owner_.uid, owner_.gid) != 0 || ::fchmod(d.get(), 0755) != 0))
                    return fail(sysError("chown", errno));
            }
            if (!d) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return fail(memberError(member, "liegt unter einem Link oder einer Datei und wird nicht entpackt"));
                return fail(sysError("open", errno));
            }
            if (auto s = chain_.push(comps[k], std::move(d)); !s) return fail(s.error());
        }
        return chain_.fd();
    }

    // Makes room for a new entry: an earlier member of the same name goes.
    static int clear(int dirfd, const char* name) {
        if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
        if (errno == EISDIR && ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0) return 0;
        return -1;
    }

    static mode_t safeMode(mode_t m) { return m & 01777; }  // setuid and setgid stripped

    Status entry(archive* a, archive_entry* e) {
        const char* raw = archive_entry_pathname(e);
        const std::string member = raw ? raw : "";
        auto comps = memberPath(member);
        if (!comps) return invalid(memberError(member, "führt aus dem Ziel heraus"));
        const mode_t type = archive_entry_filetype(e);
        const char* hard = archive_entry_hardlink(e);
        if (comps->empty()) {
            if (type != AE_IFDIR) return invalid(memberError(member, "hat keinen Namen"));
            // The top folder is the copy itself; its mode is given when the
            // copy takes the place of serverfiles.
            rootMode_ = safeMode(archive_entry_perm(e));
            rootTime_ = timeOf(e);
            return ok();
        }
        if (!hard) {
            if (type == AE_IFCHR || type == AE_IFBLK)
                return invalid(memberError(member, "ist ein Gerät und wird nicht entpackt"));
            if (type == AE_IFIFO || type == AE_IFSOCK) {
                log::linef("⚠️  [{}] {} übersprungen ({})", log_.tag, member, type == AE_IFIFO ? "FIFO" : "Socket");
                return ok();
            }
            if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
                return invalid(memberError(member, "hat einen unbekannten Typ und wird nicht entpackt"));
        }
        // The bound a backup packs under, so that every restored tree backs up again; counted
        // from the header, before a byte of the member is read.
        if (!hard && type == AE_IFREG && archive_entry_size_is_set(e)) {
            apparent_ += archive_entry_size(e);
            if (apparent_ > kMaxApparentBytes) return invalid(overApparentBound(member));
        }
        std::vector<std::string> hardComps;
        if (hard) {
            auto hc = memberPath(hard);
            if (!hc || hc->empty()) return invalid(memberError(member, "verweist aus dem Ziel heraus"));
            hardComps = std::move(*hc);
        }
        auto dirfd = folder(*comps, comps->size() - 1, member);
        if (!dirfd) return dirfd.error().code() == Errc::invalid ? invalid(dirfd.error()) : failed(member, dirfd.error());
        const std::string& leaf = comps->back();
        const char* name = leaf.c_str();
        const mode_t mode = safeMode(archive_entry_perm(e));
        struct timespec times[2] = {{0, UTIME_OMIT}, {archive_entry_mtime(e), archive_entry_mtime_nsec(e)}};

        if (hard) return hardlink(member, *dirfd, name, hardComps);
        if (type == AE_IFDIR) {
            struct stat st{};
            if (::fstatat(*dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && clear(*dirfd, name) != 0)
                return failed(member, sysError("unlink", errno));
            if (::mkdirat(*dirfd, name, 0700) != 0 && errno != EEXIST) return failed(member, sysError("mkdir", errno));
            UniqueFd d(::openat(*dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!d) return failed(member, sysError("open", errno));
            if (::fchown(d.get(), owner_.uid, owner_.gid) != 0 || ::fchmod(d.get(), mode) != 0)
                return failed(member, sysError("chown", errno));
            // Entered: the next member most often lies in it.
            if (auto s = chain_.push(leaf, std::move(d)); !s) return failed(member, s.error());
            folderTimes_[joined(*comps)] = timeOf(e);
            return ok();
        }
        if (clear(*dirfd, name) != 0) return failed(member, sysError("unlink", errno));
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(e);
            if (!target || !*target) return invalid(memberError(member, "ist ein Link ohne Ziel"));
            // Made as it is; nothing is ever opened through it.
            if (::symlinkat(target, *dirfd, name) != 0) return failed(member, sysError("symlink", errno));
            if (::fchownat(*dirfd, name, owner_.uid, owner_.gid, AT_SYMLINK_NOFOLLOW) != 0)
                return failed(member, sysError("chown", errno));
            ::utimensat(*dirfd, name, times, AT_SYMLINK_NOFOLLOW);
            return ok();
        }
        UniqueFd f(::openat(*dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f) return failed(member, sysError("open", errno));
        if (::fchown(f.get(), owner_.uid, owner_.gid) != 0 || ::fchmod(f.get(), mode) != 0)
            return failed(member, sysError("chown", errno));
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int r = archive_read_data_block(a, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) return invalid(Error(libarchiveError(a)));
            if (size == 0) continue;
            written_ += static_cast<std::int64_t>(size);
            if (limit_ > 0 && written_ > limit_)
                return failf("entpackte Größe überschreitet die Platzgrenze des Servers ({} Bytes): bei {}", limit_,
                             member);
            if (auto s = pwriteAll(f.get(), static_cast<const char*>(buf), size, offset); !s)
                return failed(member, s.error());
        }
        // Trailing holes: the file gets its full length without blocks.
        if (archive_entry_size_is_set(e) && ::ftruncate(f.get(), archive_entry_size(e)) != 0)
            return failed(member, sysError("ftruncate", errno));
        ::futimens(f.get(), times);
        return ok();
    }

    Status pwriteAll(int fd, const char* p, std::size_t n, off_t off) {
        while (n > 0) {
            ssize_t w = ::pwrite(fd, p, n, off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                if (errno == EDQUOT) return fail("die Platzgrenze des Servers ist erreicht (Disk quota exceeded)");
                return fail(sysError("write", errno));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
            off += w;
        }
        return ok();
    }

    // A hard link onto a regular file that this extraction already made.
    Status hardlink(const std::string& member, int dirfd, const char* name, const std::vector<std::string>& target) {
        UniqueFd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
        for (std::size_t i = 0; i + 1 < target.size(); ++i) {
            UniqueFd next(::openat(cur.get(), target[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) return invalid(memberError(member, "verweist auf keine schon entpackte Datei"));
            cur = std::move(next);
        }
        struct stat st{};
        if (::fstatat(cur.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return invalid(memberError(member, "verweist auf keine schon entpackte Datei"));
        if (clear(dirfd, name) != 0) return failed(member, sysError("unlink", errno));
        if (::linkat(cur.get(), target.back().c_str(), dirfd, name, 0) != 0)
            return failed(member, sysError("link", errno));
        return ok();
    }

    const Context& ctx_;
    int root_;
    FolderChain chain_;
    Owner owner_;
    std::int64_t limit_;
    const RestoreLog& log_;
    std::int64_t written_ = 0;
    std::map<std::string, timespec> folderTimes_;  // "a/b" → the time its entry gives it
    std::optional<timespec> rootTime_;
    std::optional<mode_t> rootMode_;
    std::int64_t apparent_ = 0;  // bytes of the regular files as their sizes say, holes included
};

// --- project ids and the disk limit --------------------------------------------

// The project id and inherit flag of a folder; nothing where the file system has none.
std::optional<fsxattr> projectOf(int fd) {
    fsxattr fa{};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &fa) != 0) return std::nullopt;
    if (fa.fsx_projid == 0) return std::nullopt;
    return fa;
}

Status giveProject(int fd, const fsxattr& from) {
    fsxattr fa{};
    if (::ioctl(fd, FS_IOC_FSGETXATTR, &fa) != 0) return fail(sysError(errno));
    fa.fsx_projid = from.fsx_projid;
    fa.fsx_xflags |= FS_XFLAG_PROJINHERIT;
    if (::ioctl(fd, FS_IOC_FSSETXATTR, &fa) != 0) return fail(sysError(errno));
    return ok();
}

// The hard block limit of a project's quota in bytes; 0 when there is none.
std::int64_t quotaLimit(int fd, std::uint32_t projid) {
    if_dqblk dq{};
    if (::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, PRJQUOTA), projid, &dq) != 0) return 0;
    if (!(dq.dqb_valid & QIF_BLIMITS) || dq.dqb_bhardlimit == 0) return 0;
    return static_cast<std::int64_t>(dq.dqb_bhardlimit) * QIF_DQBLKSIZE;
}

}  // namespace

std::string baseDirectory(const Manager& m) {
    if (auto cfg = m.services().config; cfg && !cfg->Filesystem.BaseDirectory.empty()) return cfg->Filesystem.BaseDirectory;
    if (auto vm = m.services().volumes) return vm->BaseDir();
    return {};
}

Result<std::string> serverFilesDir(const Manager& m, const std::string& id) {
    if (auto vm = m.services().volumes) return vm->ServerFilesPath(id);
    if (auto cfg = m.services().config) return (fs::path(cfg->Filesystem.BaseDirectory) / id / "serverfiles").string();
    return fail("weder volumeManager noch config gesetzt");
}

Owner runtimeOwner(const Runtime& rt) {
    Owner o;
    if (auto cfg = rt.config; cfg && cfg->System.UID > 0) {
        o.uid = static_cast<uid_t>(cfg->System.UID);
        o.gid = static_cast<gid_t>(cfg->System.GID);
    }
    return o;
}

Result<Packed> PackTreeInto(const Context& ctx, const std::string& src, int dirfd, const std::string& name,
                            ChangedFiles changes) {
    auto out = TempFile::create(dirfd, name, {.access = O_RDWR});
    if (!out) return fail_wrap("tar fehlgeschlagen", out.error());
    auto drop = [&](const Error& e) {
        out->discard();
        return fail_wrap("tar fehlgeschlagen", e);
    };
    UniqueFd root(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return drop(sysError(fmt::format("open {}", src), errno));
    Packer p(ctx, out->fd(), changes == ChangedFiles::named);
    if (auto st = p.run(root.get()); !st) return drop(st.error());
    if (auto c = out->commit(); !c) return drop(c.error());
    return Packed{out->release_fd(), std::move(p.skipped), std::move(p.changed)};
}

Status refuseWhileHeld(const Manager& m, const std::string& id, std::string_view then) {
    if (auto s = m.Get(id)) {
        const ServerState st = s->State();
        if (st == StateStarting || st == StateRunning || st == StateStopping)
            return failf("server {} läuft noch ({}): erst stoppen, dann {}", id, st, then);
    }
    return ok();
}

Status refuseWhileContainerRuns(docker::RuntimeClient* rc, const Context& ctx, const std::string& id,
                                std::string_view then) {
    if (!rc) return ok();
    auto list = rc->ListManagedContainers(ctx);
    if (!list) return fail_wrap("containerstatus nicht ermittelbar", list.error());
    for (const auto& c : *list)
        if (c.ServerID == id && c.Status == "running")
            return failf("server {} läuft noch (container {}): erst stoppen, dann {}", id, short_id(c.ContainerID),
                         then);
    return ok();
}

Status refuseWhileRunning(const Manager& m, const Context& ctx, const std::string& id, std::string_view then) {
    if (auto r = refuseWhileHeld(m, id, then); !r) return r;
    return refuseWhileContainerRuns(m.services().runtimeClient.get(), ctx, id, then);
}

Status UnpackReplacing(const Context& ctx, int archive_fd, const std::string& serverfiles, Owner owner,
                       const RestoreLog& log, const UnpackOptions& opts) {
    fs::path target(serverfiles);
    fs::path parent = target.parent_path();
    std::string name = target.filename().string();
    if (auto st = make_dirs(parent, 0755); !st) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", st.error());
    auto pfd = open_dir(parent);
    if (!pfd) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", pfd.error());
    // Inside the server's own folder, so the copy is counted where the server's files are.
    const std::string beside = "." + name + ".restore-" + randomTag();
    if (::mkdirat(pfd->get(), beside.c_str(), 0700) != 0)
        return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", sysError(errno));
    bool swapped = false;
    struct Cleanup {
        int dirfd;
        const std::string& name;
        const fs::path& parent;
        const RestoreLog& log;
        bool& swapped;
        ~Cleanup() {
            if (swapped) return;
            if (auto st = remove_tree_at(dirfd, name, parent.string()); !st)
                log::linef("⚠️  [{}] Kopie nicht entfernt ({}): {}", log.tag, (parent / name).string(), st.error());
        }
    } cleanup{pfd->get(), beside, parent, log, swapped};

    UniqueFd bfd(::openat(pfd->get(), beside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bfd) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", sysError(errno));

    struct stat old{};
    bool exists = ::fstatat(pfd->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISDIR(old.st_mode))
        return failf("ziel-verzeichnis ersetzen fehlgeschlagen: {} ist kein Ordner", serverfiles);

    // The project id of the folder it replaces (else of the server's folder), before any entry is made.
    std::optional<fsxattr> project;
    if (exists) {
        UniqueFd ofd(::openat(pfd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (ofd) project = projectOf(ofd.get());
    }
    if (!project) project = projectOf(pfd->get());
    if (project)
        if (auto st = giveProject(bfd.get(), *project); !st) return fail_wrap("projekt-id setzen fehlgeschlagen", st.error());
    std::int64_t limit = opts.limit_bytes > 0 ? opts.limit_bytes : project ? quotaLimit(bfd.get(), project->fsx_projid) : 0;

    Extractor x(ctx, bfd.get(), owner, limit, log);
    if (auto st = x.run(archive_fd); !st) return st;

    // An existing folder keeps its owner and mode; a fresh one takes the
    // mode of the archive's top folder.
    const Owner topOwner = exists ? Owner{old.st_uid, old.st_gid} : owner;
    const mode_t topMode = exists ? old.st_mode & 07777 : x.rootMode().value_or(0755);
    if (::fchown(bfd.get(), topOwner.uid, topOwner.gid) != 0 || ::fchmod(bfd.get(), topMode) != 0)
        return fail_wrap("dateirechte setzen fehlgeschlagen", sysError(errno));
    if (opts.may_swap)
        if (auto st = opts.may_swap(); !st) return st;
    int rc = exists ? ::renameat2(pfd->get(), beside.c_str(), pfd->get(), name.c_str(), RENAME_EXCHANGE)
                    : ::renameat(pfd->get(), beside.c_str(), pfd->get(), name.c_str());
    if (rc != 0) return fail_wrap("ziel-verzeichnis ersetzen fehlgeschlagen", sysError(errno));
    swapped = true;
    if (exists) {
        if (auto st = remove_tree_at(pfd->get(), beside, parent.string()); !st)
            log::linef("⚠️  [{}] Alte Dateien nicht vollständig entfernt ({}): {}", log.tag, (parent / beside).string(),
                       st.error());
    }
    return ok();
}

std::string elapsedText(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto ms = std::chrono::round<std::chrono::milliseconds>(d);
    return format_duration(ms);
}

}  // namespace korvane::gameserver
