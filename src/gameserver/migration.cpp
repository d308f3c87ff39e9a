// Migration archive paths come from the dashboard and lie below the base
// directory, next to folders that containers write into: every access goes
// through descriptors opened beneath the base, and only regular files count.
#include "gameserver/migration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "common/log.hpp"
#include "common/pieces.hpp"
#include "common/text.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"
#include "security/digest.hpp"
#include "security/seal.hpp"

namespace korvane::gameserver {

namespace fs = std::filesystem;

namespace {

// ENOENT gets a code of its own, so a caller can tell a missing file from a failed access; every
// other errno becomes Errc::io. Pass errno in at once, before another call can overwrite it.
Error sysError(int e) { return Error(std::strerror(e), e == ENOENT ? Errc::not_found : Errc::io); }

// For log lines only; results and comparisons use the full digest.
std::string shortSum(const std::string& sum) { return sum.substr(0, 8); }

}  // namespace

// Checks the path as text, then opens the base folder; the archive itself is not touched yet, so
// it may be missing. With base /srv/kx, the path /srv/kx/mig/7.tar gives rel "mig/7.tar", parent
// "mig" and name "7.tar"; an archive directly in the base has an empty parent.
Result<ArchivePath> resolveArchivePath(const Manager& m, const std::string& path) {
    const std::string base = baseDirectory(m);
    if (base.empty()) return fail("weder volumeManager noch config gesetzt");
    auto outside = [&] {
        return fail(fmt::format("pfad außerhalb des basisverzeichnisses: {}", quote(path)), Errc::invalid);
    };
    fs::path p(path);
    // A NUL byte would end the C string early in a system call, so the name opened would not be
    // the name checked here.
    if (path.find('\0') != std::string::npos || !p.is_absolute() || !is_within(base, p)) return outside();
    fs::path rel = p.lexically_normal().lexically_relative(fs::path(base).lexically_normal());
    // The base itself gives "." and a path with a trailing slash gives an empty file name: both
    // name a folder, not an archive.
    if (rel.empty() || rel == "." || rel.filename().empty() || rel.filename() == ".") return outside();
    // The descriptor moves into the result, so later steps start from this very folder even if the
    // base path is renamed meanwhile.
    auto bfd = open_dir(base);
    if (!bfd) return fail(bfd.error());
    ArchivePath a;
    a.base = std::move(*bfd);
    a.rel = rel.string();
    a.parent = rel.parent_path().string();
    a.name = rel.filename().string();
    a.shown = path;
    return a;
}

// A link as the last component is followed here, unlike in the write and cleanup paths, which
// refuse one. Success without a descriptor means that something other than a regular file is
// there.
Result<UniqueFd> openArchiveForRead(const ArchivePath& p) {
    auto f = open_regular_beneath(p.base.get(), p.rel, LastLink::follow);
    if (!f) return fail(f.error());
    if (!f->fd) return fail("keine reguläre Datei", Errc::invalid);
    return std::move(f->fd);
}

// Returns the parent folder's descriptor; callers pair it with the bare archive name, so the
// folders above are not looked up a second time.
Result<UniqueFd> makeArchiveParent(const ArchivePath& p) { return make_dirs_beneath(p.base.get(), p.parent, 0750); }

// Rewinds first, because the descriptor's offset stands wherever earlier use left it and the
// digest must cover the file from its first byte. The descriptor must be seekable: a pipe fails
// here.
Result<std::string> calculateSHA256(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(sysError(errno));
    return security::Sha256HexOfFd(fd);
}

// Files that were skipped or changed while being read do not fail the backup: they are logged and
// handed back in the result, so the caller has to look at both lists to know whether the archive
// is complete.
Result<MigrationBackupResult> CreateMigrationBackup(const Manager& m, const Context& ctx, const std::string& id,
                                                    const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    if (!is_plain_name(id)) return fail(fmt::format("ungültige server_id {}", quote(id)), Errc::invalid);
    // Not out of a tree that is being replaced or removed: the archive would hold neither tree.
    auto reading = WorkGuard::Take(m.services().installs, id, MarkKind::read);
    if (!reading) return fail(reading.error());
    auto ap = resolveArchivePath(m, path);
    if (!ap) return fail(ap.error());
    auto src = serverFilesDir(m, id);
    if (!src) return fail(src.error());
    struct stat sst{};
    // Tested before the target folder is made, so a server without files leaves no new folder
    // behind. Only ENOENT ends here; any other stat failure is left to the packing step.
    if (::stat(src->c_str(), &sst) != 0 && errno == ENOENT) return failf("server-verzeichnis nicht gefunden: {}", *src);
    auto dir = makeArchiveParent(*ap);
    if (!dir) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", dir.error());

    log::linef("📦 [Migration-Backup] Starte Backup: Server {} → {}", id, path);
    log::linef("📁 [Migration-Backup] Quelle: {}", *src);
    auto out = PackTreeInto(ctx, *src, dir->get(), ap->name, ChangedFiles::named);
    if (!out) return fail(out.error());
    for (const auto& s : out->skipped) log::linef("⚠️  [Migration-Backup] Nicht gesichert: {}", s);
    if (!out->changed.empty()) {
        log::linef("⚠️  [Migration-Backup] tar-Warnung (Exit 1) — Archiv trotzdem erstellt: {}", path);
        for (const auto& c : out->changed) log::linef("⚠️  [Migration-Backup] Beim Lesen verändert: {}", c);
    }
    struct stat ast{};
    // Size and checksum both come from the descriptor the packing returned, not from the path, so
    // they describe the same file even if the name is replaced meanwhile.
    if (::fstat(out->archive.get(), &ast) != 0) return fail_wrap("archiv-info lesen fehlgeschlagen", sysError(errno));
    auto sum = calculateSHA256(out->archive.get());
    if (!sum) return fail_wrap("checksum berechnen fehlgeschlagen", sum.error());

    // The two lists are moved out here, so they must be logged before; the digest is copied
    // because the closing log line still needs it.
    MigrationBackupResult res{path, static_cast<std::int64_t>(ast.st_size), *sum, std::move(out->skipped),
                              std::move(out->changed)};
    log::linef("✅ [Migration-Backup] Backup abgeschlossen: {} ({} Bytes, {}, SHA256: {})", path, res.SizeBytes,
               elapsedText(start), shortSum(*sum));
    return res;
}

// Refuses by size before anything is read. The limit travels on in the result, since the file can
// still grow before AppendMigrationBase64 reads it.
Result<MigrationSource> OpenMigrationBackup(const Manager& m, const std::string& path, std::int64_t max_bytes) {
    auto ap = resolveArchivePath(m, path);
    if (!ap) return fail(ap.error());
    log::linef("📥 [Migration] Lese Backup: {}", path);
    auto fd = openArchiveForRead(*ap);
    if (!fd) return fail_wrap("backup-datei öffnen fehlgeschlagen", fd.error());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail_wrap("backup-datei lesen fehlgeschlagen", sysError(errno));
    if (st.st_size > max_bytes)
        return failf("backup-datei zu groß für eine WebSocket-Nachricht: {} Bytes (höchstens {} Bytes; größere "
                     "Archive über den HTTP-Transfer)",
                     static_cast<long long>(st.st_size), static_cast<long long>(max_bytes));
    return MigrationSource{std::move(*fd), static_cast<std::int64_t>(st.st_size), max_bytes};
}

// Reads from the descriptor's current offset to the end, so a source serves for one call. The
// returned digest is that of the raw bytes, not of the Base64 text. On an error, out keeps the
// pieces already appended.
Result<std::string> AppendMigrationBase64(MigrationSource& src, std::string& out) {
    // Pieces of a multiple of three bytes encode to the pieces of the whole text.
    constexpr std::size_t kPiece = 3 * 64 * 1024;
    // A full piece of 196608 bytes becomes 262144 characters without padding.
    std::vector<char> buf(kPiece);
    security::Sha256 sum;
    const std::size_t before = out.size();
    std::int64_t total = 0;
    for (bool eof = false; !eof;) {
        std::size_t got = 0;
        // read may return less than asked for. Encoding a short piece of 100 bytes would put "=="
        // in the middle of the text, so the buffer is filled up unless the file ends.
        while (got < buf.size()) {
            ssize_t n = ::read(src.fd.get(), buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail_wrap("backup-datei lesen fehlgeschlagen", sysError(errno));
            if (n == 0) {
                eof = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        total += static_cast<std::int64_t>(got);
        // Counted anew, as the file may have grown since its size was taken; checked before
        // encoding, so out never receives more than max_bytes of content.
        if (total > src.max_bytes) return fail_wrap("backup-datei lesen fehlgeschlagen", sysError(EFBIG));
        std::string_view piece(buf.data(), got);
        sum.update(piece);
        // A file of exactly 196608 bytes takes a second round with an empty piece, which changes
        // neither digest nor text.
        base64_append(out, piece);
    }
    std::string checksum = sum.hex();
    log::linef("✅ [Migration] Backup gelesen: {} Bytes (Base64: {} Bytes, SHA256: {})", total, out.size() - before,
               shortSum(checksum));
    return checksum;
}

Result<MigrationContent> ReadMigrationBackup(const Manager& m, const Context&, const std::string& path,
                                             std::int64_t max_bytes) {
    auto src = OpenMigrationBackup(m, path, max_bytes);
    if (!src) return fail(src.error());
    MigrationContent out;
    // Reserved from the size seen at opening, which spares the string repeated growing and
    // copying.
    out.Base64.reserve(src->base64Size());
    auto sum = AppendMigrationBase64(*src, out.Base64);
    if (!sum) return fail(sum.error());
    out.Checksum = std::move(*sum);
    return out;
}

Result<std::string> WriteMigrationBackup(const Manager& m, const Context&, const std::string& base64,
                                         const std::string& path) {
    auto ap = resolveArchivePath(m, path);
    if (!ap) return fail(ap.error());
    log::linef("📤 [Migration] Schreibe Backup: {}", path);
    // Decoded in pieces, twice: once to refuse a bad text before any folder
    // or file is made, once into the temporary file. The decoded archive is
    // never held whole.
    constexpr std::size_t kPiece = 256 * 1024;
    // Each call starts a fresh decoder, so the two passes are independent. A group of four
    // characters may straddle two pieces, which is why one decoder lives through the whole pass
    // and finish() decides its result.
    auto decodeEach = [&](const std::function<Status(std::string_view)>& use) -> Status {
        Base64Decoder dec(/*skip_line_breaks=*/true);
        std::string bytes;
        bytes.reserve(kPiece / 4 * 3 + 3);
        for (std::size_t at = 0; at < base64.size(); at += kPiece) {
            // The buffer is reused for each piece, so the view given to use is valid only during
            // that call.
            bytes.clear();
            if (auto st = dec.feed(std::string_view(base64).substr(at, kPiece), bytes); !st) return st;
            if (auto st = use(bytes); !st) return st;
        }
        return dec.finish();
    };
    if (auto st = decodeEach([](std::string_view) { return ok(); }); !st)
        return fail_wrap("base64 dekodieren fehlgeschlagen", st.error());

    auto dir = makeArchiveParent(*ap);
    if (!dir) return fail_wrap("ziel-verzeichnis erstellen fehlgeschlagen", dir.error());
    // Written beside and renamed, so a failed write never leaves half a file;
    // an existing file keeps its mode.
    mode_t mode = 0644;
    struct stat old{};
    // A link under this name is seen as the link itself and refused below. If the lookup fails,
    // the mode stays 0644 and the write reports any real trouble.
    if (::fstatat(dir->get(), ap->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) return fail("backup-datei schreiben fehlgeschlagen: keine reguläre Datei");
        mode = old.st_mode & 07777;
    }
    AtomicWriteOptions opts;
    opts.mode = mode;
    security::Sha256 sum;
    std::int64_t written = 0;
    // Digest and byte count build up while the file is filled, so they hold only after one
    // complete run; a second run would add to the first.
    auto fill = [&](int fd, const std::string& tmp) {
        return decodeEach([&](std::string_view piece) {
            sum.update(piece);
            written += static_cast<std::int64_t>(piece.size());
            return write_fd(fd, piece, tmp);
        });
    };
    if (auto st = fill_file_atomic_at(dir->get(), ap->name, fill, opts, ap->shown); !st)
        return fail_wrap("backup-datei schreiben fehlgeschlagen", st.error());
    std::string checksum = sum.hex();
    log::linef("✅ [Migration] Backup geschrieben: {} Bytes (SHA256: {})", written, shortSum(checksum));
    return checksum;
}

// The archive is opened once, and the same descriptor is hashed and unpacked, so replacing the
// name in between does not change which file is restored.
Status RestoreMigrationBackup(const Manager& m, const Context& ctx, const std::string& id, const std::string& path,
                              const std::string& expected_checksum) {
    auto start = std::chrono::steady_clock::now();
    if (!is_plain_name(id)) return fail(fmt::format("ungültige server_id {}", quote(id)), Errc::invalid);
    auto ap = resolveArchivePath(m, path);
    if (!ap) return fail(ap.error());
    auto in = openArchiveForRead(*ap);
    if (!in) return failf("backup-archiv nicht gefunden: {}", path);
    auto dst = serverFilesDir(m, id);
    if (!dst) return fail(dst.error());
    // Held to the end: an install or update started meanwhile would fill the
    // tree that the swap replaces, and its files would be lost.
    auto mark = InstallGuard::Take(m, id, MarkKind::restore);
    if (!mark) return fail(markRefusal(id, MarkKind::restore, mark.error()));
    if (auto r = refuseWhileRunning(m, ctx, id); !r) return r;

    log::linef("🔄 [Migration-Restore] Starte Restore: {} → Server {}", path, id);
    log::linef("📁 [Migration-Restore] Ziel: {}", *dst);
    // An empty checksum skips the comparison.
    if (!expected_checksum.empty()) {
        auto sum = calculateSHA256(in->get());
        if (!sum) return fail_wrap("checksum berechnen fehlgeschlagen", sum.error());
        if (*sum != to_lower(expected_checksum))
            return failf("checksum stimmt nicht überein (erwartet {}, erhalten {})", to_lower(expected_checksum), *sum);
    }
    UnpackOptions opts;
    // Asked again because hashing and unpacking take time, in which the server could have been
    // started since the first check.
    opts.may_swap = [&] { return refuseWhileRunning(m, ctx, id); };
    if (auto u = UnpackReplacing(ctx, in->get(), *dst, runtimeOwner(m.services()), RestoreLog{"Migration-Restore"}, opts); !u)
        return u;
    log::linef("✅ [Migration-Restore] Restore abgeschlossen: Server {} ({})", id, elapsedText(start));
    return ok();
}

// A missing archive or folder counts as success, so the cleanup can be repeated.
Status CleanupMigrationBackup(const Manager& m, const Context&, const std::string& path) {
    auto ap = resolveArchivePath(m, path);
    if (!ap) return fail(ap.error());
    auto missing = [&] {
        log::linef("⚠️  [Migration-Cleanup] Backup nicht gefunden (bereits gelöscht?): {}", path);
        return ok();
    };
    // An empty parent means the archive lies directly in the base, which "." names. The folder is
    // only opened here, never created.
    auto dir = open_beneath(ap->base.get(), ap->parent.empty() ? "." : ap->parent, O_RDONLY | O_DIRECTORY);
    if (!dir) {
        if (dir.error().is(Errc::not_found)) return missing();
        return fail_wrap("backup-archiv löschen fehlgeschlagen", dir.error());
    }
    struct stat st{};
    if (::fstatat(dir->get(), ap->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return missing();
        return fail_wrap("backup-archiv löschen fehlgeschlagen", sysError(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail("backup-archiv löschen fehlgeschlagen: keine reguläre Datei");
    if (::unlinkat(dir->get(), ap->name.c_str(), 0) != 0) {
        // The file can vanish between the lookup and the unlink; that too is the wanted end state.
        if (errno == ENOENT) return missing();
        return fail_wrap("backup-archiv löschen fehlgeschlagen", sysError(errno));
    }
    log::linef("🗑️  [Migration-Cleanup] Backup gelöscht: {}", path);
    return ok();
}

}  // namespace korvane::gameserver
