#pragma once
// Linux project quotas for the disk limit of a game server: which project id
// a server gets, whether a folder's file system can carry a project quota
// (and why not), and setting the limit with xfs_quota, or the project-id
// ioctls and setquota.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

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
    // Assigns the folder to the project and sets the hard block limit (<= 0:
    // none). The walk over the folder and the tools end when ctx does.
    virtual Status SetzeProjektQuota(const Context& ctx, const std::string& folder, std::uint32_t project_id,
                                     std::int64_t limit_bytes) = 0;
};

// The server id as a project id (free form of ProjektIDAus).
Result<std::uint32_t> ProjektIDAus(const std::string& server_id);

// The file-system type of a path: statfs magic first, else the mount table.
Result<std::string> DetectFilesystemType(const std::string& path,
                                         const std::string& mounts_file = "/proc/mounts");
// The mount point (as written in the mount table) that holds a path.
Result<std::string> FindMountpoint(const std::string& path, const std::string& mounts_file = "/proc/mounts");

// Gives the folder dirfd and everything in it the project id, through
// descriptors in one walk that follows no link: folders also get the inherit
// flag, regular files the id; links, FIFOs, sockets and devices are left as
// they are. shown is dirfd's path in errors ("projekt-id setzen: ..."). The
// walk stops with ctx's error once ctx ends.
Status SetzeProjektIDImBaum(int dirfd, const std::string& shown, std::uint32_t id,
                            const Context& ctx = Context::background());

// The project id of an open file or folder; 0 when it has none or its file
// system carries no project ids.
std::uint32_t ProjektIDVon(int fd);

struct QuotaOptions {
    // The mount table that is read (tests point it at a copy).
    std::string mounts_file = "/proc/mounts";
    // Each tool run is killed after this long.
    std::chrono::milliseconds tool_timeout = std::chrono::seconds(120);
};

// Project quotas of the host. Folders handed to the tools must lie inside
// base_directory, checked through descriptors so that no link leads out of it.
class LinuxProjectQuotas final : public ProjectQuotas {
public:
    explicit LinuxProjectQuotas(std::string base_directory, QuotaOptions opts = {});

    Result<std::uint32_t> ProjektIDAus(const std::string& server_id) override;
    QuotaPruefung PruefeProjektQuota(const std::string& folder) override;
    Status SetzeProjektQuota(const Context& ctx, const std::string& folder, std::uint32_t project_id,
                             std::int64_t limit_bytes) override;

private:
    struct Folder {
        std::string path;
        UniqueFd fd;
    };
    Result<std::vector<std::string>> mountOptionen(const std::string& mountpoint) const;
    // The folder below the base directory, created with mode 0755 where missing,
    // and opened without a link on the way.
    Result<Folder> folderBeneathBase(const std::string& folder) const;
    Status setzeXFSProjektQuota(const Context& ctx, const std::string& folder, std::uint32_t id, std::int64_t limit,
                                const std::string& mountpoint) const;
    Status setzeExt4ProjektQuota(const Context& ctx, const Folder& folder, std::uint32_t id, std::int64_t limit,
                                 const std::string& mountpoint) const;
    Result<std::string> fuehreAus(const std::string& tool, const std::vector<std::string>& args,
                                  const Context& ctx = Context::background()) const;

    std::string base_;
    QuotaOptions opts_;
};

}  // namespace korvane::filesystem
