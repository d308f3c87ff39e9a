#pragma once
// One install or update per server at a time: holds the Manager's install
// mark for as long as it lives and clears it on every way out.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.hpp"
#include "gameserver/manager.hpp"

namespace korvane::gameserver {

class InstallGuard {
public:
    // Marks the server, or fails with "installation für server %s läuft bereits".
    static Result<InstallGuard> Take(Manager& m, const std::string& serverID) {
        if (!m.BeginInstall(serverID))
            return fail(fmt::format("installation für server {} läuft bereits", serverID), Errc::exists);
        return InstallGuard(&m, serverID);
    }
    InstallGuard(InstallGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), id_(std::move(o.id_)) {}
    InstallGuard& operator=(InstallGuard&&) = delete;
    ~InstallGuard() {
        if (m_ != nullptr) m_->EndInstall(id_);
    }

private:
    InstallGuard(Manager* m, std::string id) : m_(m), id_(std::move(id)) {}
    Manager* m_;
    std::string id_;
};

}  // namespace korvane::gameserver
