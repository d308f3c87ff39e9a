#include "gameserver/start.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "parser/config_files.hpp"

namespace korvane::gameserver {

namespace {

// The value a port entry gives the environment: "internal", else "default";
// only object entries have one.
const nlohmann::json* usablePortValue(const nlohmann::json& entry) {
    if (!entry.is_object()) return nullptr;
    if (auto it = entry.find("internal"); it != entry.end() && !it->is_null()) return &*it;
    if (auto it = entry.find("default"); it != entry.end() && !it->is_null()) return &*it;
    return nullptr;
}

std::string portEnvName(const std::string& portName) {
    std::string out = portName;
    std::replace(out.begin(), out.end(), ' ', '_');
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out + "_PORT";
}

bool isMainPort(const std::string& name) { return name == "game" || name == "main"; }

// Calls fn(name, value text) for every port with a usable value, and reports
// the SERVER_PORT choice through server(value text, after which port).
template <class PortFn, class ServerFn>
void walkPorts(const nlohmann::json* ports, PortFn&& portFn, ServerFn&& serverFn) {
    if (!ports || !ports->is_object()) return;
    bool haveServerPort = false;
    for (auto it = ports->begin(); it != ports->end(); ++it) {
        const auto* v = usablePortValue(it.value());
        if (!v) continue;
        auto text = value_text(*v);
        portFn(it.key(), text);
        if (!haveServerPort && isMainPort(it.key())) {
            serverFn(text);
            haveServerPort = true;
        }
    }
    if (haveServerPort) return;
    for (auto it = ports->begin(); it != ports->end(); ++it) {
        if (const auto* v = usablePortValue(it.value())) {
            serverFn(value_text(*v));
            return;
        }
    }
}

}  // namespace

std::vector<std::string> buildDockerEnvSlice(const nlohmann::json* env, const nlohmann::json* ports) {
    std::vector<std::string> out;
    out.reserve((env && env->is_object() ? env->size() : 0) + (ports && ports->is_object() ? ports->size() : 0) + 2);
    if (env && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it) out.push_back(it.key() + "=" + value_text(it.value()));
    walkPorts(
        ports, [&](const std::string& name, const std::string& v) { out.push_back(portEnvName(name) + "=" + v); },
        [&](const std::string& v) { out.push_back("SERVER_PORT=" + v); });
    return out;
}

std::vector<std::string> deduplicateEnvVars(const std::vector<std::string>& entries) {
    auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::unordered_map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < entries.size(); ++i) last[nameOf(entries[i])] = i;
    std::vector<std::string> out;
    out.reserve(last.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (last[nameOf(entries[i])] == i) out.push_back(entries[i]);
    return out;
}

std::map<std::string, std::string> buildEnvMap(const nlohmann::json* env, const nlohmann::json* ports) {
    std::map<std::string, std::string> out;
    if (env && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it) out[it.key()] = value_text(it.value());
    walkPorts(
        ports, [&](const std::string& name, const std::string& v) { out[portEnvName(name)] = v; },
        [&](const std::string& v) { out["SERVER_PORT"] = v; });
    return out;
}

const std::vector<std::string>& protonHeadlessEnv() {
    static const std::vector<std::string> env = {
        "PROTON_USE_XALIA=0",
        "WINEDLLOVERRIDES=xalia=d;msvcp140=n,b;vcruntime140=n,b;msvcp140_app=n,b;vcruntime140_1=n,b;version=n,b",
        "WINEDEBUG=-all",
        "DISPLAY=",
        "SDL_VIDEODRIVER=dummy",
    };
    return env;
}

Status Server::startContainer(const Context& cctx) {
    std::string sid, guild, plat, img, doneString, bind;
    std::vector<std::string> env;
    std::shared_ptr<const nlohmann::json> portTable, cfgFiles, envTable;
    std::shared_ptr<const pkgspec::Paket> pkg;
    std::int64_t mem = 0, cpus = 0;
    std::shared_ptr<docker::RuntimeClient> rc;
    std::shared_ptr<docker::VolumeManager> vm;
    {
        std::unique_lock lk(mu);
        const ServerSpec& cur = *setup;
        const std::string image = cur.image.value_or("");
        const auto ports = heldJson(setup, cur.ports);
        if (state == StateRunning || state == StateStarting)
            return fail(fmt::format("server is already {}", state), Errc::already);
        if (image.empty()) return fail("docker image not set");
        if (!hasRuntime) return fail("manager not set");
        rc = rt->runtimeClient;
        if (!rc) return fail("docker runtime client not initialized");
        vm = rt->volumes;
        if (!vm) return fail("volume manager not initialized");
        // Outside input must not reach the engine in a form it would misread.
        if (auto v = docker::validateImageRef(image); !v) return fail_wrap("docker image ungültig", v.error());
        if (ports) {
            if (auto v = docker::checkPortTable(*ports); !v) return fail_wrap("ports ungültig", v.error());
        }
        plat = cur.platform.value_or("");
        sid = id;
        guild = cur.guildID.value_or("");
        img = image;
        portTable = ports;
        cfgFiles = heldJson(setup, cur.configFiles);
        envTable = heldJson(setup, cur.envVariables);
        pkg = cur.paket;
        bind = cur.bindIP.value_or("");
        env = buildDockerEnvSlice(cur.envVariables ? &*cur.envVariables : nullptr, ports.get());
        if (IsWindows(plat)) {
            log::linef("🪟 [Server {}] Windows-Plattform (Proton)", sid);
            const auto& proton = protonHeadlessEnv();
            env.insert(env.end(), proton.begin(), proton.end());
            env = deduplicateEnvVars(env);
            log::linef("🪟 [Server {}] Proton-Headless-ENV hinzugefügt", sid);
        }
        mem = cur.limits ? cur.limits->memoryBytes : 0;
        cpus = cur.limits ? cur.limits->nanoCPUs : 0;
        doneString = cur.runtime ? cur.runtime->DoneString : std::string();
        // Test and claim in one step: one start at a time per server.
        state = std::string(StateStarting);
    }
    (void)emitter->Publish(events::TopicStatus, std::string(StateStarting));

    auto failStart = [&](Error e) -> Status {
        SetState(StateOffline);
        return fail(std::move(e));
    };

    log::linef("🚀 [Server {}] StartContainer: image={}", sid, img);
    const std::string serverDir = vm->ServerFilesPath(sid);
    if (!vm->Exists(sid)) {
        auto made = vm->Create(sid);
        if (!made) return failStart(Error::wrap("volume create failed", made.error()));
        log::linef("📁 [Server {}] Volume erstellt: {}", sid, serverDir);
    }
    log::linef("🔑 [Server {}] Boot-Permissions-Check: chown auf Volume...", sid);
    if (auto r = vm->ChownServerFiles(sid); !r)
        log::linef("⚠️  [Server {}] Boot-Permissions-Check fehlgeschlagen: {}", sid, r.error());

    auto& engine = rc->engine();
    std::string network = rt->networkName;
    if (network.empty()) network = docker::kDefaultNetwork;
    if (auto r = docker::EnsureNetwork(cctx, engine, network); !r)
        log::linef("⚠️  [Server {}] Network ensure fehlgeschlagen: {}", sid, r.error());

    auto imageCtx = cctx.with_timeout(std::chrono::minutes(30));
    struct CancelOnExit {
        Context c;
        ~CancelOnExit() { c.cancel(); }
    } imageCtxGuard{imageCtx};
    log::linef("🐳 [Server {}] Stelle Image sicher: {}", sid, img);
    if (auto r = docker::EnsureImage(imageCtx, engine, img); !r)
        return failStart(Error::wrap("image ensure fehlgeschlagen", r.error()));

    if (bind.empty()) bind = rt->bindIP;
    static const nlohmann::json noPorts = nlohmann::json::object();
    auto portMap = docker::BuildPortMap(portTable ? *portTable : noPorts, bind);
    if (!bind.empty()) env.push_back("SERVER_IP=" + bind);

    if (cfgFiles && cfgFiles->is_object() && !cfgFiles->empty()) {
        // The patcher is optional; without it the files stay as they are.
        if (auto patcher = rt->patcher) {
            auto patchEnv = buildEnvMap(envTable.get(), portTable.get());
            if (!bind.empty()) patchEnv["SERVER_IP"] = bind;
            patcher->ParseConfigFiles(*cfgFiles, serverDir, patchEnv);
        }
    }

    if (rt->forceOutgoingIP && !bind.empty()) {
        auto ipNet = docker::ipNetworkName(bind);
        if (auto r = docker::EnsureIPNetwork(cctx, engine, ipNet, bind); !r) {
            log::linef("⚠️  [Server {}] Custom-Bridge für IP {} fehlgeschlagen: {}", sid, bind, r.error());
        } else {
            log::linef("🌐 [Server {}] ForceOutgoingIP: Nutze Bridge {} (host_ipv4={})", sid, quote(ipNet), bind);
            network = ipNet;
        }
    }

    if (!pkg)
        return failStart(Error(fmt::format("Server {} hat kein KXPKG_v1-Paket — ohne Paket entsteht kein Startauftrag, "
                                           "und ohne Auftrag startet kx-init nicht",
                                           sid)));
    auto abl = legeAuftragAb(*this, pkg.get(), sid);
    if (!abl) return failStart(Error::wrap(fmt::format("Auftrag für Server {}", sid), abl.error()));
    for (const auto& h : abl->hinweise) log::linef("ℹ️  [Server {}] Paket unvollständig: {}", sid, h);
    log::linef("📦 [Server {}] Auftrag in {}, kx-init als PID 1", sid, abl->laufOrdner.string());

    docker::RuntimeSpec rs;
    rs.ServerID = sid;
    rs.GuildID = guild;
    rs.Image = img;
    rs.Env = std::move(env);
    rs.PortBindings = std::move(portMap.bindings);
    rs.ExposedPorts = std::move(portMap.exposed);
    rs.ServerFilesDir = serverDir;
    rs.NetworkMode = network;
    rs.DNS = rt->dns;
    rs.MemoryBytes = mem;
    rs.NanoCPUs = cpus;
    if (auto pm = rt->passwd) {
        rs.PasswdFile = pm->PasswdPath();
        rs.GroupFile = pm->GroupPath();
    }
    rs.IsWindows = IsWindows(plat);
    rs.RunDir = abl->laufOrdner.string();

    // The console stream outlives the start: it follows the server's own
    // context. The engine requests of the start follow the caller's.
    const Context sctx = ctx;
    if (cctx.done()) return failStart(cctx.err());
    auto created = rc->Create(cctx, std::move(rs));
    if (!created) return failStart(Error::wrap("container create failed", created.error()));
    const std::string cid = *created;
    log::linef("🐳 [Server {}] Container erstellt: {}", sid, short_id(cid));
    // Known from here on: a done text can arrive before the engine start
    // returns, and its statistics reader needs the id. A failure below
    // clears it again with the state "offline".
    run.SetID(cid);

    run.CloseConsole();
    bool attached = false;
    if (auto cs = docker::AttachConsole(sctx, engine, cid); !cs) {
        log::linef("⚠️  [Server {}] Console-Attach fehlgeschlagen: {}", sid, cs.error());
    } else {
        auto stream = std::make_shared<docker::ConsoleStream>(std::move(*cs));
        run.SetConsole(stream);
        consoleBuffer->Clear();
        attached = true;
        Go([this, stream, doneString] { streamConsoleOutput(stream, doneString); });
    }

    if (auto r = rc->Start(cctx, cid); !r) {
        if (attached) run.CloseConsole();
        // Removed also when the caller gave up: no container is left behind.
        (void)rc->Remove(sctx.with_timeout(std::chrono::seconds(30)), cid, true);
        return failStart(Error::wrap("container start failed", r.error()));
    }

    run.SetID(cid);
    if (doneString.empty()) Go([this, cid] { readyFallback(cid); });
    if (!abl->laufOrdner.empty())
        Go([this, dir = abl->laufOrdner, sid] { hoereAufDenAgenten(*this, dir, sid); });
    Go([this, cid] { watchContainerExit(cid); });

    log::linef("▶️  [Server {}] Container gestartet: {}", sid, short_id(cid));
    return ok();
}

void Server::readyFallback(std::string cid) {
    if (!ctx.sleep_for(opts.readyFallback)) return;
    // Only for the container this start made: a later start or a stop in
    // between must not be turned "running" by an old timer.
    if (!transitionIf(StateStarting, cid, StateRunning)) return;
    log::linef("✅ [Server {}] Container läuft (State: running, Fallback)", id);
    Go([this, cid] { streamDockerStats(cid); });
}

}  // namespace korvane::gameserver
