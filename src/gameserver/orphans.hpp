#pragma once
// Legacy per-server systemd units: the orphan cleanup of "gameserver-%d.service"
// units that the dashboard no longer knows, and the "korvane-gs-%s.service"
// unit of one server for the uninstall.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {

struct OrphanCleanupResult {
    std::int64_t checked_sqlite = 0;  // the store is not examined
    std::int64_t removed_sqlite = 0;
    std::int64_t checked_systemd = 0;
    std::int64_t removed_systemd = 0;
    std::int64_t removed_directories = 0;  // no folder is removed
    std::vector<std::string> errors;

    // The result object with exactly its six keys.
    nlohmann::json ToJson() const;
    // Written out as text for the log ("map[checked_sqlite:0 ...]").
    std::string Text() const;
};

// How the cleanup reaches systemd. Every systemctl call is bounded.
struct SystemdOptions {
    std::string systemctl = "systemctl";
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::chrono::milliseconds listTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds stopTimeout = std::chrono::seconds(120);
    std::chrono::milliseconds callTimeout = std::chrono::seconds(30);  // disable, daemon-reload
};
// The options the Manager's cleanup uses (process-wide; tests replace them).
void SetSystemdOptions(SystemdOptions opts);
SystemdOptions GetSystemdOptions();

// The cleanup itself. Takes no registry lock (it looks at no server) and
// runs one at a time.
OrphanCleanupResult CleanupOrphanedUnits(const std::vector<std::int64_t>& mysqlIDs, bool removeFiles,
                                         const SystemdOptions& opts);

// Units listed by systemctl whose name begins with "gameserver-" and ends with ".service".
Result<std::vector<std::string>> listSystemdGameserverServices(const SystemdOptions& opts);
// Stops, disables and deletes one unit, then reloads systemd.
Status removeSystemdService(const std::string& unit, const SystemdOptions& opts);
// The MySQL id of "gameserver-%d.service", or nothing.
std::optional<std::int64_t> mysqlIDOfUnit(std::string_view unit);

// The "korvane-gs-%s.service" unit of one server.
class SystemdServiceManager {
public:
    explicit SystemdServiceManager(std::filesystem::path unitDir, SystemdOptions opts = GetSystemdOptions());
    bool ServiceExists(const std::string& serverID) const;
    Status StopService(const std::string& serverID) const;
    Status DeleteService(const std::string& serverID) const;

private:
    Status reloadSystemd() const;
    std::filesystem::path unitDir;
    SystemdOptions opts_;
};

}  // namespace korvane::gameserver
