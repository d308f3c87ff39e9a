#pragma once
// Linux project quotas for the disk limit of a game server. Not built yet:
// the game-server Manager holds a std::shared_ptr<ProjectQuotas> that stays
// null, and the start command's disk step is skipped while it is null.
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace korvane::filesystem {

// Whether a folder's file system can take a project quota. Field order is part of the contract.
struct QuotaPruefung {
    bool Moeglich = false;
    std::string Dateisystem;     // detected type, e.g. "xfs"
    std::string Einhaengepunkt;  // mount point
    std::string Werkzeug;        // xfs_quota or setquota
    std::string Problem;         // one German sentence when not possible
    std::string Abhilfe;         // the remedy, one German sentence
};

class ProjectQuotas {
public:
    virtual ~ProjectQuotas() = default;
    // A server id as project id (decimal, 32 bits, above 0), else
    // "server-id %q taugt nicht als projekt-id".
    virtual Result<std::uint32_t> ProjektIDAus(const std::string& server_id) = 0;
    // Never fails; the reasons are in the record.
    virtual QuotaPruefung PruefeProjektQuota(const std::string& folder) = 0;
    // Assigns the folder to the project and sets the hard block limit (<= 0: none).
    virtual Status SetzeProjektQuota(const std::string& folder, std::uint32_t project_id,
                                     std::int64_t limit_bytes) = 0;
};

}  // namespace korvane::filesystem
