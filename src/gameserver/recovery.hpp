#pragma once
// Start-up state recovery: the stored game-server states reconciled with the
// containers the engine reports; running servers registered and re-attached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"

namespace korvane::gameserver {

class Manager;

// What recovery reads of one stored row.
struct StoredServerState {
    std::string ServerID;
    std::string Status;
    std::optional<std::int64_t> MySQLID;
    std::string InstallPath;
    std::string DataPath;
    std::string SystemUser;
    std::string ConfigJSON;
};

// The store operations recovery uses.
class RecoveryStore {
public:
    virtual ~RecoveryStore() = default;
    virtual Result<std::vector<StoredServerState>> GetAllServerStates() = 0;  // newest first
    virtual Status UpdateServerStatus(const std::string& serverID, const std::string& status) = 0;
    virtual Status DeleteServerState(const std::string& serverID) = 0;
};

void recoverServerStates(RecoveryStore& store, docker::Engine& engine, Manager& manager);

// The same over the daemon's store (database::Database, or anything with its
// GetAllServerStates, UpdateServerStatus and DeleteServerState).
template <class DB>
    requires(!std::is_base_of_v<RecoveryStore, DB>)
void recoverServerStates(DB& db, docker::Engine& engine, Manager& manager) {
    class Adapter final : public RecoveryStore {
    public:
        explicit Adapter(DB& d) : d_(d) {}
        Result<std::vector<StoredServerState>> GetAllServerStates() override {
            auto rows = d_.GetAllServerStates();
            if (!rows) return std::unexpected(rows.error());
            std::vector<StoredServerState> out;
            for (auto& r : *rows)
                out.push_back(StoredServerState{r.ServerID, r.Status, r.MySQLID, r.InstallPath, r.DataPath,
                                                r.SystemUser, r.ConfigJSON});
            return out;
        }
        Status UpdateServerStatus(const std::string& id, const std::string& status) override {
            return d_.UpdateServerStatus(id, status, std::nullopt);
        }
        Status DeleteServerState(const std::string& id) override { return d_.DeleteServerState(id); }

    private:
        DB& d_;
    };
    Adapter a(db);
    recoverServerStates(static_cast<RecoveryStore&>(a), engine, manager);
}

}  // namespace korvane::gameserver
