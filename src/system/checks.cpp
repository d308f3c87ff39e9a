/*
 * Runs a fixed table of start-up checks on the base directory and turns the first failing one into
 * an error carrying the check's name. The checks share only the two configured paths, but their
 * order matters, since the later ones look inside the directory the first one creates. Two
 * conditions are reported and let through: an absent SteamCMD and a full disk.
 */
#include "system/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/config.hpp"

namespace korvane::system {
namespace {

Error errno_error(std::string_view what, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

Checker::Checker(const config::Config& cfg)
    : Checker(cfg.Filesystem.BaseDirectory, cfg.Filesystem.SteamcmdSubdir) {}

Checker::Checker(std::string base_directory, std::string steamcmd_subdir)
    : base_directory_(std::move(base_directory)), steamcmd_subdir_(std::move(steamcmd_subdir)) {}

Status Checker::RunChecks() const {
    log::line("\n🔍 System-Check gestartet...");
    struct Check {
        const char* name;
        Status (Checker::*op)() const;
    };
    // The directory check has to stay ahead of the permission check, which creates its test file
    // inside that directory and would otherwise fail on a fresh host.
    static constexpr Check checks[] = {
        {"Verzeichnis-Struktur", &Checker::checkDirectories},
        {"SteamCMD", &Checker::checkSteamCMD},
        {"Disk-Space", &Checker::checkDiskSpace},
        {"Permissions", &Checker::checkPermissions},
    };
    for (const auto& c : checks) {
        log::linef("   ⏳ {}...", c.name);
        if (auto s = (this->*c.op)(); !s) {
            log::linef("   ❌ {}: {}", c.name, s.error());
            return fail(Error::wrap(fmt::format("{} fehlgeschlagen", c.name), s.error()));
        }
        log::linef("   ✅ {} OK", c.name);
    }
    log::line("✅ System-Check abgeschlossen");
    return ok();
}

Status Checker::checkDirectories() const {
    if (auto s = make_dirs(base_directory_, 0755); !s)
        return fail(Error::wrap(fmt::format("base-directory {} erstellen fehlgeschlagen", base_directory_), s.error()));
    log::linef("✅ Base-Directory: {}", base_directory_);
    return ok();
}

Status Checker::checkSteamCMD() const {
    // An empty subdirectory setting falls back to "steamcmd", so the base directory itself is
    // never taken for the installation.
    std::string dir = base_directory_ + "/" + (steamcmd_subdir_.empty() ? std::string("steamcmd") : steamcmd_subdir_);
    struct stat st{};
    // Only ENOENT counts as not installed. After another stat error the loop below still runs and
    // skips each file it can't stat.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        log::line("   ⏭️  SteamCMD nicht installiert – wird bei Bedarf automatisch eingerichtet");
        return ok();
    }
    const std::string files[] = {dir + "/steamcmd.sh", dir + "/linux32/steamcmd", dir + "/linux32/steamerrorreporter"};
    int repaired = 0;
    for (const auto& f : files) {
        if (::stat(f.c_str(), &st) != 0) continue;  // missing: nothing to repair
        // One execute bit of any class is enough to leave the file alone.
        if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) continue;
        // Masking with 07777 drops the file type bits that chmod doesn't take and keeps the
        // existing permissions: 0644 becomes 0755, 0600 becomes 0711.
        mode_t mode = (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH;
        // A failed chmod is logged and the loop goes on, so it never fails the start-up.
        if (::chmod(f.c_str(), mode) != 0) {
            log::linef("   ⚠️  chmod +x fehlgeschlagen für {}: {}", f, std::strerror(errno));
            continue;
        }
        log::linef("   🔧 chmod +x gesetzt: {}", f);
        ++repaired;
    }
    if (repaired == 0)
        log::line("   ✅ SteamCMD: Permissions OK");
    else
        log::linef("   ✅ SteamCMD: {} Executable-Bit(s) repariert", repaired);
    return ok();
}

Status Checker::checkDiskSpace() const {
    log::line("   💡 Empfohlen: Mindestens 10 GB freier Speicher für Gameserver");
    return ok();
}

// Proves write access by really creating, writing and closing a small file, which also brings up a
// full disk or a read-only mount that mode bits would not show.
Status Checker::checkPermissions() const {
    std::string path = base_directory_ + "/.write_test";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Saved at once because later calls may overwrite errno. The value matters only if open
    // failed; after a successful open the write step sets it anew.
    int err = errno;
    const char* op = "open";
    bool written = false;
    if (fd >= 0) {
        op = "write";
        ssize_t n = ::write(fd, "test", 4);
        written = n == 4;
        err = n < 0 ? errno : ENOSPC;  // a short write of 4 bytes means the disk is full
        // Some file systems report a failed write only at close, so its result counts too. It is
        // looked at only after a complete write, which keeps the first cause of a failure in op
        // and err.
        if (::close(fd) != 0 && written) {
            written = false;
            op = "close";
            err = errno;
        }
    }
    if (!written) {
        // The test file is removed only if this call managed to open it.
        if (fd >= 0) ::unlink(path.c_str());
        // A full disk is no lack of rights: the daemon must come up so that the
        // dashboard can reach it and free space.
        if (err == ENOSPC || err == EDQUOT) {
            log::linef("   ⚠️  Gameserver-Verzeichnis {} ist voll ({}) – Start geht weiter, Speicher freigeben!",
                       base_directory_, errno_error(op, path, err).text());
            return ok();
        }
        return fail(Error::wrap("keine Schreib-Rechte im Gameserver-Verzeichnis", errno_error(op, path, err)));
    }
    ::unlink(path.c_str());  // a failed removal is ignored
    return ok();
}

}  // namespace korvane::system
