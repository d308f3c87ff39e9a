#pragma once
// Start-up state recovery: the stored game-server states and the accepted
// starts reconciled with the containers the engine reports. Every "kx-"
// container of a server the store knows is followed again: one that runs as
// it ran, one whose start was under way (readiness never seen, or only
// created) as a start that goes on. What is found is told to the dashboard
// once its sender is bound (Recovered::Tell); install and step containers of
// installs that the end of the last run cut off are removed and those
// installs reported failed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "events/sender.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/runtime.hpp"

#include <nlohmann/json.hpp>

namespace korvane::gameserver {

class Manager;
class Server;
class ReadinessWatch;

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

// A start the dashboard was told was accepted and that was not yet told its
// outcome when the last run ended.
struct StoredAcceptedStart {
    std::string ServerID;
    std::string Token;
    std::string PayloadJSON;
};

// The store operations recovery uses.
class RecoveryStore {
public:
    virtual ~RecoveryStore() = default;
    virtual Result<std::vector<StoredServerState>> GetAllServerStates() = 0;  // newest first
    virtual Status UpdateServerStatus(const std::string& serverID, const std::string& status) = 0;
    virtual Status DeleteServerState(const std::string& serverID) = 0;
    virtual Result<std::vector<StoredAcceptedStart>> GetAcceptedStarts() { return std::vector<StoredAcceptedStart>{}; }
    // The start settings of every started server (see SetupStore).
    virtual Result<std::vector<StoredSetup>> GetServerSetups() { return std::vector<StoredSetup>{}; }
    virtual Status SetSetupStatus(const std::string& /*serverID*/, std::string_view /*status*/) { return ok(); }
};

// Writes down the start payload of a server, its keys laid over the ones
// written before (a later start may leave out what it does not change), so
// that the server can be rebuilt as it was started after the daemon ended.
// A failure is logged; the start goes on.
void rememberSetup(const Runtime& rt, const std::string& id, const nlohmann::json& payload);

// The start payload of a server found running whose known payload (its
// stored settings', row's or accepted start's, else none) names no image:
// one the release before this one started, which kept no start settings
// (those a stop or restart command wrote since hold no image either). The
// known payload with what the run shows laid in: the container's image
// (info) and, where it names no stop mode, the stop of the job file its
// start wrote. Written down as the server's start settings, so that its
// stops and restarts find them. Null when the payload names an image or the
// run shows nothing.
nlohmann::json recordFromRun(const Runtime& rt, const std::string& id, const docker::ContainerInfo& info,
                             nlohmann::json known = nlohmann::json::object());

// A server over manager's services, not registered, with the settings a
// start payload (payloadJSON, as stored) gives it, package included, so
// that its stop runs its own stop sequence and a restart starts it as the
// first start did. row, when given, lays its paths and owner over them;
// keepDoneString keeps the console text that marks readiness (a start that
// is still under way).
std::shared_ptr<Server> rebuildServer(Manager& manager, const std::string& id, const std::string& payloadJSON,
                                      const StoredServerState* row, bool keepDoneString);

// An install of a server, written down for as long as it runs (a file in the
// daemon's own folder beside the servers'), so that one the end of the
// daemon cut off, even before its first step container existed, is found at
// the next start-up and told failed. A file that cannot be written is logged;
// the install goes on.
class InstallUnderway {
public:
    InstallUnderway(const Runtime& rt, std::string serverID);
    ~InstallUnderway();
    InstallUnderway(const InstallUnderway&) = delete;
    InstallUnderway& operator=(const InstallUnderway&) = delete;

private:
    std::filesystem::path file_;
};
// The servers whose install a cut daemon left written down; their notes go.
std::vector<std::string> takeInstallsUnderway(const Runtime& rt);

// What recovery found, to be told once the dashboard's sender is bound (the
// events of start-up would otherwise go nowhere).
class Recovered {
public:
    enum class Kind {
        running,   // re-adopted running
        starting,  // re-adopted with its start under way: a new readiness wait
        failed,    // an accepted start that the end of the last run cut off
        crashed,   // told running or starting, its container ended or went while no daemon ran
        stopped,   // told stopping (or ended with exit code 0) while no daemon ran
    };
    struct Item {
        std::string serverID;
        Kind kind = Kind::running;
        std::shared_ptr<Server> server;  // re-adopted ones
        std::string token;               // of the accepted start, when one was written down
        std::string error;               // failed and crashed ones
        std::optional<std::int64_t> exitCode;  // crashed ones whose container is left
    };
    // What the outcome of a re-adopted start writes back: the row's status
    // and the end of its accepted start (unset: nothing).
    struct Store {
        std::function<void(const std::string& id, const std::string& status)> setStatus;
        std::function<void(const std::string& id, const std::string& token)> endAccepted;
    };

    Recovered() = default;
    Recovered(Recovered&&) = default;
    // Ends the hand-back of interrupted installs' files (End).
    ~Recovered();
    // Cancels the hand-back of files still under way and waits for it.
    void End();

    // Each re-adopted server's present state ("offline" as "stopped"), the
    // failed starts as "error", the interrupted installs as "install"
    // "failed"; a server re-adopted starting gets a readiness wait on watch
    // (bounded by readyTimeout) whose outcome is told as a start's is. The
    // files of an interrupted install go back to the container user on a
    // thread of this object's.
    void Tell(const events::SenderSlot& events, ReadinessWatch& watch, std::chrono::nanoseconds readyTimeout,
              Manager& manager);

    std::vector<Item> items;
    std::vector<std::string> interruptedInstalls;  // server ids, each once
    Store store;

private:
    Context handBackCtx_ = Context::background().with_cancel();
    std::jthread handBack_;
};

Recovered recoverServerStates(RecoveryStore& store, docker::Engine& engine, Manager& manager);

// The text an accepted start that the end of the daemon cut off is reported failed with.
inline constexpr std::string_view kStartInterrupted =
    "Start durch Neustart des Daemons unterbrochen (kein Container übrig)";
inline constexpr std::string_view kInstallInterrupted = "Installation durch Neustart des Daemons unterbrochen";
// The crash told of a server whose container went while no daemon followed it.
inline constexpr std::string_view kContainerGone = "Container nicht mehr vorhanden (entfernt, während der Daemon ihn nicht verfolgte)";

// Tells how a server the dashboard saw up ended while the daemon did not
// follow it: "stopped", or "crashed" as the exit watch tells a crash.
void tellEnded(const events::SenderSlot& events, const std::string& id, bool crashed, const std::string& error,
               std::optional<std::int64_t> exitCode);

// The same over the daemon's store (database::Database, or anything with its
// GetAllServerStates, UpdateServerStatus, DeleteServerState, GetAcceptedStarts
// and EndAcceptedStart, the last two for what is told). db must outlive what
// is told.
template <class DB>
    requires(!std::is_base_of_v<RecoveryStore, DB>)
Recovered recoverServerStates(DB& db, docker::Engine& engine, Manager& manager) {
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
        Result<std::vector<StoredAcceptedStart>> GetAcceptedStarts() override {
            auto rows = d_.GetAcceptedStarts();
            if (!rows) return std::unexpected(rows.error());
            std::vector<StoredAcceptedStart> out;
            for (auto& r : *rows) out.push_back({r.ServerID, r.Token, r.PayloadJSON});
            return out;
        }
        Result<std::vector<StoredSetup>> GetServerSetups() override {
            if constexpr (requires { d_.GetServerSetups(); }) {
                auto rows = d_.GetServerSetups();
                if (!rows) return std::unexpected(rows.error());
                std::vector<StoredSetup> out;
                for (auto& r : *rows) out.push_back({r.ServerID, r.PayloadJSON, r.Status});
                return out;
            } else {
                return std::vector<StoredSetup>{};
            }
        }
        Status SetSetupStatus(const std::string& id, std::string_view status) override {
            if constexpr (requires { d_.SetServerSetupStatus(id, status); })
                return d_.SetServerSetupStatus(id, status);
            else
                return ok();
        }

    private:
        DB& d_;
    };
    Adapter a(db);
    Recovered r = recoverServerStates(static_cast<RecoveryStore&>(a), engine, manager);
    r.store.setStatus = [&db](const std::string& id, const std::string& st) {
        (void)db.UpdateServerStatus(id, st, std::nullopt);
    };
    r.store.endAccepted = [&db](const std::string& id, const std::string& token) {
        (void)db.EndAcceptedStart(id, token);
    };
    return r;
}

}  // namespace korvane::gameserver
