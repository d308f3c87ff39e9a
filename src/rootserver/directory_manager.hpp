#pragma once
// Creates the daemon's base directory at start-up.
#include <utility>

#include "common/error.hpp"
#include "rootserver/safe_path.hpp"

namespace korvane::config {
struct FilesystemConfig;
}

namespace korvane::rootserver {

class DirectoryManager {
public:
    // Keeps a reference to the configuration's filesystem section; reads base_directory only.
    DirectoryManager(const config::FilesystemConfig& fs, SafePathValidator validator)
        : fs_(fs), validator_(std::move(validator)) {}

    // Creates filesystem.base_directory with all missing parents (mode 0755).
    // Error: "base-directory erstellen fehlgeschlagen: %w" (also for an empty path).
    Status CreateAllSubdirectories();

    const SafePathValidator& validator() const { return validator_; }

private:
    const config::FilesystemConfig& fs_;
    SafePathValidator validator_;
};

}  // namespace korvane::rootserver
