#pragma once
// Self-update: the dashboard's newest version, download with digest check,
// backup and atomic replacement of the running executable with rollback,
// pruning of old backups, and the restart.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane::updater {

inline constexpr std::string_view kVersionPath = "/downloads/daemon/version.json";
inline constexpr std::string_view kBinaryPath = "/downloads/daemon/binaries/linux-amd64/korvane-daemon";

// The dashboard's HTTPS base: "wss://" becomes "https://" and a trailing
// "/ws" is cut off; any address not beginning with "wss://" has none ("").
// The one rule for every HTTPS transfer to the dashboard.
std::string HTTPBasis(std::string_view dashboardURL);

struct Version {
    std::int64_t Major = 0;
    std::int64_t Minor = 0;
    std::int64_t Patch = 0;
    std::string Tag;  // the text as given
};

// The answer of the version endpoint. SHA256 is the hex SHA-256 digest of the
// executable served for linux-amd64 (key "sha256"); an update is refused
// without it.
struct DashboardVersion {
    std::string Version;  // "version"
    std::string BuiltAt;  // "built_at", not used
    std::string SHA256;   // "sha256"
};

struct UpdateInfo {
    bool Available = false;
    std::string CurrentVersion;
    std::string LatestVersion;
    std::string DownloadURL;
    std::string SHA256;  // digest the dashboard published with LatestVersion
};

Result<Version> ParseVersion(std::string_view text);
// 1 when a > b, 0 when equal, -1 when a < b.
Result<int> CompareVersions(std::string_view a, std::string_view b);

// Fetches and reads version.json below the HTTPS base (10 seconds).
Result<DashboardVersion> FetchDashboardVersion(const std::string& httpsBase);

Result<UpdateInfo> CheckForUpdates(std::string_view dashboardURL, std::string_view currentVersion);

// The whole body of the executable endpoint (300 seconds).
Result<std::string> DownloadBinary(const std::string& url);

// Installs the executable at url over the running one when its SHA-256
// digest equals expectedSHA256 (hex, as in version.json). One update at a
// time: a second one while the first runs is refused.
Status PerformUpdateFromURL(const std::string& url, const std::string& expectedSHA256);

// Restarts through systemd, else starts the executable again with the same
// arguments, working directory, environment and standard streams. Ends the
// process with status 0 on success; returns only an error.
//
// The process ends without the shutdown: the game servers' containers keep
// running and the successor re-attaches them. systemd is only asked to
// queue the restart (its stop job waits for this process, so waiting for
// systemctl here would wait for ourselves); the SIGTERM of that stop job
// then finds the hand-over claimed (ClaimHandOver) and ends the process at
// once, as does the end of the 500 ms after systemctl's success.
Status RestartDaemon();

// Which of the two ways the process ends: the hand-over to a successor (a
// self-update) or the shutdown on SIGINT/SIGTERM. The first claim wins;
// each returns false when the other came first. Claiming the same way again
// returns true.
bool ClaimHandOver();
bool ClaimShutdown();

// Prunes backups older than 7 days beside the running executable.
Status CleanupOldBackups();
Status raeumeBackups(const std::filesystem::path& folder, const std::string& name,
                     std::chrono::system_clock::time_point now);

// Copies a file whole, keeping its mode bits.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// "<exe>.backup.YYYYMMDD-HHMMSS" (local time).
std::filesystem::path BackupPath(const std::filesystem::path& exe, std::chrono::system_clock::time_point when);

// Test seams. The executable that updates replace and restarts start (empty:
// the running one, links resolved), and the restart command (default
// "systemctl restart --no-block korvane-daemon").
void SetExecutablePath(std::filesystem::path exe);
void SetRestartCommand(std::vector<std::string> argv);

}  // namespace korvane::updater
