#pragma once
// Host folder layout of the game servers (<base>/<id>/serverfiles) and the
// containers' account files. The runtime and the root-server commands use
// this one type; the root-server operations keep their own names and errors.
// The daemon is root and the server folders are writable from inside the
// containers: everything below the base is touched through descriptors,
// never following a symbolic link.
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver::docker {

class VolumeManager {
public:
    explicit VolumeManager(std::string base_dir);

    const std::string& BaseDir() const { return base_; }
    // <base>/<id>/serverfiles (path only; the id is not checked).
    std::string ServerFilesPath(const std::string& id) const;

    Result<std::string> Create(const std::string& id) const;
    Status Delete(const std::string& id) const;
    bool Exists(const std::string& id) const;
    // Hands the server's files to the container user; the end of ctx ends
    // the walk with its error (the files walked so far keep the new owner).
    Status ChownServerFiles(const Context& ctx, const std::string& id) const;
    Status BereiteFuerInstallation(const std::string& id) const;
    Result<std::string> SteamCacheDir() const;
    Status VertragsOrdner(const std::string& id) const;

    // The root-server side. Ids may name a folder below the base ("a/b").
    // Creates <base>/<id>/serverfiles (mode 0755, parents included) and
    // returns <base>/<id>. An empty id gives the base directory itself.
    // Errors: "SAFETY: Pfad außerhalb base directory: %s",
    // "verzeichnis-erstellung fehlgeschlagen: %w".
    Result<std::string> CreateServerVolume(const std::string& server_id);

    // Removes <base>/<id> with everything in it; a missing folder counts as
    // removed. Refuses targets outside the base directory (also through
    // links) and the base directory itself. Errors: "SAFETY: Pfad außerhalb
    // base directory: %s", "SAFETY: Darf base directory nicht löschen",
    // "verzeichnis-löschung fehlgeschlagen: %w".
    Status DeleteServerVolume(const std::string& server_id);

    // Names of the real sub-folders of the base directory that hold an entry
    // "serverfiles" (looked at with lstat), in ascending byte order; the
    // daemon's own folders (a name beginning with ".", "backups") never
    // count. A missing base directory gives an empty list; other failures
    // "scan fehlgeschlagen: %w".
    Result<std::vector<std::string>> ScanExistingServers();

    // Removes what an earlier run left of its own temporary work below the
    // base directory: restore copies (folders ".<name>.restore-<hex>") and the
    // temporary files of archives, uploads and downloads (".<name>.tmp-<hex>"),
    // each with a log line. Game files (every "serverfiles" folder), the
    // run folders (".run") and the depot cache are not looked into. Meant for start-up, before any command
    // runs. Returns how many were removed.
    std::size_t RemoveLeftovers() const;

private:
    // Cleaned <base>/<id> when it lies inside the base directory, also after
    // links are resolved; else the SAFETY error.
    Result<std::string> contained(const std::string& server_id) const;

    Status uebergib(const Context& ctx, const std::string& id, int uid, int gid) const;
    std::string base_;
    std::shared_mutex scanMu_;  // read side held by the scan; create and delete take none
};

class PasswdManager {
public:
    // dir: <base>/.passwd
    explicit PasswdManager(std::string dir);
    // Convenience: the manager for a volume base directory.
    static PasswdManager ForBase(const std::string& base_dir);

    Status EnsureFiles() const;
    const std::string& Dir() const { return dir_; }
    std::string PasswdPath() const { return dir_ + "/passwd"; }
    std::string GroupPath() const { return dir_ + "/group"; }

private:
    std::string dir_;
};

}  // namespace korvane::gameserver::docker
