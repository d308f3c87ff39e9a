#include "gameserver/recovery.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/json_int.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "gameserver/auftrag_server.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/readiness.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/start.hpp"
#include "gameserver/stop_bounds.hpp"
#include "protocol/job.hpp"

namespace korvane::gameserver {

using json = nlohmann::json;

namespace {

// How long start-up waits for one engine answer: only a hang bound.
constexpr auto kEngineAnswer = std::chrono::seconds(60);

Context engineCtx() { return Context::background().with_timeout(kEngineAnswer); }

json parseConfig(const std::string& text) {
    if (text.empty()) return json::object();
    try {
        json cfg = json::parse(text);
        if (!cfg.is_object()) throw std::runtime_error("config_json ist kein JSON-Objekt");
        return cfg;
    } catch (const std::exception& e) {
        log::linef("      ⚠️  ConfigJSON parse error: {}", e.what());
        return json::object();
    }
}

// The settings a re-adopted server gets back: the stored start payload read
// as every start payload is (its package too: a restart writes a new job
// from it), with the row's paths and owner laid over it. The console text
// that marks readiness is kept only for a start still under way.
ServerSpec storedSpec(const StoredServerState* row, const std::string& id, const json& cfg, bool keepDoneString,
                      const std::string& base) {
    ServerSpec vorgabe = DecodeServerSpec(cfg, id, "recovery", base);
    if (row) {
        vorgabe.installPath = row->InstallPath;
        vorgabe.vserverPath = row->DataPath;
        vorgabe.systemUser = row->SystemUser;
    }
    if (vorgabe.runtime) {
        if (!keepDoneString) vorgabe.runtime->DoneString.clear();
        // A start payload's query type counts for nothing; the stored one is kept.
        const json* gd = json_member(cfg, "game_data");
        vorgabe.runtime->QueryType = json_text(gd->at("runtime"), "query_type");
    }
    return vorgabe;
}

// What the engine says about a server's container.
enum class Found { runs, created, ended, missing, unknown };

struct Look {
    Found found = Found::unknown;
    docker::ContainerInfo info;
    Error error;
};

Look lookAt(docker::Engine& engine, const std::string& name) {
    auto info = docker::InspectContainer(engineCtx(), engine, name);
    if (!info) return {info.error().is(Errc::not_found) ? Found::missing : Found::unknown, {}, info.error()};
    if (info->Running) return {Found::runs, *info, {}};
    if (info->Status == "created") return {Found::created, *info, {}};
    return {Found::ended, *info, {}};
}

// One server as the store knows it: its row, its accepted start, its start
// settings, or some of them.
struct Known {
    std::optional<StoredServerState> row;
    std::optional<StoredAcceptedStart> accepted;
    std::optional<StoredSetup> setup;
};

// The last state the daemon had of the server: the settings' record follows
// every change, the row only some.
std::string toldState(const Known& k) {
    if (k.setup) return k.setup->status;
    return k.row ? k.row->Status : std::string();
}

class Recovery {
public:
    Recovery(RecoveryStore& store, docker::Engine& engine, Manager& manager)
        : store_(store), engine_(engine), manager_(manager) {}

    void server(const std::string& id, const Known& k, Recovered& out) {
        const std::string name = docker::containerName(id);
        const std::string status = k.row ? k.row->Status : std::string();
        const bool rowed = k.row && (status == "running" || status == "starting" || status == "stopping" ||
                                     status == "crashed" || status == "stopped");
        if (k.row && !rowed && !k.accepted && !k.setup) return;  // any other status: nothing
        if (status == "running" || k.accepted || k.setup)
            log::linef("   🐳 Server {}: Prüfe Docker Container '{}'...", id, name);
        const Look look = lookAt(engine_, name);
        switch (look.found) {
            case Found::unknown:
                // Nothing is known about the container: row and accepted start stay.
                log::linef("      ⚠️  Server {}: Docker antwortet nicht, Status bleibt unverändert: {}", id, look.error);
                return;
            case Found::runs:
            case Found::created: {
                // A start under way: its readiness was never seen, or the
                // container was only made. Also what a row "stopped" or
                // "crashed" claims does not leave a running container alone.
                const bool underWay = look.found == Found::created || k.accepted || status == "starting" ||
                                      toldState(k) == StateStarting ||
                                      (status == "stopping" && look.found == Found::created);
                adopt(id, k, look, underWay, out);
                return;
            }
            case Found::ended:
            case Found::missing:
                ended(id, k, look, out);
                return;
        }
    }

private:
    void adopt(const std::string& id, const Known& k, const Look& look, bool underWay, Recovered& out) {
        const std::string cid = look.info.ID;
        if (look.found == Found::runs)
            log::linef("      ✅ Container läuft (ID: {}), reattache Server...", short_id(cid));
        else
            log::linef("      ▶️  Container {} nur erstellt – der Start geht weiter", short_id(cid));
        // The settings' record holds every start's keys; an accepted start
        // or the row only the last one's.
        std::string cfg = k.setup ? k.setup->payloadJSON
                          : k.accepted ? k.accepted->PayloadJSON
                          : k.row ? k.row->ConfigJSON : std::string();
        // No start settings with an image kept (the release before this one
        // kept none): what the run shows fills in the stop and the image.
        if (look.found == Found::runs) {
            json known = parse_json_bounded(cfg);
            if (json filled = recordFromRun(manager_.services(), id, look.info,
                                            known.is_discarded() ? json::object() : std::move(known));
                !filled.is_null())
                cfg = filled.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        auto s = rebuildServer(manager_, id, cfg, k.row ? &*k.row : nullptr, underWay);
        Recovered::Item item{id, underWay ? Recovered::Kind::starting : Recovered::Kind::running, s,
                             k.accepted ? k.accepted->Token : std::string(), {}};
        if (!underWay) {
            s->SetContainerID(cid);
            s->SetState(StateRunning);
            manager_.Add(s);
            s->ReattachRunningContainer();
            if (k.row && k.row->Status != "running") (void)store_.UpdateServerStatus(id, "running");
            log::linef("      ✅ Server {} erfolgreich reattached (Container: {})", id, short_id(cid));
            out.items.push_back(std::move(item));
            return;
        }
        manager_.Add(s);
        if (auto st = s->AdoptStart(cid, look.found == Found::created); !st) {
            log::linef("      ❌ Server {}: Start nicht fortsetzbar: {}", id, st.error());
            if (k.row) (void)store_.UpdateServerStatus(id, "stopped");
            item.kind = Recovered::Kind::failed;
            item.error = st.error().text();
            out.items.push_back(std::move(item));
            return;
        }
        if (k.row && k.row->Status != "starting") (void)store_.UpdateServerStatus(id, "starting");
        log::linef("      ✅ Server {} übernommen, Start läuft (Container: {})", id, short_id(cid));
        out.items.push_back(std::move(item));
    }

    void ended(const std::string& id, const Known& k, const Look& look, Recovered& out) {
        const std::string status = k.row ? k.row->Status : std::string();
        // What Docker shows of a game the dashboard saw up: an end with exit
        // code 0 (or one while it stopped) is a stop, any other end a crash.
        const std::string told = toldState(k);
        const bool cleanEnd = told == StateStopping || (look.found == Found::ended && look.info.ExitCode == 0);
        const bool wasUp = told == StateRunning || told == StateStarting || told == StateStopping;
        if (status == "running") {
            log::linef("      ❌ Container nicht laufend, markiere als {}", cleanEnd ? "stopped" : "crashed");
            (void)store_.UpdateServerStatus(id, cleanEnd ? "stopped" : "crashed");
        } else if (status == "starting" || status == "stopping") {
            log::linef("   ⚠️  Server {}: Hängender State '{}', setze auf 'stopped'", id, status);
            (void)store_.UpdateServerStatus(id, "stopped");
        } else if (status == "crashed" || status == "stopped") {
            if (look.found == Found::missing) {
                log::linef("   🗑️  Server {}: Status '{}', kein Container → Orphan-Eintrag wird gelöscht", id,
                           status);
                (void)store_.DeleteServerState(id);
            } else {
                log::linef("   ⏸️  Server {}: Status '{}', Container existiert noch", id, status);
            }
        }
        // The start the dashboard was told was accepted ended with the last
        // run: it learns that it failed (an ended container was told by its
        // exit watch, or never ran).
        if (k.accepted) {
            log::linef("   ❌ Server {}: angenommener Start ohne Ergebnis – melde Fehlschlag", id);
            out.items.push_back({id, Recovered::Kind::failed, nullptr, k.accepted->Token, std::string(kStartInterrupted)});
        } else if (wasUp) {
            // The dashboard still shows it up: it learns how it ended.
            Recovered::Item item{id, cleanEnd ? Recovered::Kind::stopped : Recovered::Kind::crashed, nullptr, {}, {}};
            if (!cleanEnd) {
                item.error = look.found == Found::missing
                                 ? std::string(kContainerGone)
                                 : fmt::format("Process exited with code {}", look.info.ExitCode);
                if (look.found == Found::ended) item.exitCode = look.info.ExitCode;
            }
            log::linef("   💥 Server {}: war '{}', Container {} → melde {}", id, told,
                       look.found == Found::missing ? "fehlt" : fmt::format("beendet (ExitCode {})", look.info.ExitCode),
                       cleanEnd ? "stopped" : "crashed");
            out.items.push_back(std::move(item));
        }
        if (k.setup && wasUp) (void)store_.SetSetupStatus(id, cleanEnd ? StateOffline : StateCrashed);
    }

    RecoveryStore& store_;
    docker::Engine& engine_;
    Manager& manager_;
};

// A path as written, its "//", "." and ".." folded, with one "/" at its end.
std::string folderPrefix(const std::string& path) {
    std::string p = std::filesystem::path(path).lexically_normal().string();
    if (!p.ends_with('/')) p += '/';
    return p;
}

// Whether one of the container's mounts comes from below base: an install
// or step container always mounts the folder of its server. Both sides are
// compared folded: a base folder configured with a "/" at its end is the
// same folder.
bool mountsFrom(const json& c, const std::string& base) {
    const json* mounts = json_member(c, "Mounts");
    if (!mounts || !mounts->is_array()) return false;
    const std::string prefix = folderPrefix(base);
    for (const auto& m : *mounts)
        if (const std::string src = folderPrefix(json_text(m, "Source"));
            src.size() > prefix.size() && src.starts_with(prefix))
            return true;
    return false;
}

// The containers of installs and recipe steps the last run left over this
// daemon's server folders: removed; the servers they belonged to, each once.
std::vector<std::string> sweepInstallContainers(docker::Engine& engine, const std::string& base) {
    std::vector<std::string> servers;
    auto list = engine.ContainerList(engineCtx(), true,
                                     docker::Filters{{"label", {std::string(docker::kLabelManaged) + "=true",
                                                                std::string(docker::kLabelType) + "=install"}}});
    if (!list) {
        log::linef("⚠️  Install-Container nicht auflistbar: {}", list.error());
        return servers;
    }
    if (!list->is_array()) return servers;
    std::set<std::string> seen;
    for (const auto& c : *list) {
        const std::string cid = json_text(c, "Id");
        std::string sid;
        if (const json* labels = json_member(c, "Labels"); labels && labels->is_object())
            sid = json_text(*labels, docker::kLabelServerID);
        if (cid.empty() || !mountsFrom(c, base)) continue;
        if (auto st = engine.ContainerRemove(engineCtx(), cid, true); !st && !st.error().is(Errc::not_found)) {
            log::linef("⚠️  Übrig gebliebener Install-Container {} nicht entfernt: {}", short_id(cid), st.error());
            continue;
        }
        log::linef("🗑️  Übrig gebliebener Install-Container {} (Server {}) entfernt", short_id(cid), sid);
        if (!sid.empty() && seen.insert(sid).second) servers.push_back(sid);
    }
    return servers;
}

// A job file is a few KiB; the game can write to its folder, so more is no job.
constexpr std::size_t kMaxJobFile = 1 << 20;

// The stop that the job file of the server's last start names. The run
// folder is the game's to write: the file is opened below the run root
// without following a link, read only when regular and within its bound.
std::optional<protocol::Stop> jobStop(const Runtime& rt, const std::string& id) {
    const auto root = laufWurzel(rt);
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::nullopt;
    const std::string rel = id + "/job.json";
    auto looked = open_regular_beneath(dir.get(), rel, LastLink::keep);
    if (!looked || !looked->fd) return std::nullopt;
    auto text = read_fd(looked->fd.get(), rel, kMaxJobFile);
    if (!text || !json_depth_within(*text)) return std::nullopt;
    auto job = protocol::DecodeJob(*text);
    if (!job) {
        log::linef("⚠️  Server {}: Auftrag {} nicht lesbar: {}", id, rel, job.error());
        return std::nullopt;
    }
    return job->stop;
}

// The stop time-out the dashboard last gave the server (its record's, else
// the default), within the ceiling: what a job file may name at most.
std::int64_t lastGivenStopTimeout(const json* runtime, const std::string& id) {
    std::int64_t t = 0;
    if (const json* f = runtime && runtime->is_object() ? json_member(*runtime, "stop_timeout_sec") : nullptr;
        f && f->is_number())
        if (auto w = json_integer(*f)) t = w->value;
    if (t > 0) return boundStopTimeout(t, id, "Start-Einstellungen");
    return std::min(kDefaultStopTimeoutSec, StopTimeoutCeiling());
}

// A job's stop sequence as the daemon's stop carries it out: its first step
// the stop can take itself (a console command or a signal) with that step's
// time-out, never above `most` (the game writes the file). "save" and "rcon:"
// steps are left to the game's init. sigint is sent as the engine's stop signal.
json runtimeOfStop(const protocol::Stop& stop, const std::string& id, std::int64_t most) {
    for (const auto& step : stop.sequence) {
        json rt = json::object();
        if (step.step.starts_with("command:") && step.step.size() > 8) {
            rt["stop_mode"] = "console_command";
            rt["stop_command"] = step.step.substr(8);
        } else if (step.step == "sigterm" || step.step == "sigint") {
            rt["stop_mode"] = "sigterm";
        } else if (step.step == "sigkill") {
            rt["stop_mode"] = "sigkill";
        } else {
            continue;
        }
        if (step.timeout_sec > most) {
            log::linef("⚠️  Server {}: Stop-Timeout {}s aus {} über dem vom Dashboard gegebenen – gekürzt auf {}s", id,
                       step.timeout_sec, fmt::format(".run/{}/job.json", id), most);
            rt["stop_timeout_sec"] = most;
        } else if (step.timeout_sec > 0) {
            rt["stop_timeout_sec"] = step.timeout_sec;
        }
        return rt;
    }
    return nullptr;
}

}  // namespace

json recordFromRun(const Runtime& rt, const std::string& id, const docker::ContainerInfo& info, json known) {
    if (!known.is_object()) known = json::object();
    const json* gd = json_member(known, "game_data");
    // Every start of this release names its image: its settings stand as they are.
    if (gd && gd->is_object() && !json_text(*gd, "docker_image").empty()) return nullptr;
    const json* rtObj = gd && gd->is_object() ? json_member(*gd, "runtime") : nullptr;
    const bool hasStop = rtObj && rtObj->is_object() && !json_text(*rtObj, "stop_mode").empty();
    bool laid = false;
    if (!info.Image.empty()) {
        known["game_data"]["docker_image"] = info.Image;
        laid = true;
    }
    if (!hasStop) {
        if (auto stop = jobStop(rt, id)) {
            if (json r = runtimeOfStop(*stop, id, lastGivenStopTimeout(rtObj, id)); !r.is_null()) {
                json& target = known["game_data"]["runtime"];
                if (!target.is_object()) target = json::object();
                for (auto it = r.begin(); it != r.end(); ++it) target[it.key()] = it.value();
                laid = true;
            }
        }
    }
    if (!laid) return nullptr;
    known["server_id"] = id;
    const json* g = json_member(known, "game_data");
    const json* r = json_member(*g, "runtime");
    log::linef("📝 Server {}: keine Start-Einstellungen gespeichert – aus dem Lauf übernommen (Image: {}, Stop: {})", id,
               quote(json_text(*g, "docker_image")), quote(r ? json_text(*r, "stop_mode") : std::string()));
    rememberSetup(rt, id, known);
    return known;
}

void rememberSetup(const Runtime& rt, const std::string& id, const json& payload) {
    const auto& setups = rt.store.setups;
    if (!setups || !payload.is_object()) return;
    // Read, laid over and written as one step per daemon: two starts at once
    // must not lose each other's keys.
    static std::mutex setupsMu;
    std::lock_guard lk(setupsMu);
    json merged = json::object();
    if (auto old = setups->GetSetup(id); old && *old) {
        try {
            merged = json::parse((*old)->payloadJSON);
        } catch (const std::exception&) {
            merged = json::object();
        }
        if (!merged.is_object()) merged = json::object();
    }
    for (auto it = payload.begin(); it != payload.end(); ++it)
        if (!it.value().is_null()) merged[it.key()] = it.value();
    if (auto st = setups->SaveSetup(id, merged.dump(-1, ' ', false, json::error_handler_t::replace)); !st)
        log::linef("⚠️  Server {}: Start-Einstellungen nicht gespeichert (nach einem Neustart des Daemons fehlen sie): {}",
                   id, st.error());
}

std::shared_ptr<Server> rebuildServer(Manager& manager, const std::string& id, const std::string& payloadJSON,
                                      const StoredServerState* row, bool keepDoneString) {
    json cfg = parseConfig(payloadJSON);
    std::string name = row && row->MySQLID ? fmt::format("Server-{}", *row->MySQLID) : id;
    const json* type = json_member(cfg, "game_type");
    const std::string gameType = type && type->is_string() ? type->get<std::string>() : "unknown";
    auto s = manager.NewServer(id, name, gameType);
    s->SetSetup(storedSpec(row, id, cfg, keepDoneString, baseDirectory(manager.services())));
    return s;
}

void tellEnded(const events::SenderSlot& events, const std::string& id, bool crashed, const std::string& error,
               std::optional<std::int64_t> exitCode) {
    if (!crashed) {
        (void)events::sendStatus(events, Context::background(), id, "stopped", {.timestamp = unix_seconds()});
        return;
    }
    json p{{"server_id", id}, {"error", error}, {"timestamp", unix_seconds()}};
    if (exitCode) p["exit_code"] = *exitCode;
    (void)events.Send("gameserver", "crashed", p);
}

namespace {
// The daemon's notes of installs under way: beside the server folders, a
// name no server id takes (ids are plain names without a leading dot).
std::filesystem::path installsUnderwayDir(const Runtime& rt) {
    if (!rt.volumes) return {};
    return std::filesystem::path(rt.volumes->BaseDir()) / ".installs-underway";
}
}  // namespace

InstallUnderway::InstallUnderway(const Runtime& rt, std::string serverID) {
    const auto dir = installsUnderwayDir(rt);
    if (dir.empty() || !CheckServerID(serverID)) return;
    Status st = make_dirs(dir, 0700);
    if (st) st = write_file_atomic(dir / serverID, "", {});
    if (!st) {
        log::linef("⚠️  Server {}: laufende Installation nicht vermerkt (ein Abbruch wird nicht gemeldet): {}", serverID,
                   st.error());
        return;
    }
    file_ = dir / serverID;
}

InstallUnderway::~InstallUnderway() {
    if (file_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

std::vector<std::string> takeInstallsUnderway(const Runtime& rt) {
    std::vector<std::string> ids;
    const auto dir = installsUnderwayDir(rt);
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return ids;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string id = e.path().filename().string();
        std::error_code rm;
        std::filesystem::remove(e.path(), rm);
        if (CheckServerID(id)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

Recovered recoverServerStates(RecoveryStore& store, docker::Engine& engine, Manager& manager) {
    Recovered out;
    log::line("🔄 Lade Gameserver-States aus Datenbank...");
    auto rows = store.GetAllServerStates();
    const bool listed = rows.has_value();
    if (!rows) log::linef("⚠️  Warnung: Server-States konnten nicht geladen werden: {}", rows.error());
    else log::linef("📦 {} Server-States in DB gefunden", rows->size());
    auto accepted = store.GetAcceptedStarts();
    if (!accepted) log::linef("⚠️  Warnung: angenommene Starts konnten nicht geladen werden: {}", accepted.error());
    else if (!accepted->empty()) log::linef("📦 {} angenommene Starts ohne Ergebnis gefunden", accepted->size());

    // In the store's order (newest row first), then the accepted starts of
    // servers without a row.
    std::vector<std::string> order;
    std::map<std::string, Known> known;
    if (rows)
        for (auto& r : *rows) {
            auto [it, fresh] = known.try_emplace(r.ServerID);
            if (!fresh) continue;
            it->second.row = std::move(r);
            order.push_back(it->first);
        }
    if (accepted)
        for (auto& a : *accepted) {
            auto [it, fresh] = known.try_emplace(a.ServerID);
            if (fresh) order.push_back(it->first);
            it->second.accepted = std::move(a);
        }
    // Then the servers only their start settings name (started by a command,
    // which writes no row).
    if (auto setups = store.GetServerSetups(); !setups) {
        log::linef("⚠️  Warnung: Start-Einstellungen konnten nicht geladen werden: {}", setups.error());
    } else {
        for (auto& st : *setups) {
            auto [it, fresh] = known.try_emplace(st.serverID);
            if (fresh) order.push_back(it->first);
            it->second.setup = std::move(st);
        }
    }
    Recovery rec(store, engine, manager);
    for (const auto& id : order) rec.server(id, known[id], out);

    if (const auto& volumes = manager.services().volumes)
        out.interruptedInstalls = sweepInstallContainers(engine, volumes->BaseDir());
    // Also those cut before their first step container existed.
    for (auto& id : takeInstallsUnderway(manager.services()))
        if (std::find(out.interruptedInstalls.begin(), out.interruptedInstalls.end(), id) ==
            out.interruptedInstalls.end())
            out.interruptedInstalls.push_back(std::move(id));
    for (const auto& id : out.interruptedInstalls)
        log::linef("   ❌ Server {}: Installation unterbrochen – melde Fehlschlag", id);
    if (listed) log::line("✅ State Recovery abgeschlossen");
    return out;
}

Recovered::~Recovered() { End(); }

void Recovered::End() {
    if (handBack_.joinable()) {
        handBackCtx_.cancel();
        handBack_.join();
    }
}

void Recovered::Tell(const events::SenderSlot& events, ReadinessWatch& watch, std::chrono::nanoseconds readyTimeout,
                     Manager& manager) {
    static constexpr StartAwaitOptions kLines{std::nullopt, "", "[recovery]"};
    for (auto& item : items) {
        const std::string id = item.serverID;
        auto endAccepted = [st = store, id, token = item.token] {
            if (!token.empty() && st.endAccepted) st.endAccepted(id, token);
        };
        if (item.kind == Kind::failed) {
            (void)events::sendStatus(events, Context::background(), id, "error", {.error = item.error});
            endAccepted();
            continue;
        }
        if (item.kind == Kind::crashed || item.kind == Kind::stopped) {
            tellEnded(events, id, item.kind == Kind::crashed, item.error, item.exitCode);
            continue;
        }
        // The state it is in now: it may have moved on since it was found.
        std::string now = item.server->State();
        if (now == StateOffline) now = "stopped";
        (void)events::sendStatus(events, Context::background(), id, now);
        if (now == StateRunning) manager.ToldRunning(id);
        // Told once: a start that became ready meanwhile (its ready line was
        // in the log) needs no wait that would tell "running" again.
        if (item.kind == Kind::running || now != StateStarting) {
            if (item.kind == Kind::starting && now == StateRunning && store.setStatus) store.setStatus(id, "running");
            endAccepted();
            continue;
        }
        // As a start's outcome: running once ready (or still up when the
        // wait runs out); a server that went down was told by its exit watch.
        watch.Watch(Context::background(), item.server, readyTimeout,
                    [&events, &manager, s = item.server, id, endAccepted, setStatus = store.setStatus](
                        const Status& ready, bool limit) {
                        const auto how = readinessOf(*s, id, kLines, ready, limit);
                        endAccepted();
                        if (how == Readiness::down) return;
                        if (setStatus) setStatus(id, "running");
                        (void)events::sendStatus(events, Context::background(), id, "running");
                        // The registration's check need not tell it again.
                        manager.ToldRunning(id);
                    });
    }
    items.clear();

    for (const auto& id : interruptedInstalls)
        (void)events.Send("install", "failed", json{{"server_id", id}, {"error", std::string(kInstallInterrupted)}});
    if (interruptedInstalls.empty()) return;
    // The install's last step, handing the files to the container user, never ran.
    auto volumes = manager.services().volumes;
    if (!volumes) return;
    auto handBack = [volumes](const std::vector<std::string>& ids, const Context& c) {
        for (const auto& id : ids) {
            if (c.done()) return;
            if (auto st = volumes->ChownServerFiles(c, id); !st)
                log::linef("⚠️  Server {}: Dateien nach unterbrochener Installation nicht übergeben: {}", id,
                           st.error());
        }
    };
    auto made = startThread("install hand-back", handBack, interruptedInstalls, handBackCtx_);
    if (made) {
        handBack_ = std::move(*made);
    } else {
        // No thread for it (the host's limit): the files are handed back here, before the start-up goes on.
        log::linef("⚠️  Dateien unterbrochener Installationen werden ohne eigenen Task übergeben: {}", made.error());
        handBack(interruptedInstalls, handBackCtx_);
    }
    interruptedInstalls.clear();
}

}  // namespace korvane::gameserver
