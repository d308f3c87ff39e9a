#pragma once
// The system account whose uid and gid the runtime's files and containers use.
#include <functional>
#include <optional>
#include <string>

namespace korvane::gameserver::docker {

struct SystemAccount {
    int uid = 0;
    int gid = 0;
};

// Where the configured account comes from (the loaded configuration's system
// uid and gid). Start-up (or the manager) sets it once; until then, and when it
// gives nothing, the configuration counts as not loaded.
void SetSystemAccountSource(std::function<std::optional<SystemAccount>()> source);
std::optional<SystemAccount> configuredSystemAccount();

// Owner of a server's files, of the account files and the user containers
// run as: the configured uid and gid when the uid is above 0, else 1000:1000.
// A container never runs as uid 0.
SystemAccount ownerAccount();

// The container user text "uid:gid" (ownerAccount()).
std::string containerUser();

}  // namespace korvane::gameserver::docker
