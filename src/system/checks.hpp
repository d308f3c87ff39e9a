#pragma once
// Start-up system checks: the volume base directory exists and is writable,
// and an installed SteamCMD has its execute bits.
#include <string>

#include "common/error.hpp"

namespace korvane::config {
struct Config;
}

namespace korvane::system {

class Checker {
public:
    // Reads filesystem.base_directory and filesystem.steamcmd_subdir.
    explicit Checker(const config::Config& cfg);
    Checker(std::string base_directory, std::string steamcmd_subdir);

    // Runs the checks in order and stops at the first failure, which it returns
    // as "<name> fehlgeschlagen: <cause>".
    Status RunChecks() const;

private:
    Status checkDirectories() const;
    Status checkSteamCMD() const;
    Status checkDiskSpace() const;
    Status checkPermissions() const;

    std::string base_directory_;
    std::string steamcmd_subdir_;
};

}  // namespace korvane::system
