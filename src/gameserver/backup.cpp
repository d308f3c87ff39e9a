/*
 * Makes, restores and deletes named tar.gz archives of a server's files. Each operation first
 * checks id and name, since both become parts of paths. Backup and restore then take a mark for
 * the server, so that no tree is packed while it is being replaced and no install runs beside a
 * restore. Marks and open descriptors live in local objects and are released on every return,
 * early or late.
 */
#include "gameserver/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

namespace korvane::gameserver {

namespace fs = std::filesystem;

namespace {

// Keeps ENOENT apart as not_found; every other errno becomes a general io error.
Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }

// Has to run before a path is built from the two. The id is checked first, so with both invalid
// the error names the id.
Status checkNames(const std::string& id, const std::string& name) {
    if (!is_plain_name(id)) return fail(fmt::format("ungültige server_id {}", quote(id)), Errc::invalid);
    if (!is_plain_name(name)) return fail(fmt::format("ungültiger backup_name {}", quote(name)), Errc::invalid);
    return ok();
}

// For id "42" and name "daily" this gives <base>/backups/42/daily.tar.gz.
std::string archivePath(const Manager& m, const std::string& id, const std::string& name) {
    return (fs::path(backupDir(m, id)) / (name + ".tar.gz")).string();
}

}  // namespace

std::string backupDir(const Manager& m, const std::string& id) {
    return (fs::path(baseDirectory(m)) / "backups" / id).string();
}

Result<BackupResult> BackupGameserver(const Manager& m, const Context& ctx, const std::string& id,
                                      const std::string& name) {
    auto start = std::chrono::steady_clock::now();
    if (auto st = checkNames(id, name); !st) return fail(st.error());
    // Not out of a tree that is being replaced or removed: the archive would hold neither tree.
    auto reading = WorkGuard::Take(m.services().installs, id, MarkKind::read);
    if (!reading) return fail(reading.error());
    auto src = serverFilesDir(m, id);
    if (!src) return fail(src.error());
    struct stat sst{};
    // Only a missing folder ends the backup here; other stat errors are left to the packing below.
    if (::stat(src->c_str(), &sst) != 0 && errno == ENOENT) return failf("server-verzeichnis nicht gefunden: {}", *src);

    const std::string base = baseDirectory(m);
    auto bfd = open_dir(base);
    if (!bfd) return fail_wrap("backup-verzeichnis erstellen fehlgeschlagen", bfd.error());
    // Created relative to the open base folder, and the archive is later written through the
    // resulting descriptor. The full path serves only the log and the result.
    auto dir = make_dirs_beneath(bfd->get(), "backups/" + id, 0750);
    if (!dir) return fail_wrap("backup-verzeichnis erstellen fehlgeschlagen", dir.error());

    const std::string final_name = name + ".tar.gz";
    const std::string path = archivePath(m, id, name);
    log::linef("📦 [Backup] Starte Backup: Server {} → {}", id, path);
    log::linef("📁 [Backup] Quelle: {}", *src);

    auto out = PackTreeInto(ctx, *src, dir->get(), final_name);
    if (!out) return fail(out.error());
    for (const auto& s : out->skipped) log::linef("⚠️  [Backup] Nicht gesichert: {}", s);
    // Measured on the descriptor that the packing returned, so the size belongs to this archive
    // even if the name is replaced meanwhile.
    struct stat ast{};
    if (::fstat(out->archive.get(), &ast) != 0) return fail_wrap("archiv-info lesen fehlgeschlagen", sysError(errno));

    BackupResult res{name, path, static_cast<std::int64_t>(ast.st_size), elapsedText(start), std::move(out->skipped)};
    log::linef("✅ [Backup] Backup abgeschlossen: {} ({} Bytes, {})", path, res.SizeBytes, res.Duration);
    return res;
}

// Opens the archive first, then takes the restore mark, checks that the server is stopped and only
// then unpacks. A missing archive is therefore reported without the mark having been taken.
Status RestoreGameserver(const Manager& m, const Context& ctx, const std::string& id, const std::string& name) {
    auto start = std::chrono::steady_clock::now();
    if (auto st = checkNames(id, name); !st) return st;
    const std::string path = archivePath(m, id, name);
    // Looked at before it is opened, like every file the daemon reads: only
    // a regular archive (no link) is opened.
    auto bfd = open_dir(backupDir(m, id));
    auto looked = bfd ? open_regular_beneath(bfd->get(), name + ".tar.gz", LastLink::keep)
                      : Result<LookedFile>(fail(bfd.error()));
    if (!looked && looked.error().is(Errc::in_use)) return fail(file_in_use(path));
    // Apart from a file in use, every failure to open ends in this one message, also a backup
    // folder that does not exist.
    if (!looked || !looked->fd) return failf("backup-archiv nicht gefunden: {}", path);
    // The open descriptor keeps the contents readable even if DeleteBackupArchive removes the name
    // during the restore.
    const UniqueFd in = std::move(looked->fd);
    auto dst = serverFilesDir(m, id);
    if (!dst) return fail(dst.error());
    // Held to the end: an install or update started meanwhile would fill the
    // tree that the swap replaces, and its files would be lost.
    auto mark = InstallGuard::Take(m, id, MarkKind::restore);
    if (!mark) return fail(markRefusal(id, MarkKind::restore, mark.error()));
    if (auto r = refuseWhileRunning(m, ctx, id); !r) return r;

    log::linef("🔄 [Restore] Starte Restore: {} → Server {}", path, id);
    log::linef("📁 [Restore] Ziel: {}", *dst);
    UnpackOptions opts;
    // Asked again just before the swap, because unpacking can take long and the server may have
    // been started since the check above.
    opts.may_swap = [&] { return refuseWhileRunning(m, ctx, id); };
    if (auto u = UnpackReplacing(ctx, in.get(), *dst, runtimeOwner(m.services()), RestoreLog{"Restore"}, opts); !u) return u;
    log::linef("✅ [Restore] Restore abgeschlossen: Server {} ({})", id, elapsedText(start));
    return ok();
}

Status DeleteBackupArchive(const Manager& m, const std::string& id, const std::string& name) {
    if (auto st = checkNames(id, name); !st) return st;
    const std::string path = archivePath(m, id, name);
    struct stat st{};
    // lstat looks at the entry itself, so a link whose target is gone is still found and removed.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        log::linef("⚠️  [Backup] Archiv nicht gefunden (bereits gelöscht?): {}", path);
        return ok();
    }
    if (::unlink(path.c_str()) != 0) {
        // The archive can vanish between lstat and unlink; that too counts as deleted.
        if (errno == ENOENT) {
            log::linef("⚠️  [Backup] Archiv nicht gefunden (bereits gelöscht?): {}", path);
            return ok();
        }
        return fail_wrap("backup-archiv löschen fehlgeschlagen", sysError(errno));
    }
    log::linef("🗑️  [Backup] Archiv gelöscht: {}", path);
    return ok();
}

}  // namespace korvane::gameserver
