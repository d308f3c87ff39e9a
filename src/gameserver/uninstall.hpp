#pragma once
// Removes what the daemon keeps on the host for one game server: its
// container, its folder, a legacy per-server unit and its state row. The
// port assignments are released by the command (it holds the allocator).
#include <filesystem>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {

class Manager;

struct UninstallOptions {
    std::filesystem::path unitDir = "/etc/systemd/system";
    // Ends the file sessions (SFTP) open on the server's folder and returns
    // once they serve nothing more; called before the folder goes and once
    // more after it (for a login that came meanwhile).
    std::function<void(const std::string& server_id)> endFileSessions;
};

// id must be a plain name.
Status UninstallGameserver(Manager& m, const Context& ctx, const std::string& id, const UninstallOptions& opts = {});
// Deletes the state row when the manager's store can; logs the outcome.
void cleanupSQLite(const Manager& m, const std::string& id);

}  // namespace korvane::gameserver
