#include "gameserver/start.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/console.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/services.hpp"
#include "parser/config_files.hpp"
#include "protocol/job.hpp"

namespace korvane::gameserver {

namespace {

constexpr std::int64_t kMiB = 1048576;

// How long a start waits for the engine's answer to its create and start
// requests (and to the removal of what a cancelled one made): only a hang
// bound, far above what a busy engine takes.
constexpr auto kEngineAnswer = std::chrono::minutes(5);

// Whether an engine request failed without the engine's answer (its
// connection broke): the engine may have carried it out all the same.
bool answerLost(const Error& e) { return e.is(Errc::io); }

// The outcome of a start whose context ended.
Error cancelled(const Context& c) { return Error::wrap("start abgebrochen", c.err()); }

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

// The console of a new container. Without it the game's ready line can never
// be read, so a refusal (no descriptor to spare, a broken connection) is tried
// again with a growing pause for as long as `within` lasts, a few times; the
// console then lives with `life`.
Result<docker::ConsoleStream> attachForStart(const Context& life, const Context& within, docker::Engine& engine,
                                             const std::string& cid, const std::string& sid) {
    auto pause = std::chrono::milliseconds(250);
    for (int attempt = 1;; ++attempt, pause *= 2) {
        auto cs = docker::AttachConsole(life, engine, cid);
        if (cs || attempt == 5 || life.done() || within.done()) return cs;
        log::linef("⚠️  [Server {}] Console-Attach fehlgeschlagen (Versuch {}), neuer Versuch in {} ms: {}", sid,
                   attempt, pause.count(), cs.error());
        if (!within.sleep_for(pause)) return cs;
    }
}

}  // namespace

std::vector<std::string> buildDockerEnvSlice(const nlohmann::json* env, const nlohmann::json* ports) {
    std::vector<std::string> out;
    out.reserve((env && env->is_object() ? env->size() : 0) + (ports && ports->is_object() ? ports->size() : 0) + 2);
    // The Steam login stays with the update: the game never sees it.
    if (env && env->is_object())
        for (auto it = env->begin(); it != env->end(); ++it)
            if (!protocol::IsHostOnlyVariable(it.key())) out.push_back(it.key() + "=" + value_text(it.value()));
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
        for (auto it = env->begin(); it != env->end(); ++it)
            if (!protocol::IsHostOnlyVariable(it.key())) out[it.key()] = value_text(it.value());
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

StartRefusal startRefusalOf(const Context& ctx, const Error& e) {
    if (e.is(Errc::already)) return StartRefusal::alreadyUp;
    // Refused (power lock, shutdown) or given up: the server was not tried.
    if (e.is(Errc::busy) || e.is(Errc::cancelled) || ctx.done()) return StartRefusal::notTried;
    return StartRefusal::failed;
}

// --- the server's side of a start ---

void Server::merge(const ServerSpec& vorgabe, bool withAutoUpdate) {
    // Read and replaced under one lock: two merges never lose a field.
    std::unique_lock lk(mu);
    setup = std::make_shared<const ServerSpec>(mergeServerSpec(*setup, vorgabe, withAutoUpdate));
}

void Server::Apply(const ServerSpec& vorgabe) { merge(vorgabe, true); }

void Server::Configure(const ServerSpec& vorgabe, std::string_view command) {
    // The update settings count only where an update can run.
    const bool canUpdate = hasRuntime && rt->installServices;
    merge(vorgabe, canUpdate);
    const std::string& sid = vorgabe.id;
    if (vorgabe.limits) {
        const auto& l = *vorgabe.limits;
        if (l.memoryBytes > 0 || l.nanoCPUs > 0)
            log::linef("📊 {}: Server {} begrenzt auf {} MiB RAM / {:.2f} CPU-Kerne", command, sid,
                       l.memoryBytes / kMiB, static_cast<double>(l.nanoCPUs) / 1e9);
        else
            log::linef("📊 {}: Server {} ohne Ressourcen-Limit (keine Werte gebucht)", command, sid);
        // The disk limit walks the server's tree: the next start sets it, off
        // the caller's thread (the message loop, for the commands).
        if (hasRuntime) {
            std::lock_guard lk(startOpMu);
            diskStep = DiskStep{vorgabe.diskGB, std::string(command)};
        }
    }
    if (vorgabe.configFiles)
        log::linef("🔧 [{}] {} Config-Dateien für Patching geladen", command, vorgabe.configFiles->size());
    if (vorgabe.platform) log::linef("🪟 [{}] Platform: {}", command, *vorgabe.platform);
    if (vorgabe.bindIP) log::linef("🌐 [{}] bind_ip aus Payload gesetzt: {} → Server {}", command, *vorgabe.bindIP, sid);
    if (const auto& au = vorgabe.autoUpdate; au && canUpdate) {
        if (au->enabled && !au->steamAppID.empty())
            log::linef("🔄 [AutoUpdate] Server {}: aktiv (AppID {})", sid, au->steamAppID);
    }
}

Status Server::Start(const Context& sctx) {
    // Counted before anything is touched: a tree removal of the server and
    // its start never run side by side.
    auto work = WorkGuard::Take(rt->installs, ID());
    if (!work) return fail_wrap("start abgelehnt", work.error());
    if (auto a = powerLocker.Acquire("Start"); !a) return fail_wrap("start abgelehnt", a.error());
    OnExit release{[this] { powerLocker.Release(); }};
    std::optional<DiskStep> disk;
    Context op;
    {
        // The flag is looked at with the start's context stored, under the
        // lock CancelStart takes. The shutdown sets the flag before it
        // cancels, so either it finds this start or the start sees the flag;
        // its stop waits for the power lock in either case.
        std::lock_guard lk(startOpMu);
        if (rt->shuttingDown->load()) return fail("start abgelehnt: daemon wird beendet", Errc::cancelled);
        op = sctx.with_cancel();
        startOp = op;
        disk = std::exchange(diskStep, std::nullopt);
    }
    OnExit clear{[&] {
        std::lock_guard lk(startOpMu);
        startOp.reset();
        op.cancel();
    }};
    if (disk) {
        const events::EventSender send = [events = rt->events](const Context& c, const std::string& ns,
                                                               const std::string& action, const nlohmann::json& p) {
            return events->Send(c, ns, action, p);
        };
        setzeSpeicherGrenze(*rt, *this, ID(), disk->diskGB, disk->command, send, op);
    }
    runAutoUpdate(op);
    if (op.done()) return fail(cancelled(op));
    return startContainer(op);
}

void Server::CancelStart() {
    std::lock_guard lk(startOpMu);
    if (startOp) startOp->cancel();
    if (startClaim) startClaim->ctx.cancel();
    startClaim.reset();
}

std::optional<Server::StartClaim> Server::ClaimStart() {
    std::lock_guard lk(startOpMu);
    if (startClaim) return std::nullopt;
    startClaim = StartClaim{Context::background().with_cancel(), ++claimSerial};
    return startClaim;
}

void Server::EndStartClaim(std::uint64_t serial) {
    std::lock_guard lk(startOpMu);
    if (startClaim && startClaim->serial == serial) startClaim.reset();
}

void Server::runAutoUpdate(const Context& sctx) {
    std::string appID, img, windowsInstall;
    std::map<std::string, std::string> env;
    const auto cur = Setup();
    const bool enabled = cur->autoUpdate && cur->autoUpdate->enabled;
    if (cur->autoUpdate) {
        appID = cur->autoUpdate->steamAppID;
        img = cur->autoUpdate->installImage;
    }
    const std::string plat = cur->platform.value_or("");
    const std::string guild = cur->guildID.value_or("");
    const bool hasPaket = cur->paket != nullptr;
    if (const auto& ev = cur->envVariables; ev && ev->is_object()) {
        for (const char* k : {"STEAM_USER", "STEAM_PASS", "STEAM_AUTH"})
            if (auto it = ev->find(k); it != ev->end()) env[k] = value_text(*it);
        if (auto it = ev->find("WINDOWS_INSTALL"); it != ev->end()) windowsInstall = value_text(*it);
    }
    if (!enabled || appID.empty() || !hasRuntime) return;
    auto services = rt->installServices;
    if (!services) {
        // Without the installation services there is nothing that could update.
        log::linef("⚠️  [Server {}] Auto-Update nicht verfügbar (keine Installationsdienste) – Start läuft weiter",
                   id);
        return;
    }
    log::linef("🔄 [Server {}] Auto-Update vor Start (AppID {})", id, appID);
    auto uctx = sctx.with_timeout(opts.autoUpdateTimeout);
    OnExit cancel{[&] { uctx.cancel(); }};

    GameserverUpdateRequest req;
    req.target_dir = hasPaket ? "/mnt/server/game" : "";
    req.server_id = id;
    req.guild_id = guild;
    req.steam_app_id = appID;
    req.windows = IsWindows(plat) || istWindowsInstall(windowsInstall);
    req.validate = true;
    req.image = img;
    req.env = std::move(env);

    const std::string sid = id;
    auto onLine = [events = rt->events, sid](std::string_view line) {
        (void)events->Send("install", "output",
                           nlohmann::json{{"server_id", sid}, {"line", std::string(line)}, {"kind", "update"}});
    };
    auto r = services->UpdateGameserverViaDocker(uctx, onLine, std::move(req));
    if (!r) {
        log::linef("⚠️  [Server {}] Auto-Update fehlgeschlagen (Start läuft weiter): {}", id, r.error());
        onLine(fmt::format("⚠️ Auto-Update fehlgeschlagen: {} – Server startet mit den vorhandenen Dateien",
                           r.error()));
    } else {
        log::linef("✅ [Server {}] Auto-Update abgeschlossen", id);
    }
}

Status Server::WaitForReady(const Context& wctx) {
    // Subscribe first, then look at the state: a change published in between
    // is then either in the queue or already visible in the state.
    auto q = std::make_shared<events::Queue>(4);
    const std::string topic(events::TopicStatus);
    emitter->Subscribe(topic, q);
    OnExit unsub{[&] { emitter->Unsubscribe(topic, q); }};
    auto cur = State();
    if (cur == StateRunning) return ok();
    // A server that is already down will not become ready by waiting.
    if (isDownState(cur)) return failf("server went {} while waiting for ready", cur);
    if (emitter->Closed()) return fail("event bus closed");
    for (;;) {
        auto m = q->Pop(wctx);
        if (!m) return fail(m.error());
        if (!*m) return fail("event bus closed");
        auto data = events::ExtractData(**m);
        if (isDownState(data)) return failf("server went {} while waiting for ready", data);
        if (data == StateRunning) return ok();
    }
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
        gameReady = false;
    }
    (void)emitter->Publish(events::TopicStatus, std::string(StateStarting));

    // A start that was cancelled (a stop, a restart, the shutdown) reports
    // the cancel, not the error of the step it was in.
    auto failStart = [&](Error e) -> Status {
        SetState(StateOffline);
        if (cctx.done()) return fail(cancelled(cctx));
        return fail(std::move(e));
    };

    // What the server will hold is counted from here, not when its streams open.
    auto claim = docker::ClaimStart();
    if (!claim) {
        log::linef("⚠️  [Server {}] Start abgelehnt: {}", sid, claim.error());
        return failStart(claim.error());
    }
    log::linef("🚀 [Server {}] StartContainer: image={}", sid, img);
    const std::string serverDir = vm->ServerFilesPath(sid);
    if (!vm->Exists(sid)) {
        auto made = vm->Create(sid);
        if (!made) return failStart(Error::wrap("volume create failed", made.error()));
        log::linef("📁 [Server {}] Volume erstellt: {}", sid, serverDir);
    }
    log::linef("🔑 [Server {}] Boot-Permissions-Check: chown auf Volume...", sid);
    if (auto r = vm->ChownServerFiles(cctx, sid); !r) {
        if (cctx.done()) return failStart(r.error());
        log::linef("⚠️  [Server {}] Boot-Permissions-Check fehlgeschlagen: {}", sid, r.error());
    }

    auto& engine = rc->engine();
    std::string network = rt->networkName;
    if (network.empty()) network = docker::kDefaultNetwork;
    if (auto r = docker::EnsureNetwork(cctx, engine, network); !r)
        log::linef("⚠️  [Server {}] Network ensure fehlgeschlagen: {}", sid, r.error());

    auto imageCtx = cctx.with_timeout(std::chrono::minutes(30));
    OnExit imageCtxGuard{[&] { imageCtx.cancel(); }};
    log::linef("🐳 [Server {}] Stelle Image sicher: {}", sid, img);
    if (auto r = docker::EnsureImage(imageCtx, engine, img); !r)
        return failStart(Error::wrap("image ensure fehlgeschlagen", r.error()));

    if (bind.empty()) bind = rt->bindIP;
    static const nlohmann::json noPorts = nlohmann::json::object();
    auto portMap = docker::BuildPortMap(portTable ? *portTable : noPorts, bind);
    if (!bind.empty()) env.push_back("SERVER_IP=" + bind);

    // Console lines for the files the patch left as they were: the dashboard
    // shows the console, the game runs with their old values.
    std::vector<std::string> notPatchedLines;
    if (cfgFiles && cfgFiles->is_object() && !cfgFiles->empty()) {
        // The patcher is optional; without it the files stay as they are.
        if (auto patcher = rt->patcher) {
            auto patchEnv = buildEnvMap(envTable.get(), portTable.get());
            if (!bind.empty()) patchEnv["SERVER_IP"] = bind;
            for (const auto& np : patcher->ParseConfigFiles(cctx, *cfgFiles, serverDir, patchEnv)) {
                if (cctx.done()) break;  // the start ends and says so
                notPatchedLines.push_back(sanitize_utf8(
                    fmt::format("[KorvDaemon] Config-Datei {} nicht gepatcht: {}", quote(np.file), np.reason)));
                (void)emitter->Publish(events::TopicConsoleOutput, notPatchedLines.back());
                consoleBuffer->Push(notPatchedLines.back());
            }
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
    const ReadyCondition cond = readyCondition(doneString, abl->ready);
    {
        std::unique_lock lk(mu);
        readyNamed = cond.named;
    }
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
    // context. The engine carries out a create or start it has taken also
    // when the request is given up, so these two go out under a context of
    // their own (the server's, bounded) and their answer is awaited: a start
    // cancelled meanwhile then removes what they made before it gives back
    // the power lock, and the next start of the server never meets it.
    const Context sctx = ctx;
    if (cctx.done()) return failStart(cancelled(cctx));
    const Context engineCtx = sctx.with_timeout(kEngineAnswer);
    OnExit engineCtxGuard{[&] { engineCtx.cancel(); }};
    // Whatever the engine made under the server's name goes; a live context,
    // whatever became of the start's. A removal whose answer was lost is
    // sent again once the engine answers.
    auto removeMade = [&](const std::string& nameOrID) {
        const Context bound = sctx.with_timeout(kEngineAnswer);
        RetryPause pause;
        for (;;) {
            auto st = rc->Remove(bound, nameOrID, true);
            if (st || !answerLost(st.error()) || !bound.sleep_for(pause.Next())) break;
        }
        bound.cancel();
    };
    // The container as the engine shows it once it answers again, within
    // the hang bound; the last failure when it never does.
    auto lookOnceAnswered = [&](const std::string& nameOrID) {
        const Context bound = sctx.with_timeout(kEngineAnswer);
        RetryPause pause;
        for (;;) {
            const Context attempt = bound.with_timeout(pause.Attempt());
            auto info = docker::InspectContainer(attempt, engine, nameOrID);
            attempt.cancel();
            if (info || (!answerLost(info.error()) && !attempt.done()) || !bound.sleep_for(pause.Next())) {
                bound.cancel();
                return info;
            }
        }
    };
    auto created = rc->Create(engineCtx, std::move(rs));
    if (!created && answerLost(created.error()) && !cctx.done()) {
        // The create may have reached the engine: what it made is taken up.
        if (auto seen = lookOnceAnswered(docker::containerName(sid)); seen && seen->Status == "created") {
            log::linef("🔄 [Server {}] Antwort auf Container-Create verloren ({}) – Container {} erstellt, Start geht "
                       "weiter",
                       sid, created.error(), short_id(seen->ID));
            created = seen->ID;
        }
    }
    if (!created) {
        // No answer (or none that tells): a container may still stand.
        if (cctx.done() || engineCtx.done()) removeMade(docker::containerName(sid));
        return failStart(Error::wrap("container create failed", created.error()));
    }
    const std::string cid = *created;
    if (cctx.done()) {
        removeMade(cid);
        return failStart(cancelled(cctx));
    }
    log::linef("🐳 [Server {}] Container erstellt: {}", sid, short_id(cid));
    // Known from here on: a done text can arrive before the engine start
    // returns, and its statistics reader needs the id. A failure below
    // clears it again with the state "offline".
    run.SetID(cid);

    // A container that could not be followed never stays: without its
    // console (or a thread to read it) it would run under "starting" for good.
    run.CloseConsole();
    auto cs = attachForStart(sctx, cctx, engine, cid, sid);
    if (!cs) {
        log::linef("⚠️  [Server {}] Console-Attach fehlgeschlagen: {}", sid, cs.error());
        removeMade(cid);
        return failStart(Error::wrap("Console-Attach fehlgeschlagen", cs.error()));
    }
    auto stream = std::make_shared<docker::ConsoleStream>(std::move(*cs));
    run.SetConsole(stream);
    consoleBuffer->Clear();
    for (const auto& line : notPatchedLines) consoleBuffer->Push(line);
    if (auto st = Go([this, stream, texts = cond.texts] { streamConsoleOutput(stream, texts); }); !st) {
        run.CloseConsole();
        removeMade(cid);
        return failStart(Error::wrap("Console-Leser", st.error()));
    }

    auto startedSt = cctx.done() ? Status(fail(cancelled(cctx))) : rc->Start(engineCtx, cid);
    bool answerWasLost = false;
    if (!startedSt && answerLost(startedSt.error()) && !cctx.done()) {
        // The start may have reached the engine: a game it runs is followed
        // (its console reader attaches again by itself), one it does not
        // run goes, and the outcome says what Docker showed.
        auto seen = lookOnceAnswered(cid);
        if (seen && seen->Running && !cctx.done()) {
            log::linef("🔄 [Server {}] Antwort auf Container-Start verloren ({}) – Container {} läuft, wird verfolgt",
                       sid, startedSt.error(), short_id(cid));
            startedSt = ok();
            answerWasLost = true;
        } else {
            const std::string shown = seen ? fmt::format("Docker zeigt den Container {}", quote(seen->Status))
                                           : fmt::format("Docker antwortet nicht: {}", seen.error().text());
            startedSt = fail(Error::wrap_text(fmt::format("{} ({})", startedSt.error().text(), shown),
                                              startedSt.error()));
        }
    }
    if (!startedSt || cctx.done()) {
        // Failed, or cancelled while the engine started it: the container
        // goes, so that no start leaves one behind (Created or running).
        run.CloseConsole();
        removeMade(cid);
        if (!startedSt) return failStart(Error::wrap("container start failed", startedSt.error()));
        return failStart(cancelled(cctx));
    }

    run.SetID(cid);
    auto follow = [&]() -> Status {
        // What the game printed while the console's connection was broken.
        if (answerWasLost && !cond.texts.empty())
            if (auto st = Go([this, cid, texts = cond.texts] { findReadyInLog(*this, cid, texts); }); !st) return st;
        return followRun(cid, cond, abl->laufOrdner);
    };
    if (auto st = follow(); !st) {
        run.CloseConsole();
        removeMade(cid);
        return failStart(Error::wrap("Container-Überwachung", st.error()));
    }

    log::linef("▶️  [Server {}] Container gestartet: {}", sid, short_id(cid));
    return ok();
}

Status Server::followRun(const std::string& cid, const ReadyCondition& cond, const std::filesystem::path& laufOrdner) {
    if (!cond.named) {
        if (auto st = Go([this, cid, after = opts.readyFallback] { readyFallback(cid, after, {}); }); !st) return st;
    } else if (cond.timeout.count() > 0) {
        std::string names;
        for (const auto& t : cond.texts) names += (names.empty() ? "" : ", ") + quote(t);
        std::string why = names.empty() ? std::string("der Agent meldete nicht \"ready\"")
                                        : fmt::format("keine der Zeilen {} erschien", names);
        if (auto st = Go([this, cid, after = cond.timeout, why = std::move(why)] { readyFallback(cid, after, why); });
            !st)
            return st;
    }
    if (!laufOrdner.empty())
        if (auto st = Go([this, laufOrdner, sid = id] { hoereAufDenAgenten(*this, laufOrdner, sid); }); !st)
            return st;
    return Go([this, cid] { watchContainerExit(cid); });
}

Status Server::AdoptStart(const std::string& cid, bool created) {
    auto rc = hasRuntime ? rt->runtimeClient : nullptr;
    if (!rc) return fail("docker runtime client not initialized");
    auto& engine = rc->engine();
    const auto cur = Setup();
    const std::string doneString = cur->runtime ? cur->runtime->DoneString : std::string();
    // The readiness its job names, as the start built it from the package.
    protocol::Ready ready;
    if (cur->paket) {
        if (auto job = baueAuftrag(*this, cur->paket.get(), id)) ready = std::move(job->job.ready);
    }
    const ReadyCondition cond = readyCondition(doneString, ready);
    {
        std::unique_lock lk(mu);
        gameReady = false;
        readyNamed = cond.named;
    }
    SetState(StateStarting);
    run.SetID(cid);
    // As a start: a container that cannot be followed does not stay under "starting".
    auto giveUp = [&](Error why) -> Status {
        run.CloseConsole();
        (void)rc->Remove(ctx.with_timeout(kEngineAnswer), cid, true);
        SetState(StateOffline);
        return fail(std::move(why));
    };
    auto cs = attachForStart(ctx, ctx.with_timeout(kEngineAnswer), engine, cid, id);
    if (!cs) {
        log::linef("⚠️  [Server {}] Console-Attach fehlgeschlagen: {}", id, cs.error());
        return giveUp(Error::wrap("Console-Attach fehlgeschlagen", cs.error()));
    }
    auto stream = std::make_shared<docker::ConsoleStream>(std::move(*cs));
    run.SetConsole(stream);
    if (auto st = Go([this, stream, texts = cond.texts] { streamConsoleOutput(stream, texts); }); !st)
        return giveUp(Error::wrap("Console-Leser", st.error()));
    if (created) {
        if (auto st = rc->Start(ctx.with_timeout(kEngineAnswer), cid); !st)
            return giveUp(Error::wrap("container start failed", st.error()));
    }
    // Its ready line may have come while no daemon read the console; the
    // log also gives the console history back.
    if (auto st = Go([this, cid, texts = cond.texts] { findReadyInLog(*this, cid, texts, true); }); !st)
        return giveUp(Error::wrap("Container-Log", st.error()));
    std::filesystem::path laufOrdner = laufWurzel(*this) / id;
    std::error_code ec;
    if (!std::filesystem::is_directory(laufOrdner, ec)) laufOrdner.clear();
    if (auto st = followRun(cid, cond, laufOrdner); !st) return giveUp(Error::wrap("Container-Überwachung", st.error()));
    log::linef("▶️  [Server {}] Container übernommen: {}", id, short_id(cid));
    return ok();
}

void Server::readyFallback(std::string cid, std::chrono::nanoseconds after, std::string why) {
    if (!ctx.sleep_for(after)) return;
    // Only for the container this start made: a later start or a stop in
    // between must not be turned "running" by an old timer.
    if (!transitionIf(StateStarting, cid, StateRunning)) return;
    if (!why.empty())
        log::linef("⏱️  [Server {}] Bereitschaft nicht binnen {} gemeldet ({}) – gilt als gestartet", id,
                   format_duration(std::chrono::duration_cast<std::chrono::seconds>(after)), why);
    log::linef("✅ [Server {}] Container läuft (State: running, Fallback)", id);
    Go([this, cid] { streamDockerStats(cid); });
}

}  // namespace korvane::gameserver
