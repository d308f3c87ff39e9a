#pragma once
// Turns a game package and a server's own values into a job, and deposits
// the job as "job.json" in the server's run folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pkgspec/paket.hpp"
#include "protocol/job.hpp"

namespace korvane::gameserver::auftrag {

inline constexpr std::string_view kJobDatei = "job.json";
inline constexpr std::string_view kJobNeu = "job.json.neu";
inline constexpr std::string_view kAgentSocket = "agent.sock";
// Run root of a server without a volume manager.
inline constexpr std::string_view kStandardLaufWurzel = "/var/lib/korvane/run";

struct Gebaut {
    protocol::Job job;
    std::vector<std::string> hinweise;  // notes on missing values, never errors
};

// Builds the job. Errors only for no package ("kein Paket übergeben") and an
// empty server id; everything else becomes a note.
Result<Gebaut> Baue(const pkgspec::Paket* paket, std::string_view serverId, const pkgspec::PortTabelle& ports,
                    const pkgspec::Tabelle& settings, const pkgspec::Tabelle& env,
                    const pkgspec::Tabelle& content);

// The query section (only called when ready_when.query is true).
protocol::QuerySpec baueQuery(const pkgspec::Paket& paket, const pkgspec::PortTabelle& ports,
                              std::vector<std::string>& hinweise);
// The remote-control section (only called when management.rcon is present).
protocol::RconSpec baueRcon(const pkgspec::Paket& paket, const pkgspec::PortTabelle& ports,
                            const pkgspec::Tabelle& env, std::vector<std::string>& hinweise);

// Validates and writes the job into runRoot/<server id> and returns that folder.
// The folder is writable from inside the container, so every step works on
// descriptors and never follows a link planted there. Owner uid:gid is set
// only when both are above 0.
Result<std::filesystem::path> Lege(const std::filesystem::path& runRoot, const protocol::Job* job,
                                   std::int64_t uid, std::int64_t gid);

// Removes a socket left by an earlier run (a listener of the new start would
// otherwise find it, fail to connect and give up). A missing file is fine.
Status EntferneAltenSocket(const std::filesystem::path& laufOrdner);

}  // namespace korvane::gameserver::auftrag
