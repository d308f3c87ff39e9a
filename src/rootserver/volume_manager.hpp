#pragma once
// The root server's per-server folders: <base>/<server id>/serverfiles.
// Distinct from the game-server runtime's volume layout type, which uses the
// same layout.
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvane::rootserver {

class VolumeManager {
public:
    explicit VolumeManager(std::string base_dir) : baseDir(std::move(base_dir)) {}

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
    // "serverfiles", in ascending byte order. A missing base directory gives
    // an empty list; other failures "scan fehlgeschlagen: %w".
    Result<std::vector<std::string>> ScanExistingServers();

    const std::string& base_dir() const { return baseDir; }

private:
    // Cleaned <base>/<id> when it lies inside the base directory, also after
    // links are resolved; else the SAFETY error.
    Result<std::string> contained(const std::string& server_id) const;

    std::string baseDir;
    std::shared_mutex mu;  // read side held by the scan; create and delete take none
};

}  // namespace korvane::rootserver
