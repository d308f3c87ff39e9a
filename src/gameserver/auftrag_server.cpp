/*
 * Deposits the job of a server's next start in its run folder and then listens to the agent in the
 * container through a socket in that same folder. legeAuftragAb builds and writes the job and
 * clears the old socket; hoereAufDenAgenten waits for the new socket, connects and passes the
 * messages to meldungVomAgenten, which turns them into log lines, a state change and readiness
 * events. The deposit has to come first, since a socket left over from the previous run would
 * satisfy the wait. The map zuhoerer, shared by all servers, lets a newer start or
 * BeendeAgentListener cancel a server's current listener.
 */
#include "gameserver/auftrag_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "filesystem/quota.hpp"
#include "gameserver/agent/agent.hpp"
#include "gameserver/auftrag/auftrag.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/server.hpp"
#include "gameserver/server_spec.hpp"
#include "pkgspec/paket.hpp"

namespace korvane::gameserver {

using nlohmann::json;

namespace {

// The current listener of each server. A new start's listener cancels the
// previous one, which may still be waiting for a socket that the new init
// is about to create.
struct Zuhoerer {
    // Derived from the server's context: cancelling it ends this listener alone, while the end of
    // the server ends it as well.
    Context ctx;
};
std::mutex zuhoererMu;  // guards zuhoerer
// The key is only compared, not dereferenced. Shared ownership lets a canceller use an entry after
// it released the lock, even if the listener erases it meanwhile.
std::map<const Server*, std::shared_ptr<Zuhoerer>> zuhoerer;

// gestartet only grows, while laufend goes up in meldeAn and down in meldeAb, so every way out of
// a listener has to pass meldeAb exactly once.
std::atomic<std::uint64_t> gestartet{0};
std::atomic<std::uint64_t> laufend{0};

// Puts the new listener into the server's slot and cancels the one it displaces. For a server
// without an entry the lookup creates a null slot, so there is nothing to cancel.
std::shared_ptr<Zuhoerer> meldeAn(Server& s) {
    ++gestartet;
    ++laufend;
    auto neu = std::make_shared<Zuhoerer>(Zuhoerer{s.Ctx().with_cancel()});
    std::shared_ptr<Zuhoerer> alt;
    {
        std::lock_guard lock(zuhoererMu);
        auto& slot = zuhoerer[&s];
        alt = std::move(slot);
        slot = neu;
    }
    // Cancelled after the lock is released, so the listener woken by it can enter meldeAb without
    // waiting for this thread.
    if (alt) alt->ctx.cancel();
    return neu;
}

void meldeAb(Server& s, const std::shared_ptr<Zuhoerer>& z) {
    z->ctx.cancel();
    {
        std::lock_guard lock(zuhoererMu);
        // Erases the entry only while it is still this listener's own. If B has replaced A, the
        // late meldeAb of A finds B in the slot and leaves it there.
        if (auto it = zuhoerer.find(&s); it != zuhoerer.end() && it->second == z) zuhoerer.erase(it);
    }
    --laufend;
}

}  // namespace

// Only cancels; the entry stays in the map until the cancelled listener itself reaches meldeAb.
void BeendeAgentListener(const Server& s) {
    std::shared_ptr<Zuhoerer> z;
    {
        std::lock_guard lock(zuhoererMu);
        if (auto it = zuhoerer.find(&s); it != zuhoerer.end()) z = it->second;
    }
    if (z) z->ctx.cancel();
}

// The two counters are read one after the other, so the pair is not one snapshot while listeners
// start or end.
AgentListenerZaehler agentListenerZaehler() { return {gestartet.load(), laufend.load()}; }

std::filesystem::path laufWurzel(const Runtime& rt) {
    if (rt.volumes) return std::filesystem::path(rt.volumes->BaseDir()) / ".run";
    return std::filesystem::path(std::string(auftrag::kStandardLaufWurzel));
}

std::filesystem::path laufWurzel(const Server& s) {
    if (s.HasRuntime()) return laufWurzel(s.services());
    return std::filesystem::path(std::string(auftrag::kStandardLaufWurzel));
}

// Opens the run root by path and the run folder relative to it, then works on the open descriptor.
// A link in the folder's place makes openat fail with something other than ENOENT, so it is
// returned as an error and not as a missing folder.
Status laufOrdnerInsProjekt(const std::filesystem::path& laufOrdner, std::uint32_t id) {
    auto fehler = [&](const std::filesystem::path& p) {
        return fail(Error(fmt::format("open {}: {}", p.string(), std::strerror(errno)), Errc::io));
    };
    const auto wurzel = laufOrdner.parent_path();
    UniqueFd root(::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return errno == ENOENT ? ok() : fehler(wurzel);
    // Written from inside the container: a link in its place is not followed.
    UniqueFd dir(::openat(root.get(), laufOrdner.filename().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return errno == ENOENT ? ok() : fehler(laufOrdner);
    return filesystem::SetzeProjektIDImBaum(dir.get(), laufOrdner.string(), id);
}

namespace {
// The project id of the server's files folder; 0 without one.
std::uint32_t projektDerServerDateien(const Server& s, const std::string& serverId) {
    if (!s.HasRuntime()) return 0;
    auto vm = s.services().volumes;
    if (!vm) return 0;
    // A folder that cannot be opened also gives 0, and legeAuftragAb then leaves the run folder's
    // project id as it is.
    UniqueFd fd(::open(vm->ServerFilesPath(serverId).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? filesystem::ProjektIDVon(fd.get()) : 0;
}
}  // namespace

// 0 stands for "no port" and makes baueAuftrag leave the entry out.
std::int64_t portNummer(const json& value) {
    if (value.is_object()) return docker::containerPortOf(value).value_or(0);
    return docker::toPortInt(value);
}

// Reads ports, environment and settings through one setup handle. A table that is absent or not a
// JSON object counts as empty and is no error.
Result<auftrag::Gebaut> baueAuftrag(const Server& s, const pkgspec::Paket* paket, const std::string& serverId) {
    const auto setup = s.Setup();
    pkgspec::PortTabelle ports;
    // Entries without a usable port are skipped: {"game": 25565, "query": 0} leaves only "game" in
    // the table.
    if (const auto& p = setup->ports; p && p->is_object())
        for (auto it = p->begin(); it != p->end(); ++it)
            if (auto n = portNummer(*it); n > 0) ports[it.key()] = n;
    pkgspec::Tabelle env;
    if (const auto& e = setup->envVariables; e && e->is_object())
        for (auto it = e->begin(); it != e->end(); ++it) env[it.key()] = value_text(*it);
    const pkgspec::Tabelle settings = setup->settings.value_or(pkgspec::Tabelle{});

    return auftrag::Baue(paket, serverId, ports, settings, env, pkgspec::Tabelle{});
}

// A failure to build or write the job ends the deposit with an error. A failure with the project
// id or the old socket is only logged, and the deposit still succeeds.
Result<Abgelegt> legeAuftragAb(Server& s, const pkgspec::Paket* paket, const std::string& serverId) {
    auto gebaut = baueAuftrag(s, paket, serverId);
    if (!gebaut) return fail(gebaut.error());

    // The owner 1000:1000 applies only while no configuration is loaded.
    std::int64_t uid = 1000, gid = 1000;
    if (auto cfg = config::Get()) std::tie(uid, gid) = config::HostFileOwner(cfg->System);

    auto ordner = auftrag::Lege(laufWurzel(s), &gebaut->job, uid, gid);
    if (!ordner) return fail(ordner.error());

    // One limit for the server's files and what the game writes to its run folder.
    if (auto id = projektDerServerDateien(s, serverId); id != 0)
        if (auto st = laufOrdnerInsProjekt(*ordner, id); !st)
            log::linef("⚠️  [Server {}] Laufordner nicht unter der Platzgrenze: {}", serverId, st.error());

    // A socket of the previous run would be found by the new listener
    // before the new init has replaced it.
    if (auto st = auftrag::EntferneAltenSocket(*ordner); !st)
        log::linef("⚠️  [Server {}] Alter Agent-Socket nicht entfernbar: {}", serverId, st.error());
    // Taken out of gebaut only now, because Lege needed the whole job above.
    return Abgelegt{std::move(*ordner), std::move(gebaut->hinweise), std::move(gebaut->job.ready)};
}

// Looks before it checks the deadline, so even a socketWait of zero gets one look. With the
// defaults, 100 ms and 30 s, that is about 300 looks.
bool warteAufSocket(const Context& ctx, const std::filesystem::path& sock, const AgentOptions& opts) {
    const auto ende = Context::clock::now() + opts.socketWait;
    for (;;) {
        struct stat st{};
        if (::lstat(sock.c_str(), &st) == 0) return true;
        if (Context::clock::now() >= ende) return false;
        if (!ctx.sleep_for(opts.poll)) return false;
    }
}

namespace {

// The payload within the bound: texts cut; should the whole still be too
// large (many keys), only the keys this daemon reads stay, and "hinweis"
// says the cut.
json begrenzteNutzlast(const json& von, const std::string& serverId, const std::string& hinweis,
                       const AusgabeGrenze& grenze) {
    // Numbers and booleans pass unchanged. An oversized object or array becomes the cut text of
    // its JSON, so its type changes to string.
    auto kurz = [&](const json& v) {
        if (v.is_string()) return json(grenze.Kuerze(v.get_ref<const std::string&>()));
        if (v.is_structured() && v.dump().size() > grenze.werte().maxBytes) return json(grenze.Kuerze(v.dump()));
        return v;
    };
    json payload = json::object();
    if (von.is_object())
        for (auto it = von.begin(); it != von.end(); ++it) payload[it.key()] = kurz(*it);
    // Set after the copy, so a "server_id" sent by the agent is overwritten.
    payload["server_id"] = serverId;
    if (!hinweis.empty()) payload["hinweis"] = grenze.Kuerze(hinweis);
    // With a text bound of 4096 bytes the whole may reach 16384; five texts of full length exceed
    // that and lead to the short form.
    if (payload.dump().size() <= 4 * grenze.werte().maxBytes) return payload;
    json knapp = json::object();
    for (const char* key : {"stage", "exit_code"})
        if (auto it = payload.find(key); it != payload.end()) knapp[key] = *it;
    knapp["server_id"] = serverId;
    std::string h = payload.value("hinweis", std::string());
    if (!h.ends_with(kGekuerzt)) h += kGekuerzt;
    knapp["hinweis"] = std::move(h);
    return knapp;
}

void sageVerworfen(Server& s, const std::string& serverId, std::int64_t n, const AusgabeGrenze::Werte& w) {
    log::linef("⚠️  [Server {}] Agent: {} Meldungen verworfen (mehr als {} je {})", serverId, n, w.proFenster,
               format_duration(w.fenster));
    schickeBereitschaft(s, json{{"server_id", serverId},
                                {"hinweis", fmt::format("[KorvDaemon] {} Agent-Meldungen verworfen — zu viele pro "
                                                        "Sekunde",
                                                        n)}});
}

}  // namespace

// The retry step is the window divided by the allowed states: 1 s / 20 gives 50 ms. The inner max
// prevents a division by zero, and the floor of 1 ms keeps the wait from spinning when the rate is
// very high.
AgentGrenze::AgentGrenze(const AgentOptions& opts, Context ctx)
    : fortschritt_(opts.meldungen),
      zustand_(opts.zustaendeProFenster, opts.zustandsFenster),
      schritt_(std::max<std::chrono::nanoseconds>(opts.zustandsFenster / std::max(opts.zustaendeProFenster, 1),
                                                   std::chrono::milliseconds(1))),
      ctx_(std::move(ctx)) {}

// Blocks the caller, which holds back the reading of further messages. If the context ends, it
// returns without a free turn and the state message still goes out.
void AgentGrenze::WarteAufZustand() {
    while (!zustand_.Allow())
        if (!ctx_.sleep_for(schritt_)) return;
}

// Folder, id and options are taken by value because the task can outlive its caller.
void hoereAufDenAgenten(Server& s, std::filesystem::path laufOrdner, std::string serverId, AgentOptions opts) {
    auto ich = meldeAn(s);
    const Context& ctx = ich->ctx;
    const std::filesystem::path sock = laufOrdner / std::string(auftrag::kAgentSocket);

    // Taken before the wait, so waiting and connecting share one time budget: a socket that
    // appears after 29 of 30 seconds leaves one second for refused connects.
    const auto ende = Context::clock::now() + opts.socketWait;
    if (!warteAufSocket(ctx, sock, opts)) {
        // Superseded by a newer start or the server destroyed: nothing to report.
        if (!ctx.done())
            log::linef("⚠️  [Server {}] Agent-Socket kam nicht ({}) — der Server läuft, aber die Bereitschaftsstufen "
                       "bleiben unbekannt",
                       serverId, sock.string());
        meldeAb(s, ich);
        return;
    }
    {
        // Declared before the client, so it is destroyed after it; the message callback holds a
        // reference to it.
        AgentGrenze grenze(opts, ctx);
        agent::Client client(sock.string(), [&s, serverId, &grenze](const agent::AgentMessage& m) {
            meldungVomAgenten(s, serverId, m, grenze);
        });
        Context verbindung = ctx.with_cancel();
        // The init binds its socket before it listens on it: a connect in
        // between is refused, and is tried again within the socket's wait.
        auto st = client.Verbinde(verbindung);
        // Only a busy error is tried again; any other ends the listener at once. The sleep is part
        // of the condition, so a cancelled context stops the loop too.
        while (!st && st.error().code() == Errc::busy && Context::clock::now() < ende && ctx.sleep_for(opts.poll))
            st = client.Verbinde(verbindung);
        if (!st) {
            log::linef("⚠️  [Server {}] Agent nicht erreichbar: {}", serverId, st.error());
        } else {
            log::linef("👂 [Server {}] Am Agenten — Bereitschaftsstufen kommen jetzt an", serverId);
            // The task stays here for the life of the connection; a cancel from meldeAn or
            // BeendeAgentListener gets through by way of ctx.
            client.WarteAufEnde(ctx);
            (void)client.Schliesse();
        }
        verbindung.cancel();
        auto& fortschritt = grenze.Fortschritt();
        // Drops are otherwise told only before the next message let through. If 50 progress lines
        // arrive at once with 20 allowed and the connection then ends, the last 30 are reported
        // here.
        if (auto n = fortschritt.Rest(); n > 0) sageVerworfen(s, serverId, n, fortschritt.werte());
    }
    meldeAb(s, ich);
}

void schickeBereitschaft(Server& s, const json& payload) {
    if (!s.HasRuntime()) return;
    (void)s.services().events->Send("gameserver", "readiness", payload);
}

void meldungVomAgenten(Server& s, const std::string& serverId, const agent::AgentMessage& m, AgentGrenze& grenze) {
    const bool zustand = m.type == "ready" || m.type == "started" || m.type == "exited" || m.type == "failed";
    // Messages of other types are ignored without a log line.
    if (!zustand && m.type != "progress") return;
    AusgabeGrenze& ausgabe = grenze.Fortschritt();
    // The state change never waits on a bound.
    const bool wirdBereit = m.type == "ready" && s.MarkRunningIfStarting();
    // streamConsoleOutput may also mark the server running, on its done text. Only the side whose
    // MarkRunningIfStarting succeeded starts the statistics reader.
    if (wirdBereit) s.FollowStats();

    std::int64_t verworfen = 0;
    if (zustand) {
        // A state is never dropped, however many progress lines came before it.
        grenze.WarteAufZustand();
        verworfen = ausgabe.Rest();
    } else {
        const auto urteil = ausgabe.Naechste();
        // Leaves before any payload is built, so a flood of dropped progress costs little.
        if (!urteil.durch) return;
        verworfen = urteil.verworfen;
    }
    if (verworfen > 0) sageVerworfen(s, serverId, verworfen, ausgabe.werte());

    // The agent's error text travels as "hinweis" in the payload.
    json payload = begrenzteNutzlast(m.payload, serverId, m.error, ausgabe);
    const std::string fehler = ausgabe.Kuerze(m.error);
    auto feld = [&](const char* key) { return json_member(m.payload, key); };

    if (m.type == "ready") {
        const json* stage = feld("stage");
        log::linef("✅ [Server {}] Agent: bereit — Stufe {}", serverId,
                   quote(stage && stage->is_string() ? ausgabe.Kuerze(stage->get<std::string>()) : std::string()));
        schickeBereitschaft(s, payload);
    } else if (m.type == "started") {
        log::linef("▶️  [Server {}] Agent: Prozess läuft", serverId);
    } else if (m.type == "exited") {
        const json* code = feld("exit_code");
        log::linef("🛑 [Server {}] Agent: Prozess beendet ({})", serverId,
                   code ? ausgabe.Kuerze(value_text(*code)) : "<nil>");
    } else if (m.type == "failed") {
        log::linef("❌ [Server {}] Agent meldet Fehlschlag: {}", serverId, fehler);
        schickeBereitschaft(s, payload);
    } else {
        log::linef("⏳ [Server {}] Agent: {}", serverId, fehler);
        schickeBereitschaft(s, payload);
    }
}

}  // namespace korvane::gameserver
