// Registration on every new connection and the reconciliation of the local
// servers with the dashboard's server registry.
#include <cmath>
#include <limits>
#include <set>

#include "befund/maschinenbefund.hpp"
#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "gameserver/manager.hpp"
#include "manager/port_manager.hpp"
#include "gameserver/docker/volume.hpp"
#include "websocket/client_impl.hpp"

namespace korvane::websocket {

using nlohmann::json;

// Gives the id as the text that local servers are compared by, so a number and a text naming the
// same server match: 42, 42.0 and "42" all give "42". Null, booleans, arrays and objects give an
// empty text, which the caller counts as unreadable.
std::string registryServerID(const json& v) {
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        // The fraction is cut before the range check: 7.9 becomes 7. The bounds differ because
        // -2^63 still fits a signed 64-bit integer while 2^63 is one too large; casting a value
        // outside them would be undefined.
        double d = std::trunc(v.get<double>());
        // Outside the 64-bit range (or not finite) no id can be made.
        if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return {};
        return std::to_string(static_cast<std::int64_t>(d));
    }
    if (v.is_string()) return v.get<std::string>();
    return {};
}

// Runs one register exchange: builds the payload, sends it, waits for a single answer and applies
// it. A failed send, no answer or a wrong answer type ends it with an error. Once the answer is
// accepted, trouble with saving the token or loading the registry is only logged and the
// registration still succeeds.
Status Client::Impl::authenticate(const Context& ctx, Inbound& in) {
    log::line("🔐 Registriere Daemon...");
    auto cfg = configSnapshot();
    std::string token;
    // A stored session token wins over the setup token, which is used only while there is none.
    if (!cfg.Daemon.SessionToken.empty()) {
        token = cfg.Daemon.SessionToken;
        log::line("🎫 Verwende Session-Token (JWT)");
    } else {
        token = cfg.Daemon.Token;
        log::line("🔑 Verwende Setup-Token (erste Registrierung)");
    }

    json payload{{"token", token}, {"daemon_id", cfg.Daemon.DaemonID}, {"version", self.deps_.version}};

    std::string path = cfg.Filesystem.BaseDirectory.empty() ? "/" : cfg.Filesystem.BaseDirectory;
    // Missing hardware figures do not stop the registration; the key is left out of the payload.
    if (auto hw = hardware(path)) payload["hardware"] = std::move(*hw);
    else log::linef("⚠️  Hardware-Stats bei Registrierung nicht verfügbar: {}", hw.error());

    bool dbKnown = !cfg.Database.MySQL.Password.empty();
    befund::Maschinenbefund mb = opts.machine ? opts.machine(ctx, dbKnown) : befund::ErmittleMaschinenbefund(ctx, dbKnown);
    // The configured kind replaces the detected one only if it is among those found on the
    // machine; otherwise the detected choice stays. The first match supplies the running state and
    // the reason.
    if (const std::string& art = cfg.Webserver.Art; !art.empty()) {
        for (const auto& k : mb.Webserver.Gefunden) {
            if (k.Art != art) continue;
            mb.Webserver.Art = art;
            mb.Webserver.Laeuft = k.Laeuft;
            mb.Webserver.Grund = fmt::format("{} (gewählt beim Einrichten), läuft={}", k.Dienst, k.Laeuft);
            break;
        }
    }
    log::linef("🔍 Maschine: {} · Webserver {} · Datenbank vorhanden={}", mb.Virtualisierung, mb.Webserver.Art,
               mb.Datenbank.Vorhanden);
    payload["maschine"] = json(befund::ToJson(mb));
    if (!self.deps_.sftpFingerabdruck.empty()) payload["sftp_fingerprint"] = self.deps_.sftpFingerabdruck;
    if (self.deps_.sftpPort > 0) payload["sftp_port"] = self.deps_.sftpPort;

    json frame{{"payload", std::move(payload)}, {"type", "register"}};
    if (auto st = writeText(ctx, protocol::EncodeFrame(frame)); !st)
        return fail_wrap("register senden fehlgeschlagen", st.error());

    // Bounded: a dashboard that accepts the upgrade but never answers must
    // not hold the session forever.
    auto answer = in.pop(ctx, opts.register_timeout);
    if (!answer) return fail_wrap("register response lesen fehlgeschlagen", answer.error());
    const json& resp = *answer;

    std::string type = json_text(resp, "type");
    if (type == "error") {
        std::string why = json_text_if(resp, "error").value_or("unbekannter Fehler");
        return failf("registrierung fehlgeschlagen: {}", why);
    }
    if (type != "registered") return failf("unerwartete register-response: {}", type);

    if (std::string tok = json_text(resp, "sessionToken"); !tok.empty()) {
        {
            // The lock covers just the member; it is released before the configuration is changed
            // and saved, so readers of the identity do not wait for the disk.
            std::lock_guard lk(identityMu);
            sessionToken = tok;
        }
        storeSessionToken(tok);
        Status saved = self.deps_.config ? self.deps_.config->Save(self.deps_.configPath)
                                         : fail("keine konfiguration geladen");
        if (!saved) log::linef("⚠️  Warnung: Session-Token konnte nicht gespeichert werden: {}", saved.error());
        else log::line("💾 Session-Token gespeichert");
    }

    // A missing or non-array registry skips the reconciliation, so nothing is deleted by it. An
    // empty array is a readable registry with no servers: it is loaded, and every local server
    // then counts as an orphan.
    if (auto it = resp.find("serverRegistry"); it != resp.end() && it->is_array()) {
        if (it->empty()) log::line("ℹ️  Server-Registry ist leer (noch keine Gameserver konfiguriert)");
        else log::linef("📋 Server-Registry empfangen: {} Server", it->size());
        if (auto st = loadServerRegistry(*it); !st) log::linef("⚠️  Server-Registry laden fehlgeschlagen: {}", st.error());
    } else {
        log::line("⚠️  Keine Server-Registry im Register-Response (Dashboard-Version inkompatibel?)");
    }
    // With or without a registry: what the dashboard was told of each server
    // the daemon knows is checked against its container, so that the state
    // told at a registration corrects whatever was lost before it (events
    // raised here go into the offline buffer).
    if (gameserver::Manager* m = self.deps_.serverManager) m->ReconcileWithEngine(ctx);

    {
        // Set only after an accepted answer, from the same snapshot the payload was built from, so
        // it is the id the dashboard was sent.
        std::lock_guard lk(identityMu);
        daemonID = cfg.Daemon.DaemonID;
    }
    log::linef("✅ Registrierung erfolgreich! Daemon-ID: {}", cfg.Daemon.DaemonID);
    return ok();
}

// Works in a fixed order: collect the authorised ids, remove orphaned containers and folders,
// reattach what runs, then clear stored rows. Without a volume manager or a folder scan it returns
// early, and neither reattaching nor row cleanup happens. Failures on single servers are logged
// and do not change the result.
Status Client::Impl::loadServerRegistry(const json& entries) {
    log::line("🔍 Validiere Server gegen Registry...");
    std::set<std::string> authorised;
    std::size_t unreadable = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const json& e = entries[i];
        std::string id;
        if (e.is_object())
            if (auto it = e.find("server_id"); it != e.end()) id = registryServerID(*it);
        // One bad entry is enough to turn deletion off: of five entries with one lacking an id,
        // four are authorised and the flag below keeps every other server too.
        if (id.empty()) {
            ++unreadable;
            log::linef("❌ Registry-Eintrag {} ohne lesbare server_id: {}", i + 1, cut_text(e.dump()));
            continue;
        }
        log::linef("  ✅ {} (RAM: {:.1f}GB, Disk: {:.1f}GB)", id, json_number(e, "ram_limit_gb"),
                   json_number(e, "disk_limit_gb"));
        // Moves the id, so the log line has to come first; duplicate entries collapse in the set.
        authorised.insert(std::move(id));
    }
    // A registry the daemon reads only in part says nothing about the servers
    // it could not read: deleting them as orphans would destroy their data.
    const bool keepAll = unreadable > 0;
    if (keepAll)
        log::linef("⚠️  Server-Registry unvollständig: {} von {} Einträgen nicht lesbar → keine Bereinigung "
                   "(keine Verzeichnisse, SQLite-Einträge oder Ports gelöscht)",
                   unreadable, entries.size());

    rootserver::VolumeManager* vm = self.deps_.volumeManager;
    if (!vm) return fail("lokale server scannen fehlgeschlagen: kein VolumeManager");
    auto local = vm->ScanExistingServers();
    if (!local) return fail_wrap("lokale server scannen fehlgeschlagen", local.error());
    for (const auto& id : *local) {
        if (authorised.contains(id)) {
            log::linef("  📦 Server {} existiert lokal (Docker-Modus: State via Container-Check)", id);
            continue;
        }
        if (keepAll) {
            log::linef("⚠️  Server {} existiert lokal, steht aber in keinem lesbaren Registry-Eintrag → bleibt erhalten", id);
            continue;
        }
        log::linef("⚠️  Server {} existiert lokal, ist aber NICHT in Registry → Bereinigung...", id);
        // A container still running over the folder would keep writing into
        // a deleted tree (and hold its ports); it goes first, and the folder
        // stays when it cannot be removed.
        if (gameserver::Manager* m = self.deps_.serverManager) {
            // Each orphan gets its own 60 seconds, on a context not tied to the connection being
            // registered.
            if (auto st = m->RemoveServerContainers(Context::background().with_timeout(std::chrono::seconds(60)), id);
                !st) {
                log::linef("❌ [Cleanup] Fehler beim Löschen von Orphan-Server {}: {}", id, st.error());
                continue;
            }
        }
        if (auto st = vm->DeleteServerVolume(id); !st)
            log::linef("❌ [Cleanup] Fehler beim Löschen von Orphan-Server {}: {}", id, st.error());
        else
            log::linef("✅ [Cleanup] Orphan-Server {} bereinigt (Verzeichnis gelöscht)", id);
    }
    log::linef("✅ Server-Registry validiert: {} autorisierte Server", authorised.size());

    gameserver::Manager* m = self.deps_.serverManager;
    if (m) {
        // Runs after the orphans' removal and gets the readable ids only, also when the registry
        // was read in part.
        if (auto n = m->ReattachRunningServers(authorised); n > 0)
            log::linef("🔄 {} Server nach Daemon-Neustart reattached", n);
    }

    database::Database* db = self.deps_.db;
    // Rows are deleted only with a manager whose store.owner is set, a database and a completely
    // read registry.
    if (m && m->services().store.owner && db && !keepAll) {
        if (auto states = db->GetAllServerStates()) {
            for (const auto& s : *states) {
                // Rows are judged by the registry and not by the folder scan, so a row whose
                // folder is already gone is found as well.
                if (authorised.contains(s.ServerID)) continue;
                log::linef("🗑️  [Cleanup] SQLite-Orphan gefunden: Server {} (Status: {}) → lösche Eintrag", s.ServerID,
                           s.Status);
                if (auto st = db->DeleteServerState(s.ServerID); !st)
                    log::linef("⚠️  [Cleanup] Fehler beim Löschen des SQLite-Eintrags für {}: {}", s.ServerID,
                               st.error());
                // Tried even if the row could not be deleted; the result is ignored.
                if (manager::PortManager* pm = self.deps_.portMgr) (void)pm->ReleasePortsByServer("", s.ServerID);
            }
        }
        // The start settings of a server the dashboard no longer knows go
        // with it; one that still runs keeps them until it is stopped.
        if (auto setups = db->GetServerSetups()) {
            for (const auto& s : *setups) {
                if (authorised.contains(s.ServerID) || m->Get(s.ServerID)) continue;
                if (auto st = db->DeleteServerSetup(s.ServerID); !st)
                    log::linef("⚠️  [Cleanup] Start-Einstellungen von {} nicht gelöscht: {}", s.ServerID, st.error());
            }
        }
    }
    return ok();
}

}  // namespace korvane::websocket
