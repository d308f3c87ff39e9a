#include "gameserver/manager.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/stop.hpp"

namespace korvane::gameserver {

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
                   std::vector<std::string> dns, const std::string& volumeDir) {
    rt.volumes = std::make_shared<docker::VolumeManager>(volumeDir);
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
    return GetOrAdd(id, [&] {
        if (!notice.empty()) log::line(std::string(notice));
        return NewServer(id, "gameserver-" + id, "docker");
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

// --- shutdown ---

namespace {
// Beyond a server's stop time-out: the forced stop (5 s), the look at the
// container and the removal.
constexpr auto kStopMargin = std::chrono::seconds(40);
}  // namespace

Status Manager::StopAll(const Context& ctx) {
    rt_->shuttingDown->store(true);
    auto all = All();
    std::vector<std::string> errs;
    std::mutex errsMu;
    {
        // One stop per server at the same time: the shutdown lasts as long as
        // the slowest stop, not the sum of all.
        std::vector<std::jthread> stops;
        stops.reserve(all.size());
        for (const auto& s : all) {
            stops.emplace_back([&, s] {
                Status r;
                try {
                    // The server's own stop time-out plus the forced stop and
                    // the look at the container bound each stop.
                    const auto rt = s->Setup()->runtime.value_or(GameDataRuntime{});
                    const int secs = effectiveStopTimeout(effectiveStopMode(rt.StopMode), rt.StopTimeoutSec);
                    const Context sctx = ctx.with_timeout(std::chrono::seconds(secs) + kStopMargin);
                    // A start under way is cancelled and its power lock waited
                    // for, so that what it made is stopped too.
                    s->CancelStart();
                    for (;;) {
                        r = s->Stop(sctx);
                        if (r || !r.error().text().starts_with("stop abgelehnt: ") || sctx.done()) break;
                        if (!sctx.sleep_for(std::chrono::milliseconds(50))) break;
                    }
                    sctx.cancel();
                } catch (const std::exception& e) {
                    r = fail(e.what());
                }
                if (!r) {
                    std::lock_guard lk(errsMu);
                    errs.push_back(Error::wrap(fmt::format("server {}", s->ID()), r.error()).text());
                }
            });
        }
    }
    if (errs.empty()) return ok();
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
