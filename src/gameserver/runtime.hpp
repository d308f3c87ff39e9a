#pragma once
// The services of the game-server runtime, built once at start-up and handed
// to the Manager and through it to every Server at construction: the Docker
// engine with the host folder layout, the store, the patcher, the quotas,
// the installation services and the dashboard event sender. Nothing in here
// changes after it was handed over, except the event slot, which is bound
// once when the dashboard client exists, and the shutdown flag.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "events/sender.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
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

// The settings each started server was last started with (its start
// payload) and the last state the daemon had of it, kept across the end of
// the process: a server found again is rebuilt from them.
struct StoredSetup {
    std::string serverID;
    std::string payloadJSON;
    std::string status;
};
class SetupStore {
public:
    virtual ~SetupStore() = default;
    virtual Status SaveSetup(const std::string& serverID, const std::string& payloadJSON) = 0;
    virtual Status SetSetupStatus(const std::string& serverID, std::string_view status) = 0;
    virtual Result<std::optional<StoredSetup>> GetSetup(const std::string& serverID) = 0;
    virtual Result<std::vector<StoredSetup>> AllSetups() = 0;
    virtual Status DeleteSetup(const std::string& serverID) = 0;
};

// The states of servers that the store did not take (a full disk, an I/O
// error), the newest per server: kept and written again, before each later
// state of any server is written, until they land, as the task worker keeps
// the ends of its runs. Bounded by the servers.
class KeptStates {
public:
    void Keep(const std::string& id, std::string_view state) {
        std::lock_guard lk(mu_);
        kept_[id] = std::string(state);
    }
    // A later state of the server was written: the kept one is superseded.
    void Landed(const std::string& id) {
        std::lock_guard lk(mu_);
        kept_.erase(id);
    }
    // Writes the kept states again; those that land are forgotten. How many are left.
    std::size_t WriteAgain(SetupStore& store) {
        std::map<std::string, std::string> kept;
        {
            std::lock_guard lk(mu_);
            if (kept_.empty()) return 0;
            kept = kept_;
        }
        std::size_t left = 0;
        for (const auto& [id, state] : kept) {
            if (!store.SetSetupStatus(id, state)) {
                ++left;
                continue;
            }
            std::lock_guard lk(mu_);
            // A newer state kept meanwhile stays.
            if (auto it = kept_.find(id); it != kept_.end() && it->second == state) kept_.erase(it);
        }
        return left;
    }

private:
    std::mutex mu_;  // guards kept_
    std::map<std::string, std::string> kept_;
};

// The store and the interfaces over it; any may be null (the step is skipped).
struct StoreInterfaces {
    std::shared_ptr<void> owner;
    std::shared_ptr<DBUpdater> updater;
    std::shared_ptr<DatabaseHeartbeater> heartbeater;
    std::shared_ptr<DatabaseStateCleaner> cleaner;
    std::shared_ptr<SetupStore> setups;
};

// What holds a server's mark: its install or update, a restore of its
// files, or the removal of a tree of them (an uninstall, a folder the file
// manager deletes). Each swaps, fills or empties the tree the others work
// on, so a server holds one mark at a time. work and read are no marks:
// work names the server's start, stop and config apply, which keep a
// removal out while they run; read names what packs its files (a backup, a
// migration archive), which any number may do at once, but none while a
// mark is held and no mark while one of them runs: an archive of a tree
// that is being replaced holds neither tree.
enum class MarkKind { install, restore, removal, work, read };

// The servers whose install, update, restore or tree removal runs (one at a
// time per server), and the counts of their other work under way: a removal
// is not taken while any of it runs, a mark not while a read runs, and no
// read under a mark.
class InstallMarks {
public:
    // Takes the server's mark for kind. When another holds it (or, for a
    // removal, work of the server runs; for any mark, a read of its files),
    // nothing is taken and the holder's kind comes back.
    std::optional<MarkKind> Begin(const std::string& id, MarkKind kind = MarkKind::install) {
        std::lock_guard lk(mu_);
        if (kind == MarkKind::removal && works_.contains(id)) return MarkKind::work;
        if (reads_.contains(id)) return MarkKind::read;
        auto [it, taken] = active_.emplace(id, kind);
        if (taken) return std::nullopt;
        return it->second;
    }
    void End(const std::string& id) {
        std::lock_guard lk(mu_);
        active_.erase(id);
    }
    // Whether an install, update or restore holds the server's mark.
    bool Active(const std::string& id) const {
        std::lock_guard lk(mu_);
        auto it = active_.find(id);
        return it != active_.end() && it->second != MarkKind::removal;
    }
    bool Removing(const std::string& id) const {
        std::lock_guard lk(mu_);
        auto it = active_.find(id);
        return it != active_.end() && it->second == MarkKind::removal;
    }
    // Counts one start, stop or config apply of the server (work), or one
    // read of its files (read). Refused, and the holder's kind given back,
    // while a removal holds its mark; a read also under any other mark.
    std::optional<MarkKind> BeginWork(const std::string& id, MarkKind kind = MarkKind::work) {
        std::lock_guard lk(mu_);
        if (auto it = active_.find(id); it != active_.end() && (kind == MarkKind::read || it->second == MarkKind::removal))
            return it->second;
        ++(kind == MarkKind::read ? reads_ : works_)[id];
        return std::nullopt;
    }
    void EndWork(const std::string& id, MarkKind kind = MarkKind::work) {
        std::lock_guard lk(mu_);
        auto& counts = kind == MarkKind::read ? reads_ : works_;
        if (auto it = counts.find(id); it != counts.end() && --it->second == 0) counts.erase(it);
    }

private:
    mutable std::mutex mu_;  // guards active_, works_ and reads_
    std::map<std::string, MarkKind> active_;
    std::map<std::string, int> works_;  // no entry: none runs
    std::map<std::string, int> reads_;  // no entry: none runs
};

struct Runtime {
    std::shared_ptr<config::Config> config;  // null: the steps that need it are skipped or fail
    // Docker: the engine, the network and DNS of the containers, and the host
    // folder layout, runtime client and account files made over it.
    std::shared_ptr<docker::Engine> engine;
    std::string networkName;
    std::vector<std::string> dns;
    std::string bindIP;  // docker.bind_ip of the configuration
    bool forceOutgoingIP = false;
    std::shared_ptr<docker::VolumeManager> volumes;
    std::shared_ptr<docker::RuntimeClient> runtimeClient;
    std::shared_ptr<docker::PasswdManager> passwd;
    // The game update before a start; null: the step is skipped.
    std::shared_ptr<InstallServices> installServices;
    // The configuration-file patcher of the start and the project quotas of
    // the disk step; null: the step is skipped.
    std::shared_ptr<parser::ConfigFilePatcher> patcher;
    std::shared_ptr<filesystem::ProjectQuotas> quotas;
    StoreInterfaces store;
    std::shared_ptr<events::SenderSlot> events = std::make_shared<events::SenderSlot>();
    std::shared_ptr<InstallMarks> installs = std::make_shared<InstallMarks>();
    std::shared_ptr<KeptStates> keptStates = std::make_shared<KeptStates>();
    // Set once when the daemon's shutdown begins; no start is taken from then on.
    std::shared_ptr<std::atomic<bool>> shuttingDown = std::make_shared<std::atomic<bool>>(false);
};

// Sets the engine, network and DNS list; makes the runtime client over the
// runtime's folder layout (rt.volumes, which must be set) and the account
// files under its base folder (written at once). docker.bind_ip and
// docker.force_outgoing_ip come from rt.config when set. Start-up passes the
// engine client (docker::Client); tests pass fakes.
void connectDocker(Runtime& rt, std::shared_ptr<docker::Engine> engine, std::string networkName,
                   std::vector<std::string> dns);

// filesystem.base_directory of rt.config; empty without a configuration.
std::string baseDirectory(const Runtime& rt);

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
        // A server whose state goes is removed: its start settings go with it.
        if constexpr (requires { d_->DeleteServerSetup(id); }) (void)d_->DeleteServerSetup(id);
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
template <class DB>
class SetupsOf final : public SetupStore {
public:
    explicit SetupsOf(std::shared_ptr<DB> d) : d_(std::move(d)) {}
    Status SaveSetup(const std::string& id, const std::string& payload) override {
        return as_status(d_->SaveServerSetup(id, payload));
    }
    Status SetSetupStatus(const std::string& id, std::string_view status) override {
        return as_status(d_->SetServerSetupStatus(id, status));
    }
    Result<std::optional<StoredSetup>> GetSetup(const std::string& id) override {
        auto r = d_->GetServerSetup(id);
        if (!r) return std::unexpected(Error(r.error()));
        if (!*r) return std::optional<StoredSetup>();
        return std::optional<StoredSetup>(StoredSetup{(*r)->ServerID, (*r)->PayloadJSON, (*r)->Status});
    }
    Result<std::vector<StoredSetup>> AllSetups() override {
        auto r = d_->GetServerSetups();
        if (!r) return std::unexpected(Error(r.error()));
        std::vector<StoredSetup> out;
        for (auto& x : *r) out.push_back({x.ServerID, x.PayloadJSON, x.Status});
        return out;
    }
    Status DeleteSetup(const std::string& id) override { return as_status(d_->DeleteServerSetup(id)); }

private:
    std::shared_ptr<DB> d_;
};
}  // namespace detail

// The store with each of the interfaces it has (tested at compile time).
template <class DB>
StoreInterfaces storeOf(std::shared_ptr<DB> store) {
    StoreInterfaces s;
    if (!store) return s;
    s.owner = std::static_pointer_cast<void>(store);
    if constexpr (requires(DB& d, std::string id, std::optional<std::int64_t> p) { d.UpdateServerStatus(id, id, p); })
        s.updater = std::make_shared<detail::UpdaterOf<DB>>(store);
    if constexpr (requires(DB& d, std::string id, double cpu, std::int64_t ram) {
                      d.UpdateServerHeartbeat(id, cpu, ram);
                  })
        s.heartbeater = std::make_shared<detail::HeartbeaterOf<DB>>(store);
    if constexpr (requires(DB& d, std::string id) { d.DeleteServerState(id); })
        s.cleaner = std::make_shared<detail::CleanerOf<DB>>(store);
    if constexpr (requires(DB& d, std::string id) {
                      d.SaveServerSetup(id, id);
                      d.GetServerSetups();
                  })
        s.setups = std::make_shared<detail::SetupsOf<DB>>(store);
    return s;
}

}  // namespace korvane::gameserver
