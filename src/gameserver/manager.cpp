#include "gameserver/manager.hpp"

#include <filesystem>

#include "common/host_limits.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "config/config.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/stop.hpp"
#include "gameserver/stop_bounds.hpp"

namespace korvane::gameserver {

namespace {

// The stored start settings of a server; none when nothing is stored or the
// store does not answer (logged).
std::optional<StoredSetup> storedSetup(const Runtime& rt, const std::string& id) {
    if (!rt.store.setups) return std::nullopt;
    auto got = rt.store.setups->GetSetup(id);
    if (!got) {
        log::linef("⚠️  [Manager] Start-Einstellungen von Server {} nicht lesbar: {}", id, got.error());
        return std::nullopt;
    }
    return *got;
}

// How long one engine answer may take: only a hang bound.
constexpr auto kEngineAnswer = std::chrono::seconds(60);
}  // namespace

Manager::Manager(std::shared_ptr<const Runtime> rt) : rt_(rt ? std::move(rt) : std::make_shared<const Runtime>()) {}
Manager::~Manager() {
    // Servers join their tasks when they go, and those tasks still use the
    // consoles and handles: let them go while every member is alive.
    std::map<std::string, std::shared_ptr<Server>> old;
    {
        std::unique_lock lk(mu);
        old.swap(servers);
    }
    old.clear();
}

// --- Docker ---

void connectDocker(Runtime& rt, std::shared_ptr<docker::Engine> engine, std::string networkName,
                   std::vector<std::string> dns) {
    const std::string& volumeDir = rt.volumes->BaseDir();
    rt.runtimeClient = std::make_shared<docker::RuntimeClient>(engine, rt.volumes);
    rt.passwd = std::make_shared<docker::PasswdManager>(volumeDir + "/.passwd");
    if (auto r = rt.passwd->EnsureFiles(); !r)
        log::linef("⚠️  [Manager] PasswdManager-Init fehlgeschlagen: {}", r.error());
    rt.engine = std::move(engine);
    rt.networkName = std::move(networkName);
    rt.dns = std::move(dns);
    if (rt.config) {
        rt.bindIP = rt.config->Docker.BindIP;
        rt.forceOutgoingIP = rt.config->Docker.ForceOutgoingIP;
    }
    log::linef("[Manager] Docker-Client gesetzt (network={}, bindIP={}, forceOutgoingIP={}, volumeDir={})",
               rt.networkName, quote(rt.bindIP), rt.forceOutgoingIP, volumeDir);
}

std::string baseDirectory(const Runtime& rt) { return rt.config ? rt.config->Filesystem.BaseDirectory : std::string(); }

// --- registry ---

Status Manager::Add(std::shared_ptr<Server> s) {
    if (!s) return fail("server fehlt", Errc::invalid);
    std::unique_lock lk(mu);
    auto text = s->String();
    if (!servers.emplace(s->ID(), s).second)
        return fail(fmt::format("server {} ist bereits registriert", s->ID()), Errc::exists);
    log::linef("[ServerManager] Server hinzugefügt: {}", text);
    return ok();
}

std::shared_ptr<Server> Manager::NewServer(std::string id, std::string name, std::string gameType,
                                           ServerOptions opts) {
    return std::make_shared<Server>(std::move(id), std::move(name), std::move(gameType), rt_, opts);
}

Manager::GetOrAddResult Manager::GetOrCreate(const std::string& id, std::string_view notice) {
    // A server the registry does not hold (it ended while no daemon ran, or
    // was never followed again) starts from its stored settings; what the
    // caller gives is laid over them.
    std::optional<StoredSetup> stored;
    if (!Get(id)) stored = storedSetup(*rt_, id);
    return GetOrAdd(id, [&] {
        if (!notice.empty()) log::line(std::string(notice));
        auto s = NewServer(id, "gameserver-" + id, "docker");
        if (stored) s->SetSetup(*rebuildServer(*this, id, stored->payloadJSON, nullptr, false)->Setup());
        return s;
    });
}

Manager::GetOrAddResult Manager::GetOrAdd(const std::string& id, const std::function<std::shared_ptr<Server>()>& make) {
    {
        std::shared_lock lk(mu);
        if (auto it = servers.find(id); it != servers.end()) return {it->second, false};
    }
    std::unique_lock lk(mu);
    if (auto it = servers.find(id); it != servers.end()) return {it->second, false};
    auto s = make ? make() : nullptr;
    if (!s || s->ID() != id) return {nullptr, false};
    auto text = s->String();
    servers.emplace(id, s);
    log::linef("[ServerManager] Server hinzugefügt: {}", text);
    return {std::move(s), true};
}

std::shared_ptr<Server> Manager::Get(const std::string& id) const {
    std::shared_lock lk(mu);
    auto it = servers.find(id);
    return it == servers.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Server>> Manager::All() const {
    std::shared_lock lk(mu);
    std::vector<std::shared_ptr<Server>> out;
    out.reserve(servers.size());
    for (const auto& [id, s] : servers) out.push_back(s);
    return out;
}

std::size_t Manager::Count() const {
    std::shared_lock lk(mu);
    return servers.size();
}

nlohmann::json Manager::Summary() const {
    std::shared_lock lk(mu);
    std::int64_t running = 0, offline = 0, installing = 0, other = 0;
    for (const auto& [id, s] : servers) {
        auto st = s->State();
        if (st == StateRunning) ++running;
        else if (st == StateOffline) ++offline;
        else if (st == "installing") ++installing;
        else ++other;
    }
    return nlohmann::json{{"total", static_cast<std::int64_t>(servers.size())},
                          {"running", running},
                          {"offline", offline},
                          {"installing", installing},
                          {"other", other}};
}

// --- containers and logs ---

namespace {

std::optional<std::string> findContainer(docker::RuntimeClient* rc, const Context& ctx, const std::string& id,
                                         bool runningOnly) {
    if (!rc) return std::nullopt;
    auto list = rc->ListManagedContainers(ctx);
    if (!list) {
        log::linef("[Manager] ListManagedContainers fehlgeschlagen: {}", list.error());
        return std::nullopt;
    }
    for (const auto& c : *list) {
        if (c.ServerID != id) continue;
        if (runningOnly && c.Status != "running") continue;
        return c.ContainerID;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Manager::FindContainerByServerID(const Context& ctx, const std::string& id) {
    return findContainer(rt_->runtimeClient.get(), ctx, id, true);
}

std::optional<std::string> Manager::FindAnyContainerByServerID(const Context& ctx, const std::string& id) {
    return findContainer(rt_->runtimeClient.get(), ctx, id, false);
}

std::size_t Manager::ReattachRunningServers(const std::set<std::string>& ids) {
    if (!rt_->runtimeClient || !rt_->engine) {
        log::line("[Manager] ReattachRunningServers: Docker-Client nicht initialisiert");
        return 0;
    }
    std::size_t count = 0;
    for (const auto& id : ids) {
        if (Get(id)) continue;
        auto s = Follow(Context::background().with_timeout(kEngineAnswer), id);
        if (!s) continue;
        log::linef("✅ [Manager] Server {} reattached (Container: {})", id, short_id(s->ContainerID()));
        // The dashboard learns the state of what the daemon follows again.
        (void)events::sendStatus(*rt_->events, Context::background(), id, StateRunning);
        ToldRunning(id);
        ++count;
    }
    return count;
}

std::shared_ptr<Server> Manager::Follow(const Context& ctx, const std::string& id) {
    auto held = Get(id);
    if (held && (!held->ContainerID().empty() || !Server::isDownState(held->State()))) return held;
    if (!rt_->engine || !CheckServerID(id)) return held;
    auto info = docker::InspectContainer(ctx, *rt_->engine, docker::containerName(id));
    if (!info || !info->Running) return held;
    auto setup = storedSetup(*rt_, id);
    {
        // Started by the release before this one, which kept no start
        // settings: its job file and its container tell its stop and image.
        nlohmann::json known = setup ? parse_json_bounded(setup->payloadJSON) : nlohmann::json::object();
        if (known.is_discarded()) known = nlohmann::json::object();
        if (nlohmann::json made = recordFromRun(*rt_, id, *info, std::move(known)); !made.is_null())
            setup = StoredSetup{id, made.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                                std::string(StateRunning)};
    }
    if (held) {
        // A server the registry holds without its container (made by a
        // command since): what it was given counts, the stored settings
        // fill in the rest.
        if (setup) {
            auto stored = rebuildServer(*this, id, setup->payloadJSON, nullptr, false);
            held->SetSetup(mergeServerSpec(*stored->Setup(), *held->Setup(), true));
        }
        if (held->AttachFound(info->ID))
            log::linef("🔄 [Manager] Server {}: laufenden Container {} übernommen ({})", id, short_id(info->ID),
                       setup ? "gespeicherte Start-Einstellungen" : "ohne gespeicherte Einstellungen – Engine-Stop");
        return held;
    }
    log::linef("🔄 [Manager] Laufender Container für Server {} gefunden ({}) – reattache ({})...", id,
               short_id(info->ID), setup ? "gespeicherte Start-Einstellungen" : "ohne gespeicherte Einstellungen");
    auto got = GetOrAdd(id, [&] {
        auto s = setup ? rebuildServer(*this, id, setup->payloadJSON, nullptr, false)
                       : NewServer(id, "Server-" + id, "unknown");
        s->SetContainerID(info->ID);
        s->SetState(StateRunning);
        return s;
    });
    // Registered meanwhile by a start: that one drives the container.
    if (got.created && got.server) got.server->ReattachRunningContainer();
    return got.server;
}

Result<std::shared_ptr<Server>> Manager::ForRestart(const Context& ctx, const std::string& id) {
    if (auto s = Follow(ctx, id)) return s;
    if (!CheckServerID(id)) return fail("server not found in manager", Errc::not_found);
    if (!storedSetup(*rt_, id))
        return fail("server not found in manager (keine Start-Einstellungen gespeichert)", Errc::not_found);
    auto got = GetOrCreate(id, fmt::format("   ♻️  Server {} aus seinen Start-Einstellungen wiederhergestellt", id));
    if (!got.server) return fail("server not found in manager", Errc::not_found);
    return got.server;
}

void Manager::ToldRunning(const std::string& id) {
    std::lock_guard lk(toldMu);
    toldRunning.insert(id);
}

void Manager::ReconcileWithEngine(const Context& ctx) {
    if (!rt_->engine) return;
    std::set<std::string> told;
    {
        std::lock_guard lk(toldMu);
        told.swap(toldRunning);
    }
    // States the store did not take while it was full: written again.
    if (rt_->store.setups) (void)rt_->keptStates->WriteAgain(*rt_->store.setups);
    auto up = [](std::string_view st) { return st == StateRunning || st == StateStarting || st == StateStopping; };
    std::set<std::string> seen;
    for (const auto& s : All()) {
        seen.insert(s->ID());
        const std::string st = s->State();
        const std::string cid = s->ContainerID();
        // A start or stop under way tells its own outcome.
        if (!up(st) || cid.empty() || s->PowerBusy()) continue;
        auto info = docker::InspectContainer(ctx.with_timeout(kEngineAnswer), *rt_->engine, cid);
        if (!info && !info.error().is(Errc::not_found)) continue;  // the engine does not answer: nothing known
        if (info && info->Running) {
            if (st == StateRunning && !told.contains(s->ID()))
                (void)events::sendStatus(*rt_->events, Context::background(), s->ID(), StateRunning);
            continue;
        }
        const bool clean = st == StateStopping || (info && info->ExitCode == 0);
        if (!s->EndUnwatched(st, cid, clean)) continue;
        log::linef("💥 [Manager] Server {}: Container {} ohne Exit-Watcher beendet → {}", s->ID(), short_id(cid),
                   clean ? "stopped" : "crashed");
        tellEnded(*rt_->events, s->ID(), !clean,
                  info ? fmt::format("Process exited with code {}", info->ExitCode) : std::string(kContainerGone),
                  info ? std::optional(info->ExitCode) : std::nullopt);
    }
    if (!rt_->store.setups) return;
    auto setups = rt_->store.setups->AllSetups();
    if (!setups) {
        log::linef("⚠️  [Manager] Start-Einstellungen nicht lesbar: {}", setups.error());
        return;
    }
    for (const auto& setup : *setups) {
        if (seen.contains(setup.serverID) || !up(setup.status) || !CheckServerID(setup.serverID))
            continue;
        auto info = docker::InspectContainer(ctx.with_timeout(kEngineAnswer), *rt_->engine, docker::containerName(setup.serverID));
        if (!info && !info.error().is(Errc::not_found)) continue;
        if (info && info->Running) {
            if (auto s = Follow(ctx.with_timeout(kEngineAnswer), setup.serverID))
                (void)events::sendStatus(*rt_->events, Context::background(), setup.serverID, s->State());
            continue;
        }
        // Registered meanwhile: that server tells its own states.
        if (Get(setup.serverID)) continue;
        const bool clean = setup.status == StateStopping || (info && info->ExitCode == 0);
        log::linef("💥 [Manager] Server {}: war '{}', Container {} → melde {}", setup.serverID, setup.status,
                   info ? "beendet" : "fehlt", clean ? "stopped" : "crashed");
        (void)rt_->store.setups->SetSetupStatus(setup.serverID, clean ? StateOffline : StateCrashed);
        if (auto db = rt_->store.updater) (void)db->UpdateServerStatus(setup.serverID, clean ? "stopped" : "crashed", std::nullopt);
        tellEnded(*rt_->events, setup.serverID, !clean,
                  info ? fmt::format("Process exited with code {}", info->ExitCode) : std::string(kContainerGone),
                  info ? std::optional(info->ExitCode) : std::nullopt);
    }
}

Result<std::unique_ptr<docker::Stream>> Manager::StreamServerLogs(const Context& ctx, const std::string& id,
                                                                  int tailLines) {
    auto cid = FindAnyContainerByServerID(ctx, id);
    auto engine = rt_->engine;
    if (!cid || !engine) return failf("kein Container für Server {} gefunden (nie gestartet?)", id);
    log::linef("[Manager] StreamServerLogs: Server {} → Container {}", id, short_id(*cid));
    return docker::StreamLogs(ctx, *engine, *cid, tailLines);
}

Result<std::vector<std::string>> Manager::GetServerLogs(const Context& ctx, const std::string& id, int lines) {
    if (auto s = Get(id)) {
        auto all = s->ConsoleBuffer().GetAll();
        if (!all.empty()) {
            if (lines > 0 && static_cast<std::size_t>(lines) < all.size())
                return std::vector<std::string>(all.end() - lines, all.end());
            return all;
        }
    }
    auto cid = FindAnyContainerByServerID(ctx, id);
    auto engine = rt_->engine;
    if (!cid || !engine) return failf("kein Container für Server {} gefunden", id);
    log::linef("[Manager] GetServerLogs: Server {} → Container {}", id, short_id(*cid));
    return docker::GetLogs(ctx, *engine, *cid, lines);
}

std::string Manager::ContainerIP(const Context& ctx, const std::string& id) {
    auto rc = rt_->runtimeClient;
    if (!rc) return "";
    auto ip = rc->ContainerIP(ctx, docker::containerName(id));
    if (!ip) {
        log::linef("⚠️  [Manager] Container-IP für {} nicht ermittelbar: {}", id, ip.error());
        return "";
    }
    return *ip;
}

Status Manager::RemoveServerContainers(const Context& ctx, const std::string& id) {
    auto rc = rt_->runtimeClient;
    if (!rc) return ok();
    auto list = rc->ListManagedContainers(ctx);
    if (!list) return fail(list.error());
    for (const auto& c : *list) {
        if (c.ServerID != id) continue;
        if (c.Status == "running" || c.Status == "restarting" || c.Status == "paused") {
            if (auto st = rc->Stop(ctx, c.ContainerID, 10); !st)
                log::linef("⚠️  [Manager] Container {} von Server {} nicht gestoppt: {}", short_id(c.ContainerID), id,
                           st.error());
        }
        // Forced: a container that would not stop must not outlive its folder either.
        if (auto st = rc->Remove(ctx, c.ContainerID, true); !st && !st.error().is(Errc::not_found)) {
            // A removal someone else began ("already in progress") is waited
            // for: the folder may go once the container is gone.
            bool gone = false;
            const bool underWay = st.error().text().find("already in progress") != std::string::npos;
            while (underWay && !gone && rt_->engine && ctx.sleep_for(std::chrono::milliseconds(250))) {
                auto info = docker::InspectContainer(ctx, *rt_->engine, c.ContainerID);
                gone = !info && info.error().is(Errc::not_found);
                if (!info && !gone) break;
            }
            if (!gone)
                return fail_wrap(fmt::format("container {} entfernen fehlgeschlagen", short_id(c.ContainerID)),
                                 st.error());
        }
        log::linef("🗑️  [Manager] Container {} von Server {} entfernt", short_id(c.ContainerID), id);
    }
    return ok();
}

// --- shutdown ---

namespace {

// At most this many stoppers at once, and never more than the host's task
// limit leaves beside a reserve for the daemon's own work (a console that
// the stop attaches again, the engine's answers).
constexpr std::size_t kMaxStoppers = 256;
constexpr std::size_t kStopperReserve = 4;
// A stop that fails is taken at most this often in all.
constexpr int kStopRounds = 3;

std::size_t stoppersFor(std::size_t servers) {
    std::size_t n = std::min(servers, kMaxStoppers);
    if (auto t = tasks()) n = std::min(n, t->free() > kStopperReserve ? t->free() - kStopperReserve : 0);
    return n;
}

bool ended(const Context& ctx, docker::Engine& engine, const std::string& cid) {
    auto info = docker::InspectContainer(ctx, engine, cid);
    return (!info && info.error().is(Errc::not_found)) || (info && !info->Running);
}

// One server's stop at shutdown, within until (the shutdown's deadline). A
// stop that fails (an engine too loaded to answer in time) is not the end:
// the container is looked at until Docker shows it ended, and the stop is
// taken again, once the server's own stop bound has passed, while it runs.
Status stopForShutdown(Server& s, const Context& until, docker::Engine* engine) {
    // A start under way is cancelled and its power lock waited for, so
    // that what it made is stopped too.
    s.CancelStart();
    Status r;
    for (int round = 0;;) {
        r = s.Stop(until);
        if (r || until.done()) return r;
        if (r.error().is(Errc::busy)) {  // the power lock
            if (!until.sleep_for(std::chrono::milliseconds(50))) return r;
            continue;
        }
        if (++round == kStopRounds) return r;
        const std::string cid = s.ContainerID();
        if (cid.empty() || !engine) return r;
        log::linef("⏳ [Manager] Server {}: Stop fehlgeschlagen ({}) – warte, bis Docker das Ende von Container {} "
                   "zeigt",
                   s.ID(), r.error(), short_id(cid));
        const auto rt = s.Setup()->runtime.value_or(GameDataRuntime{});
        const Context again = until.with_timeout(stopBound(effectiveStopTimeout(effectiveStopMode(rt.StopMode),
                                                                               rt.StopTimeoutSec)));
        while (!ended(again.with_timeout(std::chrono::seconds(30)), *engine, cid))
            if (!again.sleep_for(std::chrono::seconds(1))) break;
        if (until.done()) return r;
        // Ended: this stop only removes it; still running: it is stopped again.
    }
}

}  // namespace

Status Manager::StopAll(const Context& ctx) {
    rt_->shuttingDown->store(true);
    // Running containers of servers the daemon does not follow (started by
    // its predecessor, no registry named them) are stopped too: with their
    // stored stop sequence, else the engine's stop. Only servers whose folder
    // lies in this daemon's base directory are its own: another daemon on the
    // same engine (a second base folder) keeps its games.
    if (auto rc = rt_->runtimeClient) {
        const std::string base = baseDirectory(*rt_);
        auto ours = [&](const std::string& sid) {
            std::error_code ec;
            return !base.empty() && std::filesystem::is_directory(std::filesystem::path(base) / sid, ec);
        };
        if (auto list = rc->ListManagedContainers(ctx.with_timeout(kEngineAnswer)); list) {
            for (const auto& c : *list)
                if (c.Status == "running" && !c.ServerID.empty() && CheckServerID(c.ServerID) && ours(c.ServerID))
                    (void)Follow(ctx.with_timeout(kEngineAnswer), c.ServerID);
        } else {
            log::linef("⚠️  [Manager] Container nicht auflistbar, nur verfolgte Server werden gestoppt: {}", list.error());
        }
    }
    const auto all = All();
    // One deadline for every stop: what the unit's stop time-out leaves the
    // stops, not a bound per server.
    const Context until = ctx.with_timeout(shutdownStopBudget());
    docker::Engine* engine = rt_->engine.get();
    std::mutex mu;  // guards next and failed
    std::size_t next = 0;
    std::vector<std::pair<std::shared_ptr<Server>, Error>> failed;
    auto work = [&] {
        for (;;) {
            std::shared_ptr<Server> s;
            {
                std::lock_guard lk(mu);
                if (next >= all.size()) return;
                s = all[next++];
            }
            Status r;
            try {
                r = stopForShutdown(*s, until, engine);
            } catch (const std::exception& e) {
                r = fail(e.what());
            }
            if (!r) {
                std::lock_guard lk(mu);
                failed.emplace_back(s, r.error());
            }
        }
    };
    {
        // The stops run side by side on a bounded set of stoppers and this
        // thread; when the host gives no more threads, those there take the
        // servers in turn.
        std::vector<std::jthread> stoppers;
        const std::size_t want = stoppersFor(all.size());
        for (std::size_t i = 1; i < want; ++i) {
            auto t = startThread("server stop", [&work] { work(); });
            if (!t) {
                log::linef("⚠️  [Manager] {} von {} Stop-Tasks gestartet ({}) – die Server werden der Reihe nach "
                           "gestoppt",
                           i, want, t.error());
                break;
            }
            stoppers.push_back(std::move(*t));
        }
        work();
    }
    if (failed.empty()) return ok();
    std::vector<std::string> errs;
    for (const auto& [s, e] : failed) {
        const std::string cid = s->ContainerID();
        log::linef("❌ [Manager] Server {} ({}) nicht gestoppt{}: {}", s->ID(), s->Name(),
                   cid.empty() ? std::string() : fmt::format(", Container {} läuft weiter", short_id(cid)), e);
        errs.push_back(Error::wrap(fmt::format("server {}", s->ID()), e).text());
    }
    return failf("errors stopping servers: {}", list_text(errs));
}

void Manager::DestroyAll() {
    std::map<std::string, std::shared_ptr<Server>> old;
    {
        std::unique_lock lk(mu);
        for (auto& [id, s] : servers) s->Destroy();
        old.swap(servers);
        log::line("[ServerManager] Alle Server zerstört");
    }
    // The last references may go here; a server joins its tasks when it
    // goes, and those tasks may still ask the registry, so not under mu.
    old.clear();
}

// --- install guard ---

bool Manager::BeginInstall(const std::string& id) { return !rt_->installs->Begin(id); }

void Manager::EndInstall(const std::string& id) { rt_->installs->End(id); }

bool Manager::IsInstalling(const std::string& id) const { return rt_->installs->Active(id); }

}  // namespace korvane::gameserver
