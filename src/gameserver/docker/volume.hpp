#pragma once
// Host folder layout of the game servers and the containers' account files.
// The daemon is root and the server folders are writable from inside the
// containers: everything below the base is touched through descriptors,
// never following a symbolic link.
#include <string>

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
    Status ChownServerFiles(const std::string& id) const;
    Status BereiteFuerInstallation(const std::string& id) const;
    Result<std::string> SteamCacheDir() const;
    Status VertragsOrdner(const std::string& id) const;

private:
    Status uebergib(const std::string& id, int uid, int gid) const;
    std::string base_;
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
