#pragma once
// The one registry of the game-server runtime: server objects by id, the
// attached container consoles, and the handles every server needs (Docker,
// runtime client, host folder layout, account files, store, event sender).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/server.hpp"
#include "gameserver/services.hpp"

namespace korvane::config {
struct Config;
}
namespace korvane::parser {
class ConfigFilePatcher;
}
namespace korvane::filesystem {
class ProjectQuotas;
}

namespace korvane::gameserver {

// The dashboard event sender: context, namespace ("gameserver", "install",
// "console"), action, payload. Bound once at the end of start-up.
using SendEventFunc = std::function<Status(const Context& ctx, const std::string& ns, const std::string& action,
                                           const nlohmann::json& payload)>;

// The three store operations the runtime uses; each is optional.
class DBUpdater {
public:
    virtual ~DBUpdater() = default;
    virtual Status UpdateServerStatus(const std::string& serverID, const std::string& status,
                                      std::optional<std::int64_t> pid) = 0;
};
class DatabaseHeartbeater {
public:
    virtual ~DatabaseHeartbeater() = default;
    virtual Status UpdateServerHeartbeat(const std::string& serverID, double cpuPercent, std::int64_t ramMiB) = 0;
};
class DatabaseStateCleaner {
public:
    virtual ~DatabaseStateCleaner() = default;
    virtual Status DeleteServerState(const std::string& serverID) = 0;
};

// Result of the orphan cleanup (defined with it).
struct OrphanCleanupResult;

class Manager {
public:
    Manager();
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // --- set-up (start-up only) ---
    void SetConfig(std::shared_ptr<config::Config> cfg);
    std::shared_ptr<config::Config> GetConfig() const;
    // The installation services (game update before a start, ...); null until
    // they exist, and every caller skips its step while it is null.
    void SetInstallServices(std::shared_ptr<InstallServices> services);
    std::shared_ptr<InstallServices> GetInstallServices() const;
    // The configuration-file patcher of the start and the project quotas of
    // the start command's disk step; null until built (the step is skipped).
    void SetConfigFilePatcher(std::shared_ptr<parser::ConfigFilePatcher> patcher);
    std::shared_ptr<parser::ConfigFilePatcher> GetConfigFilePatcher() const;
    void SetProjectQuotas(std::shared_ptr<filesystem::ProjectQuotas> quotas);
    std::shared_ptr<filesystem::ProjectQuotas> GetProjectQuotas() const;
    // Holds the store; each of the three interfaces is used when the store has
    // that operation (tested at compile time), else the step is skipped.
    template <class DB>
    void SetDatabase(std::shared_ptr<DB> db);
    // Store interfaces as such (tests pass fakes). Any may be null.
    void SetStoreInterfaces(std::shared_ptr<void> owner, std::shared_ptr<DBUpdater> updater,
                            std::shared_ptr<DatabaseHeartbeater> heartbeater,
                            std::shared_ptr<DatabaseStateCleaner> cleaner);
    std::shared_ptr<void> GetDatabase() const;
    std::shared_ptr<DBUpdater> GetDBUpdater() const;                  // null: skip the step
    std::shared_ptr<DatabaseHeartbeater> GetDatabaseHeartbeater() const;
    std::shared_ptr<DatabaseStateCleaner> GetDatabaseStateCleaner() const;

    // Stores the Docker client, network and DNS list; makes the runtime folder
    // layout, the runtime client and the account files (written at once).
    // Start-up passes the engine client (docker::Client); tests pass fakes.
    void SetDockerClient(std::shared_ptr<docker::Engine> client, std::string networkName,
                         std::vector<std::string> dns, std::string volumeDir);

    // --- event sender ---
    void SetSendEvent(SendEventFunc fn);
    bool HasSendEvent() const;
    // Sends with a fresh root context; does nothing while no sender is bound.
    // Returns the sender's result (unbound: success).
    Status SendEvent(const std::string& ns, const std::string& action, const nlohmann::json& payload) const;

    // --- registry ---
    // Registers under ID(). An id that is already registered is refused
    // (Errc::exists): two objects for one id would drive one container twice.
    Status Add(std::shared_ptr<Server> s);
    // The registered server of id, or the one make() builds, registered in
    // the same step; created tells which. make is called under the registry's
    // write lock: it must not call back into the manager.
    struct GetOrAddResult {
        std::shared_ptr<Server> server;
        bool created = false;
    };
    GetOrAddResult GetOrAdd(const std::string& id, const std::function<std::shared_ptr<Server>()>& make);
    std::shared_ptr<Server> Get(const std::string& id) const;  // null when not registered
    std::vector<std::shared_ptr<Server>> All() const;          // a snapshot
    std::size_t Count() const;
    // {"total", "running", "offline", "installing", "other"}.
    nlohmann::json Summary() const;

    // --- consoles ---
    void RegisterConsole(const std::string& id, std::shared_ptr<docker::ConsoleStream> stream);
    std::shared_ptr<docker::ConsoleStream> GetConsole(const std::string& id) const;  // null when none
    // Closes the registered stream and drops it.
    void RemoveConsole(const std::string& id);

    // --- containers and logs ---
    std::size_t ReattachRunningServers(const std::set<std::string>& ids);
    std::optional<std::string> FindContainerByServerID(const Context& ctx, const std::string& id);
    std::optional<std::string> FindAnyContainerByServerID(const Context& ctx, const std::string& id);
    // A following log stream of any container of the server; the caller reads and closes it.
    Result<std::unique_ptr<docker::Stream>> StreamServerLogs(const Context& ctx, const std::string& id,
                                                                int tailLines);
    Result<std::vector<std::string>> GetServerLogs(const Context& ctx, const std::string& id, int lines);
    std::string ContainerIP(const Context& ctx, const std::string& id);
    // Stops and removes every managed container of a server, so that nothing
    // keeps running over a folder about to be deleted. No container: success.
    Status RemoveServerContainers(const Context& ctx, const std::string& id);

    // --- shutdown ---
    // Marks the shutdown (no start is taken from then on), then stops every
    // registered server at the same time, each bounded by its own stop
    // time-out, and returns when all have ended; reports all failures.
    Status StopAll(const Context& ctx);
    bool ShuttingDown() const { return shuttingDown.load(); }
    // Destroys every registered server and empties the registry.
    void DestroyAll();

    // --- install guard (one install or update per server) ---
    // False when an install or update of the server already runs.
    bool BeginInstall(const std::string& id);
    void EndInstall(const std::string& id);
    bool IsInstalling(const std::string& id) const;

    // --- orphan cleanup (holds the registry's write lock for its whole run) ---
    OrphanCleanupResult CleanupOrphanedServers(const std::vector<std::int64_t>& mysqlIDs, bool removeFiles);

    // --- file root ---
    // The host folder that holds a server's files (defined with the file
    // operations, gameserver/files.cpp): the Docker volume layout, else the
    // registered server's virtual-server folder with its install path, else
    // filesystem.base_directory/<id>/serverfiles. The id must be a plain name.
    Result<std::string> resolveBasePath(const std::string& serverID) const;

    // --- handles ---
    std::shared_ptr<docker::Engine> DockerClient() const;
    std::shared_ptr<docker::RuntimeClient> GetRuntimeClient() const;
    std::shared_ptr<docker::VolumeManager> GetVolumeManager() const;
    std::shared_ptr<docker::PasswdManager> GetPasswdManager() const;
    std::string DockerNetworkName() const;
    std::vector<std::string> DockerDNS() const;
    std::string DockerBindIP() const;
    bool ForceOutgoingIP() const;

private:
    std::atomic<bool> shuttingDown{false};
    mutable std::shared_mutex mu;  // guards servers
    std::map<std::string, std::shared_ptr<Server>> servers;

    mutable std::shared_mutex handlesMu;  // guards the handles below (set once at start-up)
    std::shared_ptr<docker::RuntimeClient> runtimeClient;
    std::shared_ptr<docker::VolumeManager> volumeManager;
    std::shared_ptr<docker::PasswdManager> passwdManager;
    std::shared_ptr<docker::Engine> dockerCli;
    std::string dockerNetworkName;
    std::vector<std::string> dockerDNS;
    std::string dockerBindIP;
    bool forceOutgoingIP = false;
    std::shared_ptr<config::Config> config;
    std::shared_ptr<InstallServices> installServices;
    std::shared_ptr<parser::ConfigFilePatcher> configPatcher;
    std::shared_ptr<filesystem::ProjectQuotas> projectQuotas;
    std::shared_ptr<void> db;
    std::shared_ptr<DBUpdater> dbUpdater;
    std::shared_ptr<DatabaseHeartbeater> dbHeartbeater;
    std::shared_ptr<DatabaseStateCleaner> dbStateCleaner;

    mutable std::shared_mutex consoleMu;  // guards consoles
    std::map<std::string, std::shared_ptr<docker::ConsoleStream>> consoles;

    mutable std::mutex sendEventMu;  // guards sendEvent
    SendEventFunc sendEvent;

    mutable std::mutex installMu;  // guards activeInstalls
    std::map<std::string, bool> activeInstalls;
};

namespace detail {
template <class R>
Status as_status(R&& r) {
    if constexpr (std::is_void_v<std::decay_t<R>>) {
        return ok();
    } else if constexpr (requires { r.has_value(); r.error(); }) {
        if (!r) return fail(Error(r.error()));
        return ok();
    } else {
        return ok();
    }
}
template <class DB>
class UpdaterOf final : public DBUpdater {
public:
    explicit UpdaterOf(std::shared_ptr<DB> d) : d_(std::move(d)) {}
    Status UpdateServerStatus(const std::string& id, const std::string& status,
                              std::optional<std::int64_t> pid) override {
        if constexpr (std::is_void_v<decltype(d_->UpdateServerStatus(id, status, pid))>) {
            d_->UpdateServerStatus(id, status, pid);
            return ok();
        } else {
            return as_status(d_->UpdateServerStatus(id, status, pid));
        }
    }

private:
    std::shared_ptr<DB> d_;
};
template <class DB>
class HeartbeaterOf final : public DatabaseHeartbeater {
public:
    explicit HeartbeaterOf(std::shared_ptr<DB> d) : d_(std::move(d)) {}
    Status UpdateServerHeartbeat(const std::string& id, double cpu, std::int64_t ram) override {
        if constexpr (std::is_void_v<decltype(d_->UpdateServerHeartbeat(id, cpu, ram))>) {
            d_->UpdateServerHeartbeat(id, cpu, ram);
            return ok();
        } else {
            return as_status(d_->UpdateServerHeartbeat(id, cpu, ram));
        }
    }

private:
    std::shared_ptr<DB> d_;
};
template <class DB>
class CleanerOf final : public DatabaseStateCleaner {
public:
    explicit CleanerOf(std::shared_ptr<DB> d) : d_(std::move(d)) {}
    Status DeleteServerState(const std::string& id) override {
        if constexpr (std::is_void_v<decltype(d_->DeleteServerState(id))>) {
            d_->DeleteServerState(id);
            return ok();
        } else {
            return as_status(d_->DeleteServerState(id));
        }
    }

private:
    std::shared_ptr<DB> d_;
};
}  // namespace detail

template <class DB>
void Manager::SetDatabase(std::shared_ptr<DB> store) {
    std::shared_ptr<DBUpdater> u;
    std::shared_ptr<DatabaseHeartbeater> h;
    std::shared_ptr<DatabaseStateCleaner> c;
    if (store) {
        if constexpr (requires(DB& d, std::string s, std::optional<std::int64_t> p) { d.UpdateServerStatus(s, s, p); })
            u = std::make_shared<detail::UpdaterOf<DB>>(store);
        if constexpr (requires(DB& d, std::string s, double cpu, std::int64_t ram) {
                          d.UpdateServerHeartbeat(s, cpu, ram);
                      })
            h = std::make_shared<detail::HeartbeaterOf<DB>>(store);
        if constexpr (requires(DB& d, std::string s) { d.DeleteServerState(s); })
            c = std::make_shared<detail::CleanerOf<DB>>(store);
    }
    SetStoreInterfaces(std::static_pointer_cast<void>(store), std::move(u), std::move(h), std::move(c));
}

}  // namespace korvane::gameserver
