// Archives are unpacked by root into folders that containers later mount:
// every member is checked before tar sees the archive, tar unpacks into a
// fresh folder beside the target, and only a complete, settled tree is
// swapped in.
#include "gameserver/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/manager.hpp"

namespace korvane::gameserver {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 512;

Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }

void toStderr(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::write(2, s.data() + off, s.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
}

std::string randomTag() {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
}

// --- tar member check -------------------------------------------------------

struct GzCloser {
    void operator()(gzFile_s* f) const {
        if (f) gzclose(f);
    }
};

using Sink = std::function<Status(const char*, std::size_t)>;

class GzReader {
public:
    GzReader(gzFile f, const Sink& sink) : f_(f), sink_(sink) {}
    // Hands bytes already read on to the sink (when there is one).
    Status forward(const char* p, std::size_t n) { return sink_ ? sink_(p, n) : ok(); }
    // Exactly n bytes, or the reason why not.
    Status read(char* p, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            int r = gzread(f_.get(), p + got, static_cast<unsigned>(std::min<std::size_t>(n - got, 1u << 30)));
            if (r < 0) return fail(gzError());
            if (r == 0) return fail(gzError(), Errc::io);
            got += static_cast<std::size_t>(r);
        }
        return ok();
    }
    // Reads n bytes and hands them on.
    Status pass(std::uint64_t n) {
        while (n > 0) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch_.size()));
            if (auto st = read(scratch_.data(), k); !st) return st;
            if (auto st = forward(scratch_.data(), k); !st) return st;
            n -= k;
        }
        return ok();
    }
    // Reads (and hands on) the rest of the stream; fails unless it ends cleanly.
    Status drain() {
        for (;;) {
            int r = gzread(f_.get(), scratch_.data(), static_cast<unsigned>(scratch_.size()));
            if (r < 0) return fail(gzError());
            if (r == 0) break;
            if (auto st = forward(scratch_.data(), static_cast<std::size_t>(r)); !st) return st;
        }
        int err = Z_OK;
        gzerror(f_.get(), &err);
        if (err != Z_OK) return fail(gzError());
        return ok();
    }
    bool direct() { return gzdirect(f_.get()) != 0; }

private:
    std::string gzError() {
        int err = Z_OK;
        const char* m = gzerror(f_.get(), &err);
        if (err == Z_OK || !m || !*m) return "unerwartetes Ende des Archivs";
        return m;
    }
    std::unique_ptr<gzFile_s, GzCloser> f_;
    const Sink& sink_;
    std::vector<char> scratch_ = std::vector<char>(1 << 20);
};

std::string cstr(const char* p, std::size_t max) { return std::string(p, strnlen(p, max)); }

std::optional<std::uint64_t> parseNumber(const unsigned char* p, std::size_t len) {
    if (p[0] & 0x80) {  // base-256 (large sizes)
        std::uint64_t v = p[0] & 0x7f;
        for (std::size_t i = 1; i < len; ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | p[i];
        }
        return v;
    }
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
    bool any = false;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
        v = v * 8 + (p[i] - '0');
        any = true;
    }
    for (; i < len; ++i)
        if (p[i] != ' ' && p[i] != 0) return std::nullopt;
    return any ? std::optional(v) : std::optional<std::uint64_t>(0);
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::size_t s = 0;
    while (s <= path.size()) {
        std::size_t e = path.find('/', s);
        if (e == std::string::npos) e = path.size();
        std::string c = path.substr(s, e - s);
        if (!c.empty() && c != ".") out.push_back(c);
        s = e + 1;
    }
    return out;
}

// A member name (or hard-link target): relative, without "..".
bool nameInside(const std::string& name) {
    if (name.empty()) return true;
    if (name.front() == '/') return false;
    for (auto& c : components(name))
        if (c == "..") return false;
    return true;
}

// A symbolic link's target, read from the member's folder: relative and
// never climbing above the root of the tree.
bool linkInside(const std::string& member, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    auto stack = components(member);
    if (!stack.empty()) stack.pop_back();
    for (auto& c : components(target)) {
        if (c == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else {
            stack.push_back(c);
        }
    }
    return true;
}

struct Pax {
    std::optional<std::string> path, linkpath;
    std::optional<std::uint64_t> size;
};

Status parsePax(const std::string& data, Pax& pax) {
    std::size_t off = 0;
    while (off < data.size()) {
        std::size_t sp = data.find(' ', off);
        if (sp == std::string::npos) return fail("ungültiger pax-header");
        std::uint64_t len = 0;
        for (std::size_t i = off; i < sp; ++i) {
            if (data[i] < '0' || data[i] > '9') return fail("ungültiger pax-header");
            len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
        }
        if (len < sp - off + 2 || off + len > data.size() || data[off + len - 1] != '\n')
            return fail("ungültiger pax-header");
        std::string rec = data.substr(sp + 1, off + len - 1 - (sp + 1));
        auto eq = rec.find('=');
        if (eq == std::string::npos) return fail("ungültiger pax-header");
        std::string key = rec.substr(0, eq), val = rec.substr(eq + 1);
        if (key == "path") pax.path = val;
        else if (key == "linkpath") pax.linkpath = val;
        else if (key == "size") {
            std::uint64_t n = 0;
            for (char c : val) {
                if (c < '0' || c > '9') return fail("ungültiger pax-header");
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            pax.size = n;
        }
        off += len;
    }
    return ok();
}

Error memberError(const std::string& name, std::string_view why) {
    return Error(fmt::format("archiv-eintrag {} {}", quote(name), why), Errc::invalid);
}

// --- settling the unpacked tree ----------------------------------------------

Status settle(int dirfd, Owner owner, int depth) {
    if (depth > kMaxDepth) return fail(sysError(ELOOP));
    int dupfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) return fail(sysError(errno));
    DIR* d = ::fdopendir(dupfd);
    if (!d) {
        int e = errno;
        ::close(dupfd);
        return fail(sysError(e));
    }
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        names.emplace_back(de->d_name);
    }
    ::closedir(d);
    for (auto& n : names) {
        struct stat st{};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError(errno));
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) &&
            ::fchmodat(dirfd, n.c_str(), st.st_mode & 0777 & ~mode_t(S_ISUID | S_ISGID), 0) != 0)
            return fail(sysError(errno));
        if (::fchownat(dirfd, n.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) return fail(sysError(errno));
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return fail(sysError(errno));
            if (auto r = settle(sub.get(), owner, depth + 1); !r) return r;
        }
    }
    return ok();
}

}  // namespace

std::string baseDirectory(const Manager& m) {
    if (auto cfg = m.GetConfig(); cfg && !cfg->Filesystem.BaseDirectory.empty()) return cfg->Filesystem.BaseDirectory;
    if (auto vm = m.GetVolumeManager()) return vm->BaseDir();
    return {};
}

Result<std::string> serverFilesDir(const Manager& m, const std::string& id) {
    if (auto vm = m.GetVolumeManager()) return vm->ServerFilesPath(id);
    if (auto cfg = m.GetConfig()) return (fs::path(cfg->Filesystem.BaseDirectory) / id / "serverfiles").string();
    return fail("weder volumeManager noch config gesetzt");
}

Owner runtimeOwner(const Manager& m) {
    Owner o;
    if (auto cfg = m.GetConfig(); cfg && cfg->System.UID > 0) {
        o.uid = static_cast<uid_t>(cfg->System.UID);
        o.gid = static_cast<gid_t>(cfg->System.GID);
    }
    return o;
}

Error tarFailure(const ProcessResult& r) {
    if (r.timed_out || r.term_signal != 0) {
        std::string sig = r.term_signal ? to_lower(::strsignal(r.term_signal)) : "killed";
        return Error("signal: " + sig);
    }
    return Error(fmt::format("exit status {}", r.exit_code));
}

Result<UniqueFd> PackTreeInto(const Context& ctx, const std::string& src, int dirfd, const std::string& name,
                              const std::function<void()>& onWarning) {
    std::random_device rd;
    const std::string tmp = fmt::format(".{}.tmp-{:08x}", name, rd());
    UniqueFd out(::openat(dirfd, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return fail_wrap("tar fehlgeschlagen", sysError(errno));
    auto drop = [&](const Error& e) {
        (void)::unlinkat(dirfd, tmp.c_str(), 0);
        return fail_wrap("tar fehlgeschlagen", e);
    };
    auto r = PackTree(ctx, src, out.get());
    if (!r) return drop(r.error());
    if (onWarning && r->exit_code == 1 && r->term_signal == 0 && !r->timed_out) {
        onWarning();
    } else if (!r->success()) {
        return drop(tarFailure(*r));
    }
    if (::fsync(out.get()) != 0 || ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return drop(sysError(errno));
    return out;
}

Result<ProcessResult> PackTree(const Context& ctx, const std::string& dir, int out_fd) {
    ProcessOptions po;
    po.stdout_fd = out_fd;
    po.merge_stderr = false;
    auto r = run_process(ctx, {"tar", "-czf", "-", "-C", dir, "."}, po);
    if (r) toStderr(r->error_output);
    return r;
}

namespace {

// The member check; every block goes on to sink only after the header that
// governs it has passed, so tar never sees a refused member.
Status scanArchive(int fd, const Sink& sink) {
    auto broken = [](const Error& e) { return fail_wrap("archiv unvollständig oder beschädigt", e); };
    if (::lseek(fd, 0, SEEK_SET) < 0) return broken(sysError(errno));
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return broken(sysError(errno));
    gzFile gz = gzdopen(d, "rb");
    if (!gz) {
        ::close(d);
        return broken(Error("gzip nicht lesbar"));
    }
    gzbuffer(gz, 1 << 20);
    GzReader in(gz, sink);
    std::array<unsigned char, 512> blk{};
    std::optional<std::string> longName, longLink;
    Pax pax;
    bool first = true;
    for (;;) {
        if (auto st = in.read(reinterpret_cast<char*>(blk.data()), blk.size()); !st) return broken(st.error());
        if (first && in.direct()) return fail("archiv unvollständig oder beschädigt: kein gzip-Archiv");
        first = false;
        const char* raw = reinterpret_cast<const char*>(blk.data());
        if (std::all_of(blk.begin(), blk.end(), [](unsigned char c) { return c == 0; })) {
            if (auto st = in.forward(raw, blk.size()); !st) return fail(st.error());
            if (auto st = in.drain(); !st) return st.error().code() == Errc::cancelled ? fail(st.error()) : broken(st.error());
            return ok();
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i < blk.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : blk[i];
        auto stored = parseNumber(blk.data() + 148, 8);
        if (!stored || *stored != sum) return broken(Error("tar-header mit falscher prüfsumme"));
        auto size = parseNumber(blk.data() + 124, 12);
        if (!size) return broken(Error("tar-header mit ungültiger größe"));
        char type = static_cast<char>(blk[156]);
        auto readData = [&](std::uint64_t n, std::size_t cap) -> Result<std::string> {
            if (n > cap) return fail("tar-erweiterungsheader zu groß");
            std::string s(static_cast<std::size_t>(n), '\0');
            if (auto st = in.read(s.data(), s.size()); !st) return fail(st.error());
            if (auto st = in.forward(s.data(), s.size()); !st) return fail(st.error());
            if (auto st = in.pass((512 - n % 512) % 512); !st) return fail(st.error());
            return s;
        };
        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (auto st = in.forward(raw, blk.size()); !st) return fail(st.error());
            auto data = readData(*size, 1 << 20);
            if (!data) return broken(data.error());
            if (type == 'L') longName = cstr(data->data(), data->size());
            else if (type == 'K') longLink = cstr(data->data(), data->size());
            else if (type == 'x') {
                if (auto st = parsePax(*data, pax); !st) return broken(st.error());
            }
            continue;
        }
        std::string name;
        if (longName) name = *longName;
        else if (pax.path) name = *pax.path;
        else {
            name = cstr(raw, 100);
            bool posix = std::memcmp(raw + 257, "ustar\0", 6) == 0;
            std::string prefix = posix ? cstr(raw + 345, 155) : std::string();
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        std::string link = longLink ? *longLink : pax.linkpath ? *pax.linkpath : cstr(raw + 157, 100);
        std::uint64_t dataSize = pax.size ? *pax.size : *size;
        longName.reset();
        longLink.reset();
        pax = Pax{};

        if (!nameInside(name)) return fail(memberError(name, "führt aus dem Ziel heraus"));
        switch (type) {
        case '0': case '\0': case '7': case '5': case 'D':
            break;
        case '1':
            if (!nameInside(link)) return fail(memberError(name, "verweist aus dem Ziel heraus"));
            break;
        case '2':
            if (!linkInside(name, link)) return fail(memberError(name, "verweist aus dem Ziel heraus"));
            break;
        case '3': case '4': case '6':
            return fail(memberError(name, "ist ein Gerät oder eine FIFO und wird nicht entpackt"));
        default:
            return fail(memberError(name, fmt::format("hat den Typ {} und wird nicht entpackt", quote(std::string(1, type)))));
        }
        std::uint64_t body = (type == '1' || type == '2') ? 0 : dataSize;
        if (auto st = in.forward(raw, blk.size()); !st) return fail(st.error());
        if (auto st = in.pass((body + 511) / 512 * 512); !st) return broken(st.error());
    }
}

}  // namespace

Status CheckArchive(int fd) { return scanArchive(fd, nullptr); }

Status UnpackReplacing(const Context& ctx, int archive_fd, const std::string& serverfiles, Owner owner,
                       const RestoreLog& log) {
    fs::path target(serverfiles);
    fs::path parent = target.parent_path();
    std::string name = target.filename().string();
    if (auto st = make_dirs(parent, 0755); !st) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", st.error());
    auto pfd = open_dir(parent);
    if (!pfd) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", pfd.error());
    const std::string beside = "." + name + ".restore-" + randomTag();
    if (::mkdirat(pfd->get(), beside.c_str(), 0700) != 0)
        return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", sysError(errno));
    bool swapped = false;
    struct Cleanup {
        int dirfd;
        const std::string& name;
        const fs::path& parent;
        bool& swapped;
        ~Cleanup() {
            if (!swapped) (void)remove_tree_at(dirfd, name, parent.string());
        }
    } cleanup{pfd->get(), beside, parent, swapped};

    // One pass over the archive: the check decompresses it and hands tar
    // the plain tar stream member by member, so a refused member never
    // reaches tar and a damaged archive fails before anything is swapped.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return fail_wrap("tar restore fehlgeschlagen", sysError(errno));
    UniqueFd tarIn(sv[0]), feedOut(sv[1]);
    Status fed = ok();
    std::thread feeder([&] {
        fed = scanArchive(archive_fd, [&](const char* p, std::size_t n) -> Status {
            while (n > 0) {
                ssize_t w = ::send(feedOut.get(), p, n, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return fail(Error(std::strerror(errno), Errc::cancelled));  // tar has gone
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            return ok();
        });
        ::shutdown(feedOut.get(), SHUT_WR);
    });
    ProcessOptions po;
    po.stdin_fd = tarIn.get();
    po.merge_stderr = false;
    auto r = run_process(ctx, {"tar", "-xf", "-", "-C", (parent / beside).string(), "--no-same-owner"}, po);
    tarIn = UniqueFd();  // a feeder still writing to a tar that has gone now fails at once
    feeder.join();
    if (!fed && !fed.error().is(Errc::cancelled)) return fail_wrap("backup-archiv ungültig", fed.error());
    if (!r) return fail_wrap("tar restore fehlgeschlagen", r.error());
    toStderr(r->output);
    toStderr(r->error_output);
    if (!r->success()) return fail_wrap("tar restore fehlgeschlagen", tarFailure(*r));
    if (!fed) return fail_wrap("tar restore fehlgeschlagen", fed.error());

    UniqueFd bfd(::openat(pfd->get(), beside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bfd) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", sysError(errno));
    if (auto st = settle(bfd.get(), owner, 0); !st) return fail_wrap("dateirechte setzen fehlgeschlagen", st.error());

    struct stat old{};
    bool exists = ::fstatat(pfd->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        if (::fchown(bfd.get(), old.st_uid, old.st_gid) != 0 || ::fchmod(bfd.get(), old.st_mode & 07777) != 0)
            return fail_wrap("dateirechte setzen fehlgeschlagen", sysError(errno));
    } else if (::fchown(bfd.get(), owner.uid, owner.gid) != 0 || ::fchmod(bfd.get(), 0755) != 0) {
        return fail_wrap("dateirechte setzen fehlgeschlagen", sysError(errno));
    }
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
