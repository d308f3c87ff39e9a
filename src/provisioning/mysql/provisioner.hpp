#pragma once
// Provisioning of a local MariaDB server and the daemon's database account.
// Not built yet: the start-up leaves the provisioning step out while it has
// no Provisioner.
#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::provisioning::mysql {

// Holds the shared Config.
class Provisioner {
public:
    virtual ~Provisioner() = default;
    // Installs mariadb-server when no mysql client is on the search path.
    virtual Status EnsureInstalled(const Context& ctx) = 0;
    // Creates the daemon's account when database.mysql.password is empty and
    // puts the sealed password into the shared Config (the caller saves it).
    virtual Status SetupKorvaneUser(const Context& ctx) = 0;
};

}  // namespace korvane::provisioning::mysql
