#include "gameserver/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

namespace {

const std::vector<std::string> protectedFiles = {"start.sh", ".env", "korvane.lock", "korvane.pid"};

// Result lines of the operations go to standard output only, without time.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
    std::string s = fmt::format(f, std::forward<A>(a)...);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

std::string joinClean(const std::vector<std::string>& parts) {
    std::string j;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!j.empty()) j += "/";
        j += p;
    }
    return j.empty() ? std::string() : clean_path(j);
}

std::string lastComponent(const std::string& p) {
    auto s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// The system's cause from an error of the descriptor helpers ("open x: cause").
std::string causeOf(const Error& e) {
    const std::string& t = e.text();
    auto c = t.rfind(": ");
    return c == std::string::npos ? t : t.substr(c + 2);
}

Error sysErr(std::string_view step, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", step, path, std::strerror(err)), err == ENOENT ? Errc::not_found : Errc::io);
}
Error sysErr(std::string_view step, const std::string& path, const Error& e) {
    return Error(fmt::format("{} {}: {}", step, path, causeOf(e)), e.code());
}
// An error of the atomic write ("write .a.cfg.tmp-1f2e: cause") shown with
// the step, the entry's full path and the cause.
Error stepErr(const std::string& path, const Error& e) {
    const std::string& t = e.text();
    return sysErr(std::string_view(t).substr(0, t.find(' ')), path, e);
}

// One path below the file root: the cleaned full host path and its part
// relative to the root ("" for the root itself).
struct Entry {
    std::string full;
    std::string rel;
    std::string parentRel() const {
        auto s = rel.rfind('/');
        return s == std::string::npos ? std::string() : rel.substr(0, s);
    }
    std::string name() const { return lastComponent(rel); }
    bool isRoot() const { return rel.empty(); }
};

// The file root, opened once per operation; absent when it could not be
// opened, with the reason kept: only a missing root reads as "not found",
// any other failure (EMFILE, EACCES) reaches the reply as it is.
struct Tree {
    std::string root;
    UniqueFd fd;
    Error openError;

    Result<UniqueFd> open(const std::string& rel, int flags, mode_t mode = 0) const {
        if (!fd) return fail(openError);
        return open_beneath(fd.get(), rel.empty() ? "." : rel, flags, mode);
    }
    // The entry, a last link followed below the root; opened only when it is a regular file.
    Result<LookedFile> look(const std::string& rel) const {
        if (!fd) return fail(openError);
        return open_regular_beneath(fd.get(), rel.empty() ? "." : rel, LastLink::follow);
    }
    bool missing() const { return !fd && openError.is(Errc::not_found); }
};

Result<Tree> openTree(const Manager& m, const std::string& id) {
    auto root = m.resolveBasePath(id);
    if (!root) return fail(root.error());
    Tree t;
    t.root = clean_path(*root);
    auto fd = open_dir(t.root);
    if (fd) t.fd = std::move(*fd);
    else t.openError = fd.error();
    return t;
}

// The path rule: lexical containment, then containment after resolving the
// links of the holding folder (and of the entry itself with followLast).
// The kernel resolves below the root and refuses any way out.
Status checkLinks(const Tree& t, const Entry& e, bool followLast) {
    if (!t.fd) return ok();
    if (!e.isRoot()) {
        auto p = t.open(e.parentRel(), O_PATH | O_DIRECTORY);
        if (!p && p.error().is(Errc::invalid)) return fail("escape", Errc::invalid);
    }
    if (followLast) {
        auto p = t.open(e.rel, O_PATH);
        if (!p && p.error().is(Errc::invalid)) return fail("escape", Errc::invalid);
    }
    return ok();
}

Result<Entry> locate(const Tree& t, const std::string& full) {
    if (!path_within(t.root, full)) return fail("escape", Errc::invalid);
    Entry e;
    e.full = full;
    e.rel = full == t.root ? std::string() : full.substr(t.root == "/" ? 1 : t.root.size() + 1);
    return e;
}

Result<Entry> validatePath(const Tree& t, const std::string& given, bool followLast) {
    auto traversal = [&] { return fail(fmt::format("path traversal detected: {}", given), Errc::invalid); };
    if (given.find('\0') != std::string::npos) return traversal();
    const std::string cleaned = clean_path(given);
    auto e = locate(t, clean_path(t.root + "/" + cleaned));
    if (!e) return traversal();
    if (!checkLinks(t, *e, followLast)) return traversal();
    return e;
}

Result<Entry> validated(const Tree& t, const std::string& given, bool followLast, std::string_view wrap) {
    auto e = validatePath(t, given, followLast);
    if (!e) return fail_wrap(wrap, e.error());
    return e;
}

// stat of an entry following a link below the root.
Result<struct stat> statFollow(const Tree& t, const Entry& e) {
    auto fd = t.open(e.rel, O_PATH);
    if (!fd) return fail(fd.error().is(Errc::not_found) ? sysErr("stat", e.full, ENOENT) : sysErr("stat", e.full, fd.error()));
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail(sysErr("stat", e.full, errno));
    return st;
}

// lstat of an entry inside its folder; nothing when it does not exist.
Result<std::optional<struct stat>> statNoFollow(const Tree& t, const Entry& e) {
    auto dir = t.open(e.parentRel(), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (dir.error().is(Errc::not_found)) return std::optional<struct stat>();
        return fail(sysErr("lstat", e.full, dir.error()));
    }
    struct stat st{};
    if (::fstatat(dir->get(), e.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
        return fail(sysErr("lstat", e.full, errno));
    }
    return std::optional<struct stat>(st);
}

// The owner of files written for a registered server: the configured
// runtime user, as everywhere else on the host; nothing for another server.
std::optional<std::pair<uid_t, gid_t>> serverOwner(const Manager& m, const std::string& id) {
    if (!m.Get(id)) return std::nullopt;
    std::int64_t uid = 1000, gid = 1000;
    if (auto cfg = m.services().config) std::tie(uid, gid) = config::HostFileOwner(cfg->System);
    return std::pair(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

void chownFailed(const std::string& full, const std::string& cause) {
    say("⚠️  [Files] Chown fehlgeschlagen: chown {}: {}\n", full, cause);
}

void changeOwner(const Manager& m, const std::string& id, int dirfd, const char* name, const std::string& full) {
    auto owner = serverOwner(m, id);
    if (!owner) return;
    int r;
    do r = name ? ::fchownat(dirfd, name, owner->first, owner->second, AT_SYMLINK_NOFOLLOW)
                : ::fchown(dirfd, owner->first, owner->second);
    while (r != 0 && errno == EINTR);
    if (r != 0) chownFailed(full, std::strerror(errno));
}

// The process's file-creation mask, read without setting it (umask() can
// only be read by changing it, which races with other threads).
mode_t processUmask() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Creates the folder of rel and its missing parents (mode 0755) below the
// root, each opened below the root before the next one is made. With
// followLast false a link as the last component is refused rather than
// followed: the caller changes that folder's owner.
Result<UniqueFd> makeDirs(const Tree& t, const std::string& rel, const std::string& full, bool followLast = true) {
    if (!t.fd) return fail(sysErr("mkdir", full, t.openError));
    UniqueFd cur(::fcntl(t.fd.get(), F_DUPFD_CLOEXEC, 0));
    std::string prefix;
    size_t s = 0;
    while (s < rel.size()) {
        size_t e = rel.find('/', s);
        if (e == std::string::npos) e = rel.size();
        std::string comp = rel.substr(s, e - s);
        prefix += (prefix.empty() ? "" : "/") + comp;
        const bool last = e == rel.size();
        if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysErr("mkdir", full, errno));
        struct stat st{};
        if (last && !followLast && ::fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return fail(Error(fmt::format("{} ist ein symbolischer Link", full), Errc::invalid));
        auto next = t.open(prefix, O_RDONLY | O_DIRECTORY | (last && !followLast ? O_NOFOLLOW : 0));
        if (!next) return fail(sysErr("mkdir", full, next.error()));
        cur = std::move(*next);
        s = e + 1;
    }
    return cur;
}


// The temporary name a write of name goes through: always the same one, so
// that what a killed daemon left of an earlier write of that file is
// removed by the next (the start-up sweep never looks into server files).
// File commands run one at a time, so no two writes share it.
std::string tempNameOf(const std::string& name) { return "." + name + ".tmp-files"; }

// Copies the file name of dirfd to the copy named bak in the same folder:
// read whole (bounded), then written beside it and renamed over the older
// copy, which keeps its mode and owner; a new copy belongs to the owner of
// the file it copies (the write that follows may fail, and the copy must
// not stay the daemon's). Neither name is followed as a link, and a full
// disk leaves the older copy as it was.
Status copyFile(int dirfd, const std::string& name, const std::string& shown, const std::string& bak,
                const std::string& bakShown) {
    auto in = open_regular_beneath(dirfd, name, LastLink::keep);
    if (!in) return fail(sysErr("open", shown, in.error()));
    if (!in->fd) return fail(Error(fmt::format("{} ist keine reguläre Datei", shown), Errc::invalid));
    if (in->st.st_size > kMaxBackupBytes) return fail(sysErr("read", shown, EFBIG));
    auto data = read_fd(in->fd.get(), shown, static_cast<std::size_t>(kMaxBackupBytes));
    if (!data) return fail(data.error());
    AtomicWriteOptions o;
    o.mode = 0666 & ~processUmask();
    o.uid = in->st.st_uid;
    o.gid = in->st.st_gid;
    struct stat old{};
    if (::fstatat(dirfd, bak.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        o.mode = old.st_mode & 07777;
        o.uid = old.st_uid;
        o.gid = old.st_gid;
    }
    o.on_chown_error = [&](const Error& e) { chownFailed(bakShown, causeOf(e)); };
    o.temp_name = tempNameOf(bak);
    if (auto w = write_file_atomic_at(dirfd, bak, *data, o, bakShown); !w) return fail(stepErr(bakShown, w.error()));
    return ok();
}

std::string modTime(const struct stat& st) {
    auto tp = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string s = rfc3339_local(tp);
    if (st.st_mtim.tv_nsec == 0) return s;
    std::string frac = fmt::format("{:09}", st.st_mtim.tv_nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return s.substr(0, 19) + "." + frac + s.substr(19);
}

// Removes an entry inside its folder without following a link.
Status removeEntry(int dirfd, const std::string& name, const std::string& full) {
    return remove_tree_at(dirfd, name, std::filesystem::path(full).parent_path().string());
}

}  // namespace

std::string modeText(unsigned mode) {
    std::string t;
    if (S_ISDIR(mode)) t += 'd';
    if (S_ISLNK(mode)) t += 'L';
    if (S_ISBLK(mode) || S_ISCHR(mode)) t += 'D';
    if (S_ISFIFO(mode)) t += 'p';
    if (S_ISSOCK(mode)) t += 'S';
    if (mode & S_ISUID) t += 'u';
    if (mode & S_ISGID) t += 'g';
    if (S_ISCHR(mode)) t += 'c';
    if (mode & S_ISVTX) t += 't';
    if (t.empty()) t = "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) t += (mode & (1u << (8 - i))) ? rwx[i] : '-';
    return t;
}

bool isProtectedFile(const std::string& path) {
    const std::string last = lastComponent(clean_path(path));
    return std::find(protectedFiles.begin(), protectedFiles.end(), last) != protectedFiles.end();
}

Result<std::string> Manager::resolveBasePath(const std::string& id) const {
    if (!is_plain_name(id)) return failf("ungültige server_id: {}", quote(id));
    if (auto vm = rt_->volumes) return clean_path(vm->ServerFilesPath(id));
    const auto setup = [&] {
        auto s = Get(id);
        return s ? s->Setup() : nullptr;
    }();
    if (setup && !setup->vserverPath.value_or("").empty()) {
        const std::string installPath = setup->installPath.value_or("");
        const std::string files = joinClean({*setup->vserverPath, "serverfiles"});
        const std::string root = joinClean({files, installPath});
        if (!path_within(files, root)) return failf("ungültiger install_path für Server {}: {}", id, quote(installPath));
        return root;
    }
    if (auto cfg = rt_->config) return joinClean({cfg->Filesystem.BaseDirectory, id, "serverfiles"});
    return failf("server nicht gefunden: {} (kein VolumeManager und kein Config)", id);
}

std::size_t FileListing::forEach(const std::function<void(const FileInfo&)>& fn) const {
    std::size_t n = 0;
    FileInfo f;
    for (const auto& name : names_) {
        struct stat es{};
        if (::fstatat(dir_.get(), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone in between
        f.Name = name;
        f.Size = static_cast<std::int64_t>(es.st_size);
        f.IsDir = S_ISDIR(es.st_mode);
        f.Mode = modeText(es.st_mode);
        f.ModTime = modTime(es);
        fn(f);
        ++n;
    }
    return n;
}

Result<FileListing> ReadFolder(const Manager& m, const std::string& id, const std::string& path) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, true, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    auto pfd = t->open(e->rel, O_PATH);
    if (!pfd && pfd.error().is(Errc::not_found)) return failf("verzeichnis nicht gefunden: {}", path);
    if (!pfd) return fail_wrap("stat fehlgeschlagen", sysErr("stat", e->full, pfd.error()));
    struct stat st{};
    if (::fstat(pfd->get(), &st) != 0) return fail_wrap("stat fehlgeschlagen", sysErr("stat", e->full, errno));
    if (!S_ISDIR(st.st_mode)) return failf("path ist keine verzeichnis: {}", path);
    UniqueFd dfd(::openat(pfd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return fail_wrap("readdir fehlgeschlagen", sysErr("open", e->full, errno));
    int dup = ::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!d) {
        int err = errno;
        if (dup >= 0) ::close(dup);
        return fail_wrap("readdir fehlgeschlagen", sysErr("readdirent", e->full, err));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) return fail_wrap("readdir fehlgeschlagen", sysErr("readdirent", e->full, err));
    std::sort(names.begin(), names.end());
    FileListing l;
    l.dir_ = std::move(dfd);
    for (const auto& n : names) l.nameBytes_ += n.size();
    l.names_ = std::move(names);
    return l;
}

Result<std::optional<std::vector<FileInfo>>> HandleFileList(const Manager& m, const std::string& id,
                                                             const std::string& path) {
    auto l = ReadFolder(m, id, path);
    if (!l) return fail(l.error());
    std::vector<FileInfo> out;
    out.reserve(l->size());
    l->forEach([&](const FileInfo& f) { out.push_back(f); });
    if (out.empty()) return std::optional<std::vector<FileInfo>>();
    return std::optional<std::vector<FileInfo>>(std::move(out));
}

Result<std::string> HandleFileRead(const Manager& m, const std::string& id, const std::string& path) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, true, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    auto f = t->look(e->rel);
    if (!f && f.error().is(Errc::not_found)) return failf("datei nicht gefunden: {}", path);
    if (!f && f.error().is(Errc::in_use)) return fail_wrap("datei lesen fehlgeschlagen", file_in_use(e->full));
    if (!f) return fail_wrap("stat fehlgeschlagen", sysErr("stat", e->full, f.error()));
    const struct stat& st = f->st;
    if (S_ISDIR(st.st_mode)) return failf("path ist ein verzeichnis: {}", path);
    // Pipes, sockets and devices are never opened: they could block the message loop or act on open.
    if (!f->fd) return failf("datei ist keine reguläre datei: {}", path);
    if (st.st_size > kMaxReadBytes)
        return failf("datei zu groß (max 10MB): {:.2f} MB", static_cast<double>(st.st_size) / 1048576.0);
    auto data = read_fd(f->fd.get(), e->full, static_cast<std::size_t>(kMaxReadBytes));
    if (!data) return fail_wrap("datei lesen fehlgeschlagen", data.error());
    return base64_encode(*data);
}

Status HandleFileWrite(const Manager& m, const std::string& id, const std::string& path, const std::string& content) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, true, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    if (isProtectedFile(e->full))
        return failf("datei ist geschützt und kann nicht bearbeitet werden: {}", lastComponent(e->full));
    auto bytes = base64_decode(content, true);
    if (!bytes) return fail_wrap("base64-dekodierung fehlgeschlagen", bytes.error());
    const auto failed = [](const Error& cause) { return fail_wrap("datei schreiben fehlgeschlagen", cause); };
    if (e->isRoot()) return failed(sysErr("open", e->full, EISDIR));

    // The entry itself is judged, never what a link in its place points to:
    // a link named like a harmless file must not lead the write to a
    // protected one. The new content goes to a temporary file beside it that
    // is renamed over the name, so neither a link nor a hard link planted
    // there is written through, and a full disk leaves the old file whole.
    auto dir = t->open(e->parentRel(), O_RDONLY | O_DIRECTORY);
    if (!dir) return failed(sysErr("open", e->full, dir.error()));
    const std::string name = e->name();
    struct stat old{};
    bool exists = true;
    if (::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failed(sysErr("lstat", e->full, errno));
        exists = false;
    }
    if (exists && S_ISLNK(old.st_mode)) return failed(Error(fmt::format("{} ist ein symbolischer Link", e->full)));
    if (exists && S_ISDIR(old.st_mode)) return failed(sysErr("open", e->full, EISDIR));
    // Pipes, sockets and devices are left as they are.
    if (exists && !S_ISREG(old.st_mode)) return failed(Error(fmt::format("{} ist keine reguläre Datei", e->full)));

    if (exists) {
        // The copy sits beside the full path ("a.cfg/." and "a.cfg/" back up as a.cfg.bak).
        auto bak = validatePath(*t, "/" + e->rel + ".bak", true);
        Status copied = bak ? copyFile(dir->get(), name, e->full, bak->name(), bak->full) : Status(fail(bak.error()));
        // A file the game holds with a lease is left alone, its copy too:
        // replacing it behind the holder's back is what the lease refuses.
        if (!copied && copied.error().is(Errc::in_use)) return failed(file_in_use(e->full));
        if (copied) say("💾 [Files] Backup erstellt: {}\n", bak->full);
        else say("⚠️  [Files] Backup fehlgeschlagen: {}\n", copied.error());
    }

    // An existing file keeps its mode, and its owner unless the server's
    // owner is given; a new one gets 0644 before the umask.
    AtomicWriteOptions o;
    o.mode = exists ? old.st_mode & 07777 : 0644 & ~processUmask();
    if (exists) std::tie(o.uid, o.gid) = std::pair(old.st_uid, old.st_gid);
    if (auto owner = serverOwner(m, id)) std::tie(o.uid, o.gid) = *owner;
    o.on_chown_error = [&](const Error& err) { chownFailed(e->full, causeOf(err)); };
    o.temp_name = tempNameOf(name);
    if (auto w = write_file_atomic_at(dir->get(), name, *bytes, o, e->full); !w) return failed(stepErr(e->full, w.error()));
    say("✅ [Files] Datei geschrieben: {} ({} bytes)\n", path, bytes->size());
    return ok();
}

namespace {

// A delete; tree: a folder goes with everything in it, else a folder is left
// as it is and the answer is false.
Result<bool> deleteEntry(const Manager& m, const std::string& id, const std::string& path, bool tree) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, false, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    if (isProtectedFile(e->full))
        return failf("datei ist geschützt und kann nicht gelöscht werden: {}", lastComponent(e->full));
    if (e->isRoot()) return fail("root-verzeichnis kann nicht gelöscht werden");
    auto dir = t->open(e->parentRel(), O_RDONLY | O_DIRECTORY);
    if (!dir && !dir.error().is(Errc::not_found))
        return fail_wrap("löschen fehlgeschlagen", sysErr("open", e->full, dir.error()));
    bool missing = !dir;
    if (dir && tree) {
        if (auto r = removeEntry(dir->get(), e->name(), e->full); !r) return fail_wrap("löschen fehlgeschlagen", r.error());
    } else if (dir && ::unlinkat(dir->get(), e->name().c_str(), 0) != 0) {
        // unlinkat without AT_REMOVEDIR never walks: a folder is named by EISDIR.
        if (errno == EISDIR) return false;
        if (errno != ENOENT) return fail_wrap("löschen fehlgeschlagen", sysErr("unlinkat", e->full, errno));
        missing = true;
    }
    // A missing path counts as removed, but not one that holds U+FFFD: that
    // is most likely a listed name that is no UTF-8, which the file keeps.
    if (missing && path.find("\xEF\xBF\xBD") != std::string::npos)
        return failf("löschen fehlgeschlagen: {} existiert nicht, nichts gelöscht (ein Name, der kein gültiges UTF-8 "
                     "ist, wird mit U+FFFD gelistet und ist unter diesem Namen nicht erreichbar)",
                     e->full);
    say("🗑️  [Files] Gelöscht: {}\n", path);
    return true;
}

}  // namespace

Status HandleFileDelete(const Manager& m, const std::string& id, const std::string& path) {
    auto r = deleteEntry(m, id, path, true);
    if (!r) return fail(r.error());
    return ok();
}

Result<bool> DeleteUnlessFolder(const Manager& m, const std::string& id, const std::string& path) {
    return deleteEntry(m, id, path, false);
}

Status HandleFileCreateDir(const Manager& m, const std::string& id, const std::string& path) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, true, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    if (!t->fd && !t->missing())
        return fail_wrap("verzeichnis erstellen fehlgeschlagen", sysErr("mkdir", e->full, t->openError));
    if (!t->fd) {
        // Only folder creation makes the file root on the way.
        if (auto st = make_dirs(t->root, 0755); !st) return fail_wrap("verzeichnis erstellen fehlgeschlagen", st.error());
        auto fd = open_dir(t->root);
        if (!fd) return fail_wrap("verzeichnis erstellen fehlgeschlagen", fd.error());
        t->fd = std::move(*fd);
    }
    // The folder named gets the server's owner: a link in its place is not followed.
    auto dir = makeDirs(*t, e->rel, e->full, false);
    if (!dir) return fail_wrap("verzeichnis erstellen fehlgeschlagen", dir.error());
    changeOwner(m, id, dir->get(), nullptr, e->full);
    say("📁 [Files] Verzeichnis erstellt: {}\n", path);
    return ok();
}

Status HandleFileRename(const Manager& m, const std::string& id, const std::string& path, const std::string& newName) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, false, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    if (isProtectedFile(e->full))
        return failf("datei ist geschützt und kann nicht umbenannt werden: {}", lastComponent(e->full));
    const std::string folder = e->full.substr(0, e->full.rfind('/'));
    auto target = newName.find('\0') == std::string::npos ? locate(*t, clean_path(folder + "/" + newName))
                                                          : Result<Entry>(fail("escape"));
    if (!target || (!target->isRoot() && !checkLinks(*t, *target, false))) return fail("path traversal detected");
    // The root's own folder lies outside, so only a name that leads back
    // into the root gets here; the root never moves into itself.
    if (e->isRoot()) return fail("root-verzeichnis kann nicht umbenannt werden");
    auto taken = statNoFollow(*t, *target);
    if (!taken) return fail_wrap("umbenennen fehlgeschlagen", taken.error());
    if (*taken || target->isRoot()) return failf("ziel existiert bereits: {}", newName);
    auto from = t->open(e->parentRel(), O_RDONLY | O_DIRECTORY);
    auto to = t->open(target->parentRel(), O_RDONLY | O_DIRECTORY);
    if (!from || !to)
        return fail_wrap("umbenennen fehlgeschlagen",
                         sysErr("rename", e->full + " " + target->full, !from ? from.error() : to.error()));
    if (::renameat2(from->get(), e->name().c_str(), to->get(), target->name().c_str(), RENAME_NOREPLACE) != 0)
        return fail_wrap("umbenennen fehlgeschlagen", sysErr("rename", e->full + " " + target->full, errno));
    say("✏️  [Files] Umbenannt: {} → {}\n", path, newName);
    return ok();
}

Status HandleFileRemoveDir(const Manager& m, const std::string& id, const std::string& path) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto e = validated(*t, path, false, "path-validation fehlgeschlagen");
    if (!e) return fail(e.error());
    auto st = statFollow(*t, *e);
    if (!st && st.error().is(Errc::not_found)) return failf("verzeichnis existiert nicht: {}", path);
    // A link that points out of the root is not looked at.
    if (!st && st.error().is(Errc::invalid))
        return failf("path-validation fehlgeschlagen: path traversal detected: {}", path);
    if (!st) return fail_wrap("stat fehlgeschlagen", st.error());
    if (!S_ISDIR(st->st_mode)) return failf("path ist kein verzeichnis: {}", path);
    if (e->isRoot()) return fail("root-verzeichnis kann nicht gelöscht werden");
    auto dir = t->open(e->parentRel(), O_RDONLY | O_DIRECTORY);
    if (!dir) return fail_wrap("verzeichnis löschen fehlgeschlagen", sysErr("open", e->full, dir.error()));
    if (auto r = removeEntry(dir->get(), e->name(), e->full); !r)
        return fail_wrap("verzeichnis löschen fehlgeschlagen", r.error());
    say("🗑️  [Files] Verzeichnis gelöscht: {}\n", path);
    return ok();
}

Status HandleFileMove(const Manager& m, const std::string& id, const std::string& source, const std::string& dest) {
    auto t = openTree(m, id);
    if (!t) return fail(t.error());
    auto src = validated(*t, source, false, "quell-path-validation fehlgeschlagen");
    if (!src) return fail(src.error());
    auto dst = validated(*t, dest, false, "ziel-path-validation fehlgeschlagen");
    if (!dst) return fail(dst.error());
    if (isProtectedFile(src->full))
        return failf("datei ist geschützt und kann nicht verschoben werden: {}", lastComponent(src->full));
    bool isDir = false;
    if (auto st = statFollow(*t, *src); st) {
        isDir = S_ISDIR(st->st_mode);
    } else if (st.error().is(Errc::not_found)) {
        return failf("quelle existiert nicht: {}", source);
    } else {
        // A link that leads out of the root moves as the link it is.
        auto ls = statNoFollow(*t, *src);
        if (!ls || !*ls) return fail_wrap("stat source fehlgeschlagen", st.error());
    }
    auto taken = statNoFollow(*t, *dst);
    if (!taken) return fail_wrap("verschieben fehlgeschlagen", taken.error());
    if (*taken || dst->isRoot()) return failf("ziel existiert bereits: {}", dest);
    if (src->isRoot()) return fail("root-verzeichnis kann nicht verschoben werden");
    auto to = makeDirs(*t, dst->parentRel(), dst->full);
    if (!to) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", to.error());
    auto from = t->open(src->parentRel(), O_RDONLY | O_DIRECTORY);
    if (!from) return fail_wrap("verschieben fehlgeschlagen", sysErr("rename", src->full + " " + dst->full, from.error()));
    if (::renameat2(from->get(), src->name().c_str(), to->get(), dst->name().c_str(), RENAME_NOREPLACE) != 0)
        return fail_wrap("verschieben fehlgeschlagen", sysErr("rename", src->full + " " + dst->full, errno));
    changeOwner(m, id, to->get(), dst->name().c_str(), dst->full);
    say("📦 [Files] {} verschoben: {} → {}\n", isDir ? "Verzeichnis" : "Datei", source, dest);
    return ok();
}

}  // namespace korvane::gameserver
