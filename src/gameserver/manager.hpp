#pragma once
// The one registry of the game-server runtime: server objects by id, over the
// runtime's services it was built with.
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
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/services.hpp"

namespace korvane::gameserver {

// Result of the orphan cleanup (defined with it).
struct OrphanCleanupResult;

class Manager {
public:
    // Over the services start-up built (tests pass an empty or a fake one).
    explicit Manager(std::shared_ptr<const Runtime> rt = std::make_shared<const Runtime>());
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The runtime's services, the same for the life of the manager.
    const Runtime& services() const { return *rt_; }

    // A new server over this manager's services, in state "offline"; not registered.
    std::shared_ptr<Server> NewServer(std::string id, std::string name, std::string gameType,
                                      ServerOptions opts = {});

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
    // The registered server of id, or a new one ("gameserver-<id>", "docker")
    // over this manager's services, registered in the same step. notice, when
    // not empty, is logged before a new server is registered.
    GetOrAddResult GetOrCreate(const std::string& id, std::string_view notice = {});
    std::shared_ptr<Server> Get(const std::string& id) const;  // null when not registered
    std::vector<std::shared_ptr<Server>> All() const;          // a snapshot
    std::size_t Count() const;
    // {"total", "running", "offline", "installing", "other"}.
    nlohmann::json Summary() const;

    // --- containers and logs ---
    // The servers of ids that are not registered and whose "kx-" container
    // runs, followed again (Follow); each told "running". How many.
    std::size_t ReattachRunningServers(const std::set<std::string>& ids);
    // The server of id as the daemon follows it. The registered one while it
    // holds a container or is up; else, when its "kx-" container runs, that
    // container is taken up: by the registered server (its settings laid
    // over the stored ones), or by one rebuilt from the stored start
    // settings and registered (none stored: one without settings, which the
    // engine's stop ends). Null when neither is there.
    std::shared_ptr<Server> Follow(const Context& ctx, const std::string& id);
    // The server a restart acts on, for every way a restart comes (the
    // command's task, one a predecessor handed over): the one followed
    // (Follow), else one rebuilt from its stored start record and
    // registered. The error says why there is none.
    Result<std::shared_ptr<Server>> ForRestart(const Context& ctx, const std::string& id);
    // Every server the daemon knows (registered, or named by stored start
    // settings) compared with its "kx-" container: one the dashboard was told
    // is up whose container ended or went is told "crashed" (or "stopped"
    // after a clean end or while it stopped), once; one that runs is told
    // "running" (a stored one is followed again).
    // A server that needs no "running" telling there: the next one was told
    // already (at start-up's recovery or by the registry's re-attach, both
    // just before the registration's check) and the state has not changed.
    void ReconcileWithEngine(const Context& ctx);
    // Notes that server id was told "running" since the last check of
    // ReconcileWithEngine, which then does not tell it again.
    void ToldRunning(const std::string& id);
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
    // Destroys every registered server and empties the registry.
    void DestroyAll();

    // --- install guard (one install, update or restore per server) ---
    // False when an install, update or restore of the server already runs.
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

private:
    const std::shared_ptr<const Runtime> rt_;
    mutable std::shared_mutex mu;  // guards servers
    std::map<std::string, std::shared_ptr<Server>> servers;
    std::mutex toldMu;  // guards toldRunning
    std::set<std::string> toldRunning;
};

}  // namespace korvane::gameserver
