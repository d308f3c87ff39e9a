// The server folders are writable from inside the containers, and the daemon
// is root: every step below <base>/<id> works on descriptors opened with
// O_NOFOLLOW, so a planted symbolic link never leads the daemon outside.
#include "gameserver/docker/volume.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/docker/account.hpp"

namespace korvane::gameserver::docker {

namespace {

// Delete and uebergib treat the not_found code as "nothing there" and return ok, so ENOENT must
// stay distinct. Every other errno, including the one for a symbolic link refused by O_NOFOLLOW,
// becomes io and is reported as a failure.
Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }

Status checkId(const std::string& id) {
    // The id is later handed to openat and mkdirat as a single path component. O_NOFOLLOW guards
    // just the last component of a path, so an id holding a "/" would let a link in the middle be
    // followed.
    if (!is_plain_name(id)) return fail(fmt::format("ungültige Server-ID {}", quote(id)), Errc::invalid);
    return ok();
}

Result<UniqueFd> openDirAt(int dirfd, const char* name) {
    // name must be one component, relative to dirfd. A symbolic link or a plain file under that
    // name makes the open fail instead of yielding a descriptor.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(sysError(errno));
    return fd;
}

// mkdir (existing is fine) and open without following a link.
Result<UniqueFd> makeDirAt(int dirfd, const char* name, mode_t mode) {
    // EEXIST also comes back when a file or a link holds the name, so it proves nothing about a
    // folder; the openDirAt that follows rejects both. The mode applies to a newly made folder and
    // passes through the umask, while an existing one keeps its mode.
    if (::mkdirat(dirfd, name, mode) != 0 && errno != EEXIST) return fail(sysError(errno));
    return openDirAt(dirfd, name);
}

// Unlike openDirAt this has no O_NOFOLLOW: the base directory itself may be reached through a
// link, and the no-follow rule starts below it.
Result<UniqueFd> openBase(const std::string& base) {
    UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(sysError(errno));
    return fd;
}

// Hands every entry to uid:gid; links keep their target untouched. A
// failure is logged and the pass goes on; the end of ctx ends it (a tree of
// millions of entries must not hold a stop behind it).
struct ChownWalk {
    uid_t uid;
    gid_t gid;
    // Held by reference, so the context must outlive the walk.
    const Context& ctx;
    // Counts attempted changes, failed ones included; uebergib adds the root folder through its
    // own call to change.
    long count = 0;

    // path is built only for a message: deep trees have long ones.
    template <class Path>
    void change(int dirfd, const char* name, const Path& path) {
        int r;
        do {
            // A null name means dirfd is itself the object to change. With a name,
            // AT_SYMLINK_NOFOLLOW changes the owner of a link rather than of the file it points
            // to.
            r = name ? ::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) : ::fchown(dirfd, uid, gid);
        } while (r != 0 && errno == EINTR);
        if (r != 0) log::linef("⚠️  [Chown] Fehler bei {}: {}", path(), std::strerror(errno));
        ++count;
    }

    // The sole error this returns is the end of ctx. Walk failures are logged and turned into ok,
    // so a caller can read an error as "cut short".
    Status walk(int dirfd, const std::string& path) {
        WalkVisitor v;
        v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
            // Asked before each entry, so a stop takes effect after at most one more ownership
            // change, however large the tree is.
            if (ctx.done()) return fail(ctx.err());
            auto where = [&] { return e.path(); };
            // Where the walk supplies a descriptor, the change goes through it and hits the very
            // object that was opened, even if a process in the container swaps the name meanwhile.
            if (e.fd >= 0) change(e.fd, nullptr, where);
            else change(e.dirfd, e.name.c_str(), where);
            return WalkStep::into;
        };
        v.on_error = [](const Error& e) {
            log::linef("⚠️  [Chown] Fehler: {}", e);
            return ok();
        };
        auto st = walk_contents_at(dirfd, path, v);
        // Checked before st, because the error that enter returns at the end of ctx also surfaces
        // as a failed walk and would otherwise be logged and swallowed.
        if (ctx.done()) return fail(ctx.err());
        if (!st) log::linef("⚠️  [Chown] Fehler: {}", st.error());
        return ok();
    }
};

}  // namespace

VolumeManager::VolumeManager(std::string base_dir) : base_(std::move(base_dir)) {}

// Plain concatenation without touching the disk: base "/srv/kx" and id "a1" give
// "/srv/kx/a1/serverfiles". Methods that go on to open the folder run checkId first.
std::string VolumeManager::ServerFilesPath(const std::string& id) const { return base_ + "/" + id + "/serverfiles"; }

namespace {
// <base>/<id>/serverfiles opened, without following links.
Result<UniqueFd> openServerFiles(const std::string& base, const std::string& id) {
    // Each folder is opened relative to the descriptor of the one above it, so renaming or
    // swapping a parent cannot redirect a later step. The two upper descriptors close on return,
    // and a missing level shows up as not_found.
    auto b = openBase(base);
    if (!b) return b;
    auto sd = openDirAt(b->get(), id.c_str());
    if (!sd) return sd;
    return openDirAt(sd->get(), "serverfiles");
}
}  // namespace

// Can be repeated: existing folders are accepted and keep their mode and contents. The result is
// the serverfiles path, whereas CreateServerVolume returns the folder above it.
Result<std::string> VolumeManager::Create(const std::string& id) const {
    if (auto st = checkId(id); !st) return fail(st.error());
    std::string path = ServerFilesPath(id);
    auto wrapErr = [&](const Error& e) {
        return fail(Error::wrap(fmt::format("volume erstellen fehlgeschlagen ({})", path), e));
    };
    // Has to come before openBase, which fails when the base directory does not exist.
    if (auto st = make_dirs(base_, 0755); !st) return wrapErr(st.error());
    auto b = openBase(base_);
    if (!b) return wrapErr(b.error());
    auto sd = makeDirAt(b->get(), id.c_str(), 0755);
    if (!sd) return wrapErr(sd.error());
    auto sf = makeDirAt(sd->get(), "serverfiles", 0755);
    if (!sf) return wrapErr(sf.error());
    return path;
}

// Removes the whole <base>/<id> folder, not just serverfiles.
Status VolumeManager::Delete(const std::string& id) const {
    if (auto st = checkId(id); !st) return st;
    std::string path = base_ + "/" + id;
    auto wrapErr = [&](const Error& e) {
        return fail(Error::wrap(fmt::format("volume löschen fehlgeschlagen ({})", path), e));
    };
    auto b = openBase(base_);
    if (!b) {
        // Without a base directory there can be no server folder, so the delete counts as done.
        if (b.error().is(Errc::not_found)) return ok();
        return wrapErr(b.error());
    }
    if (auto r = remove_tree_at(b->get(), id, base_); !r) return wrapErr(r.error());
    return ok();
}

// Any failure gives false, not just absence: an invalid id, a link in place of a folder or an open
// that is denied.
bool VolumeManager::Exists(const std::string& id) const {
    if (!checkId(id)) return false;
    return openServerFiles(base_, id).has_value();
}

Status VolumeManager::uebergib(const Context& ctx, const std::string& id, int uid, int gid) const {
    if (auto st = checkId(id); !st) return st;
    auto sf = openServerFiles(base_, id);
    if (!sf) {
        // A server without a serverfiles folder has nothing to hand over and counts as success.
        // Callers that need the folder must check for it themselves, as BereiteFuerInstallation
        // does by opening it again.
        if (sf.error().is(Errc::not_found)) return ok();
        return fail(Error::wrap(fmt::format("chown walk fehlgeschlagen ({})", ServerFilesPath(id)), sf.error()));
    }
    ChownWalk w{static_cast<uid_t>(uid), static_cast<gid_t>(gid), ctx};
    std::string root = ServerFilesPath(id);
    // The walk covers the contents of the folder, so the folder itself is changed here first.
    w.change(sf->get(), nullptr, [&] { return root; });
    if (auto st = w.walk(sf->get(), root); !st) {
        log::linef("⚠️  [Chown] {}: nach {} Dateien/Ordnern abgebrochen", id, w.count);
        return fail(Error::wrap(fmt::format("chown walk abgebrochen ({})", root), st.error()));
    }
    log::linef("✅ [Chown] {}: {} Dateien/Ordner auf {}:{} gesetzt", id, w.count, uid, gid);
    return ok();
}

namespace {
// ".<name><marker><hex>": the temporary names the daemon itself gives.
bool ownTempName(const std::string& n, std::string_view marker) {
    // The last marker in the name counts, and it must start at index 2 or later so that at least
    // one character stands between the dot and the marker. For ".tmp-", the name ".a.tmp-9f" has
    // the marker at 2 and the tag "9f" and matches; "..tmp-9f" has it at 1 and does not.
    auto at = n.rfind(marker);
    if (n.size() < 2 || n[0] != '.' || at == std::string::npos || at < 2) return false;
    std::string_view tag = std::string_view(n).substr(at + marker.size());
    // The empty check is needed because all_of is true for an empty range. The cast avoids passing
    // isxdigit a negative char, which is undefined.
    return !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

std::size_t VolumeManager::RemoveLeftovers() const {
    UniqueFd b(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A base directory that is missing or cannot be opened means nothing was removed; no error is
    // reported.
    if (!b) return 0;
    std::size_t removed = 0;
    auto parentOf = [](const WalkEntry& e) {
        std::string p = e.path();
        // Cuts the entry name and the slash before it: "/srv/kx/a/.w.restore-1f" becomes
        // "/srv/kx/a".
        return p.substr(0, p.size() - e.name.size() - 1);
    };
    WalkVisitor v;
    v.enter = [&](const WalkEntry& e) -> Result<WalkStep> {
        if (S_ISDIR(e.st.st_mode)) {
            // The run folders are written from inside the running containers
            // (as the game's files are): the sweep never looks into them.
            if (e.name == "serverfiles" || (e.depth == 0 && (e.name == ".steamcache" || e.name == ".run")))
                return WalkStep::over;
            // Other folders are entered, so leftovers nested deeper are found too. A folder that
            // matches is removed whole.
            if (!ownTempName(e.name, ".restore-")) return WalkStep::into;
            if (auto st = remove_tree_at(e.dirfd, e.name, parentOf(e)); !st)
                log::linef("⚠️  [VolumeManager] Rest nicht entfernt ({}): {}", e.path(), st.error());
            else {
                log::linef("🗑️  [VolumeManager] Übrig gebliebene Restore-Kopie entfernt: {}", e.path());
                ++removed;
            }
            // The folder is either gone or could not be removed, so the walk must not go into it.
            return WalkStep::over;
        }
        // Only regular files qualify; a link or a pipe with a matching name stays. The markers are
        // tied to the kind of entry, so a folder named like a temporary file is entered, not
        // deleted.
        if (S_ISREG(e.st.st_mode) && ownTempName(e.name, ".tmp-")) {
            // ENOENT means the file is already gone; it takes the success branch and is counted as
            // removed.
            if (::unlinkat(e.dirfd, e.name.c_str(), 0) != 0 && errno != ENOENT)
                log::linef("⚠️  [VolumeManager] Rest nicht entfernt ({}): {}", e.path(), std::strerror(errno));
            else {
                log::linef("🗑️  [VolumeManager] Übrig gebliebene temporäre Datei entfernt: {}", e.path());
                ++removed;
            }
        }
        return WalkStep::over;
    };
    v.on_error = [](const Error& e) {
        log::linef("⚠️  [VolumeManager] Aufräumen: {}", e);
        return ok();
    };
    if (auto st = walk_contents_at(b.get(), base_, v); !st) log::linef("⚠️  [VolumeManager] Aufräumen: {}", st.error());
    return removed;
}

// Uses the same ownerAccount ids that PasswdManager::EnsureFiles writes into the passwd file, so
// the files' owner and the "container" entry agree.
Status VolumeManager::ChownServerFiles(const Context& ctx, const std::string& id) const {
    auto a = ownerAccount();
    return uebergib(ctx, id, a.uid, a.gid);
}

// Hands the tree to root, then opens serverfiles and its four working folders to the group. Those
// folders must already exist, for instance from VertragsOrdner; a missing one is an error here.
Status VolumeManager::BereiteFuerInstallation(const std::string& id) const {
    // The background context is used because this method takes none from its caller, so the
    // ownership pass cannot be cancelled from outside.
    if (auto st = uebergib(Context::background(), id, 0, 0); !st) return st;
    std::string root = ServerFilesPath(id);
    auto modeErr = [](const std::string& path, const Error& e) {
        return fail(Error::wrap(fmt::format("Modus {:#o} an {}", 0775, path), e));
    };
    auto sf = openServerFiles(base_, id);
    if (!sf) return modeErr(root, sf.error());
    // fchmod works on the descriptor opened without following links and, unlike a mode given to
    // mkdir, is not reduced by the umask.
    if (::fchmod(sf->get(), 0775) != 0) return modeErr(root, sysError(errno));
    // The same four names as in VertragsOrdner; a change to one list belongs in the other as well.
    for (const char* name : {"game", "data", "cache", ".kx"}) {
        std::string p = root + "/" + name;
        auto d = openDirAt(sf->get(), name);
        if (!d) return modeErr(p, d.error());
        if (::fchmod(d->get(), 0775) != 0) return modeErr(p, sysError(errno));
    }
    return ok();
}

// Creates the folder on first use and returns its path. The leading dot keeps ScanExistingServers
// from listing it as a server, and RemoveLeftovers skips it by this exact name.
Result<std::string> VolumeManager::SteamCacheDir() const {
    std::string path = base_ + "/.steamcache";
    auto wrapErr = [&](const Error& e) { return fail(Error::wrap(fmt::format("Depot-Cache {}", path), e)); };
    if (auto st = make_dirs(base_, 0755); !st) return wrapErr(st.error());
    auto b = openBase(base_);
    if (!b) return wrapErr(b.error());
    auto d = makeDirAt(b->get(), ".steamcache", 0755);
    if (!d) return wrapErr(d.error());
    return path;
}

// Can be repeated: missing folders are made, and the four working folders get their mode set again
// on each call. Ownership is left to uebergib.
Status VolumeManager::VertragsOrdner(const std::string& id) const {
    if (auto st = checkId(id); !st) return st;
    std::string root = ServerFilesPath(id);
    // Missing parents are made as well (0775 like the folders themselves).
    UniqueFd sf;
    {
        if (auto st = make_dirs(base_, 0755); !st)
            return fail(Error::wrap(fmt::format("Verzeichnis {}/game", root), st.error()));
        auto b = openBase(base_);
        if (!b) return fail(Error::wrap(fmt::format("Verzeichnis {}/game", root), b.error()));
        auto sd = makeDirAt(b->get(), id.c_str(), 0775);
        if (!sd) return fail(Error::wrap(fmt::format("Verzeichnis {}/game", root), sd.error()));
        auto s = makeDirAt(sd->get(), "serverfiles", 0775);
        if (!s) return fail(Error::wrap(fmt::format("Verzeichnis {}/game", root), s.error()));
        // Moved out of the block so that the serverfiles descriptor survives while those of the
        // base and the server folder close.
        sf = std::move(*s);
    }
    for (const char* name : {"game", "data", "cache", ".kx"}) {
        std::string p = root + "/" + name;
        auto d = makeDirAt(sf.get(), name, 0775);
        if (!d) return fail(Error::wrap(fmt::format("Verzeichnis {}", p), d.error()));
        // mkdirat's mode passes through the umask: with 022, 0775 would end up as 0755. This sets
        // the exact mode, also on a folder that already existed.
        if (::fchmod(d->get(), 0775) != 0) return fail(Error::wrap(fmt::format("Modus an {}", p), sysError(errno)));
    }
    return ok();
}

PasswdManager::PasswdManager(std::string dir) : dir_(std::move(dir)) {}

// The leading dot keeps the folder out of ScanExistingServers, which shares the base directory
// with it.
PasswdManager PasswdManager::ForBase(const std::string& base_dir) { return PasswdManager(base_dir + "/.passwd"); }

namespace {
// Create or truncate in place (an existing file keeps its mode).
Status writeInPlace(int dirfd, const char* name, std::string_view data) {
    // O_TRUNC on the existing file keeps its inode, so a bind mount of that file goes on showing
    // the current content; replacing it by rename would leave the mount on the old one. A link
    // under this name makes the open fail.
    UniqueFd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(sysError(errno));
    std::size_t off = 0;
    while (off < data.size()) {
        // write may take fewer bytes than asked: if 60 of 100 go out, the next round starts at
        // offset 60 with 40 left. An interrupted call is repeated with off unchanged.
        ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError(errno));
        }
        off += static_cast<std::size_t>(n);
    }
    return ok();
}
}  // namespace

// Rewrites both files on each call, so a changed owner account takes effect the next time this
// runs.
Status PasswdManager::EnsureFiles() const {
    // The files inside are created with 0644, but a folder made with 0700 keeps other host users
    // from reaching them by path.
    if (auto st = make_dirs(dir_, 0700); !st) return fail(Error::wrap("passwd-Verzeichnis erstellen fehlgeschlagen", st.error()));
    UniqueFd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) return fail(Error::wrap("passwd-Verzeichnis erstellen fehlgeschlagen", sysError(errno)));
    auto a = ownerAccount();
    // With uid 1000 and gid 1001 the second line starts "container:x:1000:1001:". The group file
    // below must carry the same gid for the name to resolve.
    std::string passwd = fmt::format("root:x:0:0:root:/root:/bin/sh\ncontainer:x:{}:{}::/home/container:/usr/sbin/nologin\n",
                                     a.uid, a.gid);
    std::string group = fmt::format("root:x:0:\ncontainer:x:{}:container\n", a.gid);
    if (auto st = writeInPlace(d.get(), "passwd", passwd); !st)
        return fail(Error::wrap("passwd-Datei schreiben fehlgeschlagen", st.error()));
    if (auto st = writeInPlace(d.get(), "group", group); !st)
        return fail(Error::wrap("group-Datei schreiben fehlgeschlagen", st.error()));
    log::linef("[Passwd] Dateien generiert in {} (UID={}, GID={})", dir_, a.uid, a.gid);
    return ok();
}

// ---- the root-server side ----

namespace {

// Resolves every link in the path. Nothing is returned when a component is missing or cannot be
// read, so callers must handle that case apart.
std::optional<std::string> real_path(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

// stat follows links, so a link to a folder counts as a folder. contained relies on this: it stops
// at such a link and then checks where it really leads.
bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of a clean path below a clean root (both already known to nest).
std::string relative_to(const std::string& root, const std::string& path) {
    if (path == root) return ".";
    // Skips the root and the slash after it: root "/srv/kx" (7 characters) and path "/srv/kx/a/b"
    // give "a/b" from index 8. The root "/" already ends in its slash, so there just 1 is skipped.
    return path.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

// Tests the path twice, first as text and then with links resolved. This is a check at one moment,
// so the callers still work through descriptors afterwards.
Result<std::string> VolumeManager::contained(const std::string& server_id) const {
    const std::string base = clean_path(base_);
    const std::string target = join_clean(base_, server_id);
    auto outside = [&] { return failf("SAFETY: Pfad außerhalb base directory: {}", target); };
    if (!path_within(base, target)) return outside();
    // An empty id ends here. CreateServerVolume accepts the base as a target, while
    // DeleteServerVolume has to refuse it itself.
    if (target == base) return target;

    // The same must hold once links are resolved: the deepest existing folder
    // above the target (the target itself is not followed) must really lie in
    // the base directory. A base that does not exist yet holds no links.
    auto real_base = real_path(base);
    if (!real_base) return target;
    std::string probe = target.substr(0, target.rfind('/'));
    // A target directly below "/" leaves an empty string after the cut.
    if (probe.empty()) probe = "/";
    // Climbs until a folder exists, at the latest to the base: for "/srv/kx/a/b" with just
    // "/srv/kx" present, probe goes from "/srv/kx/a" to "/srv/kx".
    while (!is_dir(probe) && path_within(base, probe) && probe != base) {
        auto cut = probe.rfind('/');
        probe = cut == 0 ? "/" : probe.substr(0, cut);
    }
    auto real_probe = real_path(probe);
    // Compared with the resolved base, since the base may itself be reached through links. If
    // "/srv/kx/a" is a link to "/etc", the target "/srv/kx/a/b" resolves its parent to "/etc" and
    // is refused.
    if (!real_probe || !path_within(*real_base, *real_probe)) return outside();
    return target;
}

Result<std::string> VolumeManager::CreateServerVolume(const std::string& server_id) {
    auto target = contained(server_id);
    if (!target) return fail(target.error());
    auto wrap = [](const Error& e) { return fail_wrap("verzeichnis-erstellung fehlgeschlagen", e); };

    const std::string base = clean_path(base_);
    if (auto st = make_dirs(base, 0755); !st) return wrap(st.error());
    auto basefd = open_dir(base);
    if (!basefd) return wrap(basefd.error());

    // Create each component through descriptors below the base directory, so a
    // link swapped in after the check cannot lead the creation outside it.
    std::string rel = relative_to(base, *target);
    // For the base itself relative_to gives ".", and serverfiles is then made directly in the
    // base.
    rel = rel == "." ? "serverfiles" : rel + "/serverfiles";
    std::string prefix;
    size_t i = 0;
    // Takes one component per round. With "a/serverfiles" (13 characters) the first round yields
    // "a" and sets i to 2, the second yields "serverfiles" and sets i to 14, which ends the loop.
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string comp = rel.substr(i, j - i);
        i = j + 1;
        std::string parent = prefix.empty() ? "." : prefix;
        // The parent is opened again from the base descriptor in each round, so the containment
        // check covers the whole prefix made so far.
        auto pfd = open_beneath(basefd->get(), parent, O_RDONLY | O_DIRECTORY);
        if (!pfd) {
            if (pfd.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
            return wrap(pfd.error());
        }
        // EEXIST may also mean a file or a link; the next round's open, or the one after the loop
        // for the last component, finds that out.
        if (::mkdirat(pfd->get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
            return wrap(Error(fmt::format("mkdir {}/{}: {}", base, prefix.empty() ? comp : prefix + "/" + comp,
                                          std::strerror(errno))));
        prefix = prefix.empty() ? comp : prefix + "/" + comp;
    }
    auto last = open_beneath(basefd->get(), prefix, O_RDONLY | O_DIRECTORY);
    if (!last) {
        if (last.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
        return wrap(last.error());
    }
    log::linef("📁 [VolumeManager] Verzeichnis erstellt: {}", *target);
    return *target;
}

Status VolumeManager::DeleteServerVolume(const std::string& server_id) {
    auto target = contained(server_id);
    if (!target) return fail(target.error());
    const std::string base = clean_path(base_);
    // contained lets the base directory through as a valid target, so without this test an empty
    // id would delete all servers.
    if (*target == base) return fail("SAFETY: Darf base directory nicht löschen");
    auto wrap = [](const Error& e) { return fail_wrap("verzeichnis-löschung fehlgeschlagen", e); };

    auto basefd = open_dir(base);
    if (!basefd) {
        if (basefd.error().is(Errc::not_found)) {
            log::linef("🗑️  [VolumeManager] Verzeichnis gelöscht: {}", *target);
            return ok();
        }
        return wrap(basefd.error());
    }
    // Remove through a descriptor of the parent opened below the base directory.
    std::string rel = relative_to(base, *target);
    // Splits off the last component: "a/b" gives parent "a" and leaf "b"; "a" gives parent "." and
    // leaf "a".
    auto cut = rel.rfind('/');
    std::string parent = cut == std::string::npos ? "." : rel.substr(0, cut);
    std::string leaf = cut == std::string::npos ? rel : rel.substr(cut + 1);
    auto pfd = open_beneath(basefd->get(), parent, O_RDONLY | O_DIRECTORY);
    if (!pfd) {
        if (pfd.error().is(Errc::invalid)) return failf("SAFETY: Pfad außerhalb base directory: {}", *target);
        // A missing parent means the target is missing too, which counts as removed; control falls
        // through to the success line.
        if (!pfd.error().is(Errc::not_found)) return wrap(pfd.error());
    } else {
        std::string shown = parent == "." ? base : base + "/" + parent;
        if (auto st = remove_tree_at(pfd->get(), leaf, shown); !st) return wrap(st.error());
    }
    log::linef("🗑️  [VolumeManager] Verzeichnis gelöscht: {}", *target);
    return ok();
}

Result<std::vector<std::string>> VolumeManager::ScanExistingServers() {
    std::shared_lock lock(scanMu_);
    std::vector<std::string> out;
    UniqueFd dfd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) {
        // Copied at once, because later calls may overwrite errno.
        int e = errno;
        if (e == ENOENT) return out;
        return fail_wrap("scan fehlgeschlagen", Error(fmt::format("open {}: {}", base_, std::strerror(e))));
    }
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
    // dfd valid for the fstatat and openat calls in the loop.
    int dupfd = ::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = dupfd >= 0 ? ::fdopendir(dupfd) : nullptr;
    if (!d) {
        int e = errno;
        // When fdopendir fails it has not taken ownership, so the duplicate must be closed here.
        // errno is saved first because close may change it.
        if (dupfd >= 0) ::close(dupfd);
        return fail_wrap("scan fehlgeschlagen", Error(fmt::format("open {}: {}", base_, std::strerror(e))));
    }
    for (;;) {
        // Reset before every call: only readdir's own failure may be left in
        // errno when it returns null, not that of a skipped entry's stat.
        errno = 0;
        auto* ent = ::readdir(d);
        if (!ent) break;
        std::string n = ent->d_name;
        // The daemon's own folders beside the servers (.steamcache, .passwd,
        // backups) are never servers, whatever a package step put in them.
        if (n.starts_with(".") || n == "backups") continue;
        struct stat st{};
        // A link to a folder is not a server folder of its own; its entry
        // "serverfiles" is looked at itself, never through a link.
        if (::fstatat(dfd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW is needed again although the entry was just seen to be a folder: it could be
        // swapped for a link between the two calls.
        UniqueFd sd(::openat(dfd.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sd || ::fstatat(sd.get(), "serverfiles", &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(n));
    }
    // Zero means the end of the folder was reached, any other value that readdir failed. It is
    // read before closedir, which may set errno itself.
    int e = errno;
    ::closedir(d);
    if (e != 0) return fail_wrap("scan fehlgeschlagen", Error(fmt::format("readdirent {}: {}", base_, std::strerror(e))));
    // readdir promises no order, while callers are given names in ascending byte order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace korvane::gameserver::docker
