/*
 * Installs a game server into its host folder through Docker containers and reports the progress
 * to the dashboard and the log. InstallGameserverViaDocker takes the per-server guard, refuses
 * while the server's container runs, then chooses a road: a package drives a recipe whose steps
 * each get a container from dockerLaeufer, while a request without one runs a single script in one
 * installer container. On both roads the output of pulls and containers passes through an
 * InstallAusgabe, which bounds the rate and holds back a step's last lines. SchrittEnde has to
 * follow each pull or run, or those lines go out late. A successful install ends in afterSuccess.
 */
#include "gameserver/install.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "gameserver/archive.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "gameserver/install_container.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/runtime.hpp"
#include "gameserver/proton/proton.hpp"
#include "gameserver/schritt_container.hpp"
#include "gameserver/server_spec.hpp"

namespace korvane::gameserver {

using nlohmann::json;

namespace {

// One step container at a time may use the shared depot cache.
std::mutex steamCacheMu;

// The result of the send is dropped on purpose: an event that does not get through must not stop
// or fail an install.
void send(Manager& m, const std::string& action, json payload) {
    (void)m.services().events->Send("install", action, payload);
}

// Both roads take the network name from here, so an empty configured name falls back to the same
// default for each of them.
std::string networkOf(Manager& m) {
    std::string n = m.services().networkName;
    return n.empty() ? docker::kDefaultNetwork : n;
}

// Runs every recipe step as a step container of its own.
class dockerLaeufer final : public rezept::Laeufer {
public:
    // req and m are held by reference and trace as a plain pointer, so all of them must outlive
    // the runner. A null trace is allowed and means nobody asks whether a container was started.
    dockerLaeufer(Manager& m, const GameserverInstallRequest& req, std::string netz, InstallTrace* trace)
        : m_(m), req_(req), netz_(std::move(netz)), trace_(trace) {}

    // Translates one recipe job into a step container's spec, runs it and returns its outcome; the
    // container's lines go straight to onLine.
    Status Lauf(const Context& ctx, const rezept::Auftrag& job, const rezept::ZeilenRueckruf& onLine) override {
        // Counted before the first check, so the steps are named "1", "2", "3" in call order and a
        // step that fails early still uses up its number.
        ++nr_;
        SchrittSpec vorgabe;
        bool cache = false;
        // A bind without a host path fails the step here, before any container is started. The
        // same pass notices whether the job mounts the shared depot cache, which it recognises by
        // the exact target path.
        for (const auto& b : job.Binds) {
            if (b.Host.empty()) return failf("Bind auf {} ohne Host-Pfad", b.Ziel);
            vorgabe.Mounts.push_back(SchrittMount{"bind", b.Host, b.Ziel, b.NurLesen});
            if (b.Ziel == "/mnt/steamcache") cache = true;
        }
        // Deferred, so a job that does not mount the cache never waits. A job that does blocks
        // here until the step holding the cache returns, even one of another server's install, and
        // keeps the lock until its own container has finished.
        std::unique_lock<std::mutex> lk(steamCacheMu, std::defer_lock);
        if (cache) lk.lock();
        vorgabe.ServerID = req_.ServerID;
        vorgabe.GuildID = req_.GuildID;
        vorgabe.StepName = std::to_string(nr_);
        vorgabe.Image = job.Image;
        vorgabe.Entrypoint = job.Entrypoint;
        vorgabe.Cmd = job.Cmd;
        vorgabe.Env = job.Env;
        vorgabe.Workdir = job.Workdir;
        vorgabe.ScriptContent = job.Skript;
        vorgabe.ScriptTarget = "/mnt/install/install.sh";
        vorgabe.AsRoot = job.AlsRoot;
        vorgabe.Network = netz_;
        if (trace_) trace_->containerStarted.store(true);
        auto engine = m_.services().engine;
        if (!engine) return fail("docker client nicht initialisiert");
        return RunSchrittContainer(ctx, *engine, onLine, vorgabe);
    }

private:
    Manager& m_;
    const GameserverInstallRequest& req_;
    std::string netz_;
    InstallTrace* trace_;
    int nr_ = 0;
};

// Announces the pull, streams its progress as "[pull] " lines and turns a failure into an error
// that names the image. The progress lines carry loggen = false, so the log gets just the last of
// them when the step ends.
Status ziehImage(Manager& m, const Context& ctx, const std::string& serverID, const std::string& ref,
                 InstallAusgabe& ausgabe) {
    send(m, "status",
         {{"server_id", serverID}, {"phase", "pulling_image"},
          {"message", fmt::format("Laufzeit-Image wird geholt ({})...", ref)}});
    auto engine = m.services().engine;
    auto st = docker::PullImage(ctx, *engine, ref, false,
                                [&](const std::string& status, const std::string& progress, const std::string&,
                                    const std::string&) {
                                    ausgabe.Gib({.text = fmt::format("{} {}", status, progress),
                                                 .vor = "[pull] ",
                                                 .logVor = "   ↳ ",
                                                 .loggen = false});
                                });
    // Comes before the result is looked at, so the last progress lines go out for a failed pull
    // too, and the recipe's first step starts with a fresh percent and no findings.
    ausgabe.SchrittEnde();
    if (!st) return fail_wrap(fmt::format("Image {} nicht holbar", ref), st.error());
    return ok();
}

// The image pulled before the recipe and the one applied to the server afterwards both come from
// here, so the two cannot differ.
std::string imageOf(const pkgspec::Paket& p) { return p.image.Referenz(); }

// Does nothing when the manager does not know the server. An empty image leaves the server's image
// untouched; otherwise the spec applied carries just the id and the image.
void afterSuccess(Manager& m, const std::string& id, const std::string& image) {
    auto s = m.Get(id);
    if (!s) return;
    s->SetState(StateOffline);
    if (!image.empty()) s->Apply(ServerSpec{.id = id, .image = image});
}

// Makes an environment variable name out of a key: "max players" becomes "MAX_PLAYERS". The cast
// to unsigned char is needed because toupper is undefined for negative values, which the bytes of
// a UTF-8 umlaut are where char is signed.
std::string upperUnderscore(std::string_view name) {
    std::string out(name);
    for (auto& c : out) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Builds one script from the request's own text plus the daemon's additions and runs it in a
// single installer container. The order is fixed: the volume must exist before it is mounted, the
// image and the network before the container is created. Each failure returns at once with its own
// text, and afterSuccess is reached only when the container has succeeded.
Status scriptRoad(Manager& m, const Context& ctx, const GameserverInstallRequest& req, InstallTrace* trace) {
    const std::string& id = req.ServerID;
    log::linef("🐳 [DockerInstall] Starte Installation: {} (Server: {})", req.AddonName, id);
    auto engine = m.services().engine;
    if (!engine) return fail("docker client nicht initialisiert");
    auto volumes = m.services().volumes;
    if (!volumes) return fail("volume manager nicht initialisiert");
    if (!req.GameData) return fail("game_data fehlt im Request");

    // Bash takes a carriage return at a line's end as part of the command, so a script saved with
    // Windows line endings would fail without this.
    std::string script = line_ends_to_lf(req.GameData->Installation.ScriptContent);
    if (script.empty()) return fail("install script_content fehlt in game_data");
    const bool windows = proton::IsWindows(req.GameData->Platform);
    if (windows) {
        log::line("🪟 [DockerInstall] Windows-Plattform erkannt – Proton GE Setup wird hinzugefügt");
        script += protonSetupFragment();
    }
    // The configured user counts only from UID 1 upwards, and its GID is taken along with it. With
    // no configuration, or with UID 0, the files go to 1000:1000, so the root user is never chosen
    // as their owner.
    std::int64_t uid = 1000, gid = 1000;
    if (auto cfg = m.services().config; cfg && cfg->System.UID >= 1) {
        uid = cfg->System.UID;
        gid = cfg->System.GID;
    }
    // Appended last, after the Proton set-up, so that the files that set-up creates change owner
    // as well. A script that exits earlier never reaches these lines. The "|| true" keeps a chown
    // failure from failing an install that otherwise worked.
    script += fmt::format("\n\n# === Korvane: Fix permissions for non-root runtime user (UID {}) ===\n", uid);
    script += "echo '>>> Fixing file permissions for runtime user...'\n";
    script += fmt::format("chown -R {}:{} /mnt/server || true\n", uid, gid);

    // The id becomes part of a host path here; the entry point has already checked that it is a
    // plain name.
    const std::string dir = volumes->BaseDir() + "/" + id + "/serverfiles";
    if (volumes->Exists(id)) {
        log::linef("📁 [DockerInstall] Volume existiert bereits: {}", dir);
    } else {
        auto c = volumes->Create(id);
        if (!c) return fail_wrap("volume create fehlgeschlagen", c.error());
        log::linef("📁 [DockerInstall] Volume erstellt: {}", dir);
    }

    // This is the image the script runs in, not the one the game later runs in; that one is
    // req.DockerImage, handed to afterSuccess below.
    const std::string image = req.GameData->Installation.DockerImage.empty() ? kDefaultInstallerImage
                                                                             : req.GameData->Installation.DockerImage;
    InstallAusgabe ausgabe(m, id);
    log::linef("📦 [DockerInstall] Pulle Install-Image: {}", image);
    send(m, "status",
         {{"server_id", id}, {"phase", "pulling_image"},
          {"message", fmt::format("Installer-Image wird heruntergeladen ({})...", image)}});
    auto pulled = docker::PullImage(ctx, *engine, image, false,
                                    [&](const std::string& status, const std::string& progress, const std::string&,
                                        const std::string&) {
                                        ausgabe.Gib({.text = fmt::format("{} {}", status, progress),
                                                     .vor = "[pull] ",
                                                     .logVor = "   ↳ "});
                                    });
    // Ends the pull as a step of its own before its result is checked: a failed pull still shows
    // its last lines, and the installer's tail does not mix with the pull's.
    ausgabe.SchrittEnde();
    if (!pulled) return fail_wrap(fmt::format("image pull fehlgeschlagen ({})", image), pulled.error());

    auto env = buildInstallEnv(req);
    // The same platform check decided on the Proton fragment above, so the script part and these
    // variables come together or not at all.
    if (windows) {
        env.insert(env.end(), {"@sSteamCmdForcePlatformType=windows", "@sSteamCmdForcePlatformBitness=64",
                               "WINEDLLOVERRIDES=version=n,b"});
        log::line("🪟 [DockerInstall] Windows ENV-Variablen hinzugefügt (SteamCMD forcePlatformType=windows)");
    }
    const std::string net = networkOf(m);
    if (auto st = docker::EnsureNetwork(ctx, *engine, net); !st) return fail_wrap("network ensure fehlgeschlagen", st.error());

    // Filled by position: the values must stay in the order of the struct's fields, and since
    // nearly all of them are strings, a swapped pair would still compile.
    InstallSpec vorgabe{id, req.GuildID, image, "/bin/bash", script, env, dir, net};
    send(m, "status", {{"server_id", id}, {"phase", "installing_game"}, {"message", "Spieldateien werden installiert..."}});
    log::line("▶️  [DockerInstall] Starte Install-Container...");
    // Set before the run, not after it, so the caller learns that a container may exist even when
    // the run then fails.
    if (trace) trace->containerStarted.store(true);
    auto ran = RunInstallContainer(ctx, *engine, [&](std::string_view line) { ausgabe.Gib({.text = line}); },
                                   std::move(vorgabe));
    // Runs before the error return, because the lines held back at the end are where a failing
    // script tells its reason.
    ausgabe.SchrittEnde();
    if (!ran) return fail_wrap("install container fehlgeschlagen", ran.error());
    // Post-install steps are not carried out on this road; the log just states how many the
    // request held.
    if (auto n = req.GameData->Installation.PostInstall.size(); n > 0)
        log::linef("🔧 [DockerInstall] {} Post-Install-Steps werden übersprungen (Docker-Modus)", n);
    afterSuccess(m, id, req.DockerImage);
    log::linef("✅ [DockerInstall] Installation abgeschlossen: {}", id);
    return ok();
}

}  // namespace

// The limits and the tail depth are fixed for the object's life. An empty senke is allowed: lines
// are still counted and logged, but no payload is sent.
InstallAusgabe::InstallAusgabe(std::string serverID, Senke senke, AusgabeGrenze::Werte w, std::size_t nachlauf)
    : serverID_(std::move(serverID)), senke_(std::move(senke)), grenze_(w), tiefe_(nachlauf) {}

// The sink keeps a reference to the manager, so the manager must outlive this object and its last
// step, which ends in the destructor.
InstallAusgabe::InstallAusgabe(Manager& m, std::string serverID, AusgabeGrenze::Werte w, std::size_t nachlauf)
    : InstallAusgabe(std::move(serverID), [&m](const json& p) { send(m, "output", p); }, w, nachlauf) {}

// Covers the early returns that skip an explicit end. After an explicit SchrittEnde nothing is
// kept or counted any more, so this second call puts out nothing.
InstallAusgabe::~InstallAusgabe() { SchrittEnde(); }

void InstallAusgabe::Gib(const Zeile& z) {
    std::lock_guard lk(mu_);
    // The views in z belong to the caller and may die after this call, while a tail entry lives on
    // until the step ends, so the texts are copied.
    Posten p{grenze_.Kuerze(z.text), std::string(z.vor), std::string(z.logVor), z.prozent, z.loggen};
    // Only a finding new in this step passes over the rate; a repeat is an
    // ordinary line, or a looping script would flood the link with it.
    std::string befund;
    // Cut before the look-up, so the set compares findings in the form in which they are sent. The
    // insert reports whether the text is new in this step; a repeat leaves befund empty and the
    // line has to pass the rate like any other.
    if (!z.befund.empty()) {
        std::string b = grenze_.Kuerze(z.befund);
        if (befunde_.insert(b).second) befund = std::move(b);
    }
    // A finding counts against the rate all the same.
    const bool frei = grenze_.Frei() || !befund.empty();
    // The count of dropped lines goes first, as those lines were printed before this one. An
    // ordinary line that gets through does not pull earlier unsent lines with it: they stay in the
    // tail until a finding, the step's end or their removal.
    if (frei) {
        sageVerworfen();
        // The kept lines printed before the finding go out ahead of it.
        if (!befund.empty())
            for (auto& q : nachlauf_)
                if (!q.gesendet) gehtRaus(q, {});
        gehtRaus(p, befund);
    }
    // A line already sent goes into the tail too, because one with loggen = false still has to
    // reach the log if it is among the step's last. It therefore takes up a place like an unsent
    // one.
    nachlauf_.push_back(std::move(p));
    // Checked after the push, so a depth of 0 works as well: the new line is removed again at
    // once. Only a line that was never sent counts as dropped; one that was sent but not logged
    // leaves without being counted.
    if (nachlauf_.size() > tiefe_) {
        if (!nachlauf_.front().gesendet) ++verworfen_;
        nachlauf_.pop_front();
    }
}

// Sends a line and notes in p what is still owed, which SchrittEnde reads later. A line with a
// finding is logged even when loggen is false, so the log shows the finding beside the text that
// caused it.
void InstallAusgabe::gehtRaus(Posten& p, const std::string& befund) {
    sende(p, befund);
    p.gesendet = true;
    if (!befund.empty()) {
        log::linef("🔎 [PaketInstall] Befund: {} | {}", befund, p.text);
        p.geloggt = true;
    } else if (p.loggen) {
        log::line(p.logVor + p.text);
        p.geloggt = true;
    }
    // gesendet is already true here, so a logged line owes nothing more and gives up its text. One
    // that is sent but not logged must keep it for the log at the step's end.
    if (p.geloggt) p.text = p.vor = p.logVor = std::string();
}

// Tells the dropped count first, since those lines came before the kept ones, then sends and logs
// what each tail entry still lacks, outside the rate and regardless of loggen. In the example of
// 180 lines, that is the notice about 30 lines and then the last 50.
void InstallAusgabe::SchrittEnde() {
    std::lock_guard lk(mu_);
    sageVerworfen();
    for (const auto& p : nachlauf_) {
        if (!p.gesendet) sende(p, {});
        if (!p.geloggt) log::line(p.logVor + p.text);
    }
    nachlauf_.clear();
    // -1 matches no percent that can be sent, so the next step's first value goes out even when it
    // equals this step's last one.
    letzterProzent_ = -1;
    befunde_.clear();
}

// Takes the same mutex as the lines, so such a payload never lands between a finding and the kept
// lines sent ahead of it.
void InstallAusgabe::Sende(const json& payload) {
    std::lock_guard lk(mu_);
    if (senke_) senke_(payload);
}

void InstallAusgabe::sende(const Posten& p, const std::string& befund) {
    json payload{{"server_id", serverID_}, {"line", p.vor + p.text}};
    if (!befund.empty()) payload["finding"] = befund;
    // Compared with the last percent sent, not the last one printed, because a line held back
    // never gets here. Sent lines with 10, 10 and 11 carry "percent" on the first and the third.
    if (p.prozent >= 0 && p.prozent != letzterProzent_) {
        payload["percent"] = p.prozent;
        letzterProzent_ = p.prozent;
    }
    if (senke_) senke_(payload);
}

// The exchange sets the counter back to zero as it reads it, so each dropped line is reported
// once. The log gets the notice even without a sink, and the notice itself does not count against
// the rate.
void InstallAusgabe::sageVerworfen() {
    const std::int64_t n = std::exchange(verworfen_, 0);
    if (n <= 0) return;
    const auto& w = grenze_.werte();
    log::linef("⚠️  [Install {}] {} Ausgabezeilen verworfen (mehr als {} je {})", serverID_, n, w.proFenster,
               format_duration(w.fenster));
    if (senke_)
        senke_({{"server_id", serverID_},
                {"line", fmt::format("[KorvDaemon] Install-Output gedrosselt — {} Zeilen verworfen", n)}});
}

// Builds the list in layers: the fixed folders, the game data's variables, the request's own
// variables, the ports, then the two identifiers. Entries are appended, never replaced, so a key
// found in two layers appears twice, the later layer behind. A layer that is missing or not a JSON
// object is skipped.
std::vector<std::string> buildInstallEnv(const GameserverInstallRequest& req) {
    std::vector<std::string> env = {"INSTALL_DIR=/mnt/server", "SERVER_DIR=/mnt/server"};
    if (req.GameData && req.GameData->Variables.is_object())
        for (const auto& [k, v] : req.GameData->Variables.items()) env.push_back(k + "=" + value_text(v));
    if (req.EnvVariables.is_object())
        for (const auto& [k, v] : req.EnvVariables.items()) {
            // A key that is not yet in upper case with underscores is passed in both spellings:
            // "max players" with the value 16 gives "max players=16" and "MAX_PLAYERS=16". A key
            // already in that form is added once.
            std::string val = value_text(v);
            env.push_back(k + "=" + val);
            if (std::string up = upperUnderscore(k); up != k) env.push_back(up + "=" + val);
        }
    // Only entries that are objects with a "port" member count: "query" holding port 27016 becomes
    // "QUERY_PORT=27016", and anything else is passed over in silence.
    if (req.Ports.is_object())
        for (const auto& [k, v] : req.Ports.items())
            if (v.is_object() && v.contains("port")) env.push_back(upperUnderscore(k) + "_PORT=" + value_text(v["port"]));
    env.push_back("SERVER_ID=" + req.ServerID);
    env.push_back("ADDON_SLUG=" + req.AddonSlug);
    return env;
}

// Three outcomes must be kept apart: an error for an unusable package, an empty optional for none,
// and the package. The caller takes the script road only for the empty optional.
Result<std::optional<pkgspec::Paket>> paketAusNutzlast(std::string_view raw) {
    if (raw.empty() || raw == "null") return std::optional<pkgspec::Paket>();
    auto p = pkgspec::Deute(raw);
    if (!p) return fail_wrap("das mitgeschickte Paket ist unbrauchbar", p.error());
    return std::optional<pkgspec::Paket>(std::move(*p));
}

// Being a map, it holds each key once, and the second loop overwrites the first. Unlike
// buildInstallEnv it keeps the names as they are, adds no upper-case spelling and leaves the ports
// out.
std::map<std::string, std::string> installVariablen(const GameserverInstallRequest& req) {
    std::map<std::string, std::string> vars;
    if (req.GameData && req.GameData->Variables.is_object())
        for (const auto& [k, v] : req.GameData->Variables.items()) vars[k] = value_text(v);
    if (req.EnvVariables.is_object())
        for (const auto& [k, v] : req.EnvVariables.items()) vars[k] = value_text(v);
    return vars;
}

// The reporter keeps references to the manager and to ausgabe but its own copy of the server id,
// so it must not be used after either of the two is gone. A report that carries a line is output;
// one without a line announces the next step.
rezept::Melde melderFuer(Manager& m, const Context&, const std::string& serverID, InstallAusgabe& ausgabe) {
    return [&m, &ausgabe, serverID](const rezept::Fortschritt& f) {
        if (!f.Zeile.empty()) {
            // The package road logs a step's lines only as its last lines (and those with a finding).
            ausgabe.Gib({.text = f.Zeile, .loggen = false, .befund = f.Befund, .prozent = f.Prozent});
            return;
        }
        // A step begins: the one before it has ended.
        ausgabe.SchrittEnde();
        (void)m.services().events->Send("install", "status",
                          {{"server_id", serverID},
                           {"phase", "installing_game"},
                           {"step", f.Schritt},
                           {"steps", f.Von},
                           {"step_type", f.Typ},
                           {"message", fmt::format("Schritt {}/{}: {}", f.Schritt, f.Von, f.Was)}});
    };
}

// Looks and reports, and changes nothing in the folder. A volume that cannot be read is noted in
// the log and does not affect the install, which has already succeeded when this is called.
void meldeAltbestand(Manager&, const Context&, const std::string& serverID, const std::string& volumePath,
                     InstallAusgabe& ausgabe) {
    auto dfd = open_dir(volumePath);
    if (!dfd) {
        log::linef("⚠️  [PaketInstall] Volume {} nicht lesbar: {}", volumePath, dfd.error());
        return;
    }
    DIR* d = ::fdopendir(dfd->release());
    if (d == nullptr) {
        log::linef("⚠️  [PaketInstall] Volume {} nicht lesbar: {}", volumePath, std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The names left out here are the contract's own folders; whatever else lies at the top
        // level, hidden entries included, is reported as leftover.
        if (n == "." || n == ".." || n == "game" || n == "data" || n == "cache" || n == ".kx") continue;
        names.push_back(std::move(n));
    }
    ::closedir(d);
    if (names.empty()) return;
    // readdir gives no particular order; sorting makes the names shown the same from one run to
    // the next.
    std::sort(names.begin(), names.end());
    // Keeps the message short while the total stays exact: with 15 leftovers it names 12 and adds
    // "… und 3 weitere". The min keeps the end iterator within the list when there are fewer than
    // 12.
    std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(std::min<std::size_t>(12, names.size())));
    if (names.size() > 12) shown.push_back(fmt::format("… und {} weitere", names.size() - 12));
    std::string list;
    for (std::size_t i = 0; i < shown.size(); ++i) list += (i ? ", " : "") + shown[i];
    const std::string msg = fmt::format(
        "Altbestand: {} Einträge liegen neben dem Verzeichnisvertrag und werden nicht mehr benutzt ({})", names.size(),
        list);
    log::linef("🔎 [PaketInstall] {}", msg);
    // Sent outside the rate and as a finding, so it arrives even right after a burst of output.
    ausgabe.Sende({{"server_id", serverID}, {"line", msg}, {"finding", msg}});
}

// Prepares the volume, the network and the image, runs the recipe, then hands the files over to
// the container user. A failure before the recipe returns at once; from the recipe on, its result
// is held back until the hand-over has been tried.
Status installiereAusPaket(Manager& m, const Context& ctx, const pkgspec::Paket& pkg,
                           const GameserverInstallRequest& req, InstallTrace* trace) {
    auto engine = m.services().engine;
    if (!engine) return fail("docker client nicht initialisiert");
    auto volumes = m.services().volumes;
    if (!volumes) return fail("volume manager nicht initialisiert");
    const std::string& id = req.ServerID;
    const std::string volume = volumes->BaseDir() + "/" + id + "/serverfiles";
    if (!volumes->Exists(id))
        if (auto c = volumes->Create(id); !c) return fail_wrap("volume anlegen", c.error());
    if (auto st = volumes->VertragsOrdner(id); !st) return fail_wrap("Verzeichnisvertrag herstellen", st.error());
    if (auto st = volumes->BereiteFuerInstallation(id); !st)
        return fail_wrap("Volume für die Installation vorbereiten", st.error());
    // The shared cache is optional: when it cannot be had, this is logged and the recipe gets an
    // empty path instead of the install failing.
    std::string cache;
    if (auto c = volumes->SteamCacheDir(); c)
        cache = *c;
    else
        log::linef("⚠️  [PaketInstall] geteilter Depot-Cache nicht nutzbar: {}", c.error());
    const std::string net = networkOf(m);
    if (auto st = docker::EnsureNetwork(ctx, *engine, net); !st) return fail_wrap(fmt::format("Docker-Netz {}", net), st.error());
    InstallAusgabe ausgabe(m, id);
    if (auto st = ziehImage(m, ctx, id, imageOf(pkg), ausgabe); !st) return st;

    auto vars = installVariablen(req);
    // The runner, the reporter and the variables are locals that the recipe uses by reference;
    // they stay alive because Fuehre returns its result before this function does.
    dockerLaeufer laeufer(m, req, net, trace);
    auto melde = melderFuer(m, ctx, id, ausgabe);
    auto recipe = rezept::Fuehre(ctx, laeufer, &pkg, melde, id, volume, cache, vars);
    // The reporter ends a step only when the next one begins, so the last step has to be ended
    // here, whether the recipe succeeded or not.
    ausgabe.SchrittEnde();

    // Done after a failed recipe too, since steps can run as root and would leave files behind
    // that the container user cannot change. When both fail, the text names both and the recipe's
    // error stays the wrapped cause.
    if (auto back = volumes->ChownServerFiles(ctx, id); !back) {
        if (!recipe)
            return fail(Error::wrap_text(fmt::format("{} (und die Dateien blieben root-eigen: {})", recipe.error().text(),
                                                     back.error().text()),
                                         recipe.error()));
        return fail_wrap("Dateien an den Container-Benutzer übergeben", back.error());
    }
    if (!recipe) return recipe;
    meldeAltbestand(m, ctx, id, volume, ausgabe);
    return ok();
}

// Runs the checks in an order that matters: the id, then the guard, then the running container,
// then the package. The guard and the mark are locals, so each return below gives them up again.
Status InstallGameserverViaDocker(Manager& m, const Context& ctx, const GameserverInstallRequest& req,
                                  InstallTrace* trace) {
    // Comes first because the id is used to build the path of the host folder; a name with path
    // parts in it must not get that far.
    if (!is_plain_name(req.ServerID)) return failf("ungültige Server-ID {}", quote(req.ServerID));
    auto guard = InstallGuard::Take(m, req.ServerID);
    if (!guard) return fail(markRefusal(req.ServerID, MarkKind::install, guard.error()));
    // Until it ends, one way or another: a daemon cut meanwhile tells it failed at its next start.
    const InstallUnderway underway(m.services(), req.ServerID);
    // Under the mark: the files stay the game's while its container runs,
    // and the state told stays the engine's.
    if (auto r = refuseWhileRunning(m, ctx, req.ServerID, "installieren"); !r) return r;

    // A package that was sent but cannot be read ends the install here; it does not fall back to
    // the script road, which would install something other than what was asked for.
    auto pkg = paketAusNutzlast(req.Package);
    if (!pkg) return fail(pkg.error());
    if (!*pkg) return scriptRoad(m, ctx, req, trace);

    const auto& p = **pkg;
    log::linef("📦 [PaketInstall] Installation aus Paket {} ({}), Server {}", p.identity.slug, p.identity.version,
               req.ServerID);
    // The state and the image are set only after this has succeeded, so a failed install does not
    // put the new image on the server.
    if (auto st = installiereAusPaket(m, ctx, p, req, trace); !st) return st;
    afterSuccess(m, req.ServerID, imageOf(p));
    log::linef("✅ [PaketInstall] Installation abgeschlossen: {}", req.ServerID);
    return ok();
}

// Shell text that runs in the same bash as the install script and relies on INSTALL_DIR from
// buildInstallEnv. An existing Proton binary is kept, but the Wine prefix is deleted and built
// anew on each run. If the release look-up gives no tag, the fallback tag is used. A missing
// download tool or a missing binary after unpacking ends the script with 1, whereas trouble with
// the runtime DLLs only prints a warning.
std::string protonSetupFragment() {
    // The text is a format string, so each brace meant for the shell is doubled:
    // "${{INSTALL_DIR}}" comes out as "${INSTALL_DIR}". Single braces are the named arguments at
    // the end: api, fallback, base and vc. A single shell brace added here would be taken for an
    // argument.
    return fmt::format(R"SH(

# === Korvane: Proton GE setup for Windows games ===
echo "=================================================="
echo "[Proton] Einrichtung für Windows-Spiel"
echo "=================================================="
PROTON_DIR="${{INSTALL_DIR}}/.proton-ge"
PROTON_BIN="${{PROTON_DIR}}/proton"
PROTON_FALLBACK_PREFIX="${{INSTALL_DIR}}/.proton-prefix"
STEAM_DIR="${{INSTALL_DIR}}/.steam"
if [ ! -f "${{PROTON_BIN}}" ]; then
  PROTON_TAG=""
  if command -v curl >/dev/null 2>&1; then
    PROTON_TAG=$(curl -fsSL --max-time 10 "{api}" 2>/dev/null | grep -m1 '"tag_name"' | sed -E 's/.*"tag_name"[^"]*"([^"]+)".*/\1/')
  fi
  [ -z "${{PROTON_TAG}}" ] && PROTON_TAG="{fallback}"
  echo "[Proton] Lade ${{PROTON_TAG}}..."
  PROTON_URL="{base}/${{PROTON_TAG}}/${{PROTON_TAG}}.tar.gz"
  if command -v curl >/dev/null 2>&1; then
    curl -fL -o /tmp/proton-ge.tar.gz "${{PROTON_URL}}"
  elif command -v wget >/dev/null 2>&1; then
    wget -O /tmp/proton-ge.tar.gz "${{PROTON_URL}}"
  else
    echo "[Proton] FEHLER: weder curl noch wget verfügbar"
    exit 1
  fi
  mkdir -p "${{PROTON_DIR}}"
  tar -xzf /tmp/proton-ge.tar.gz -C "${{PROTON_DIR}}" --strip-components=1
  rm -f /tmp/proton-ge.tar.gz
  chmod +x "${{PROTON_BIN}}" 2>/dev/null
  if [ ! -f "${{PROTON_BIN}}" ]; then
    echo "[Proton] FEHLER: Proton-Binary nicht gefunden nach Extraktion!"
    exit 1
  fi
else
  echo "[Proton] Proton bereits vorhanden"
fi
mkdir -p "${{STEAM_DIR}}/steam" "${{PROTON_FALLBACK_PREFIX}}/pfx"
if [ -n "${{SRCDS_APPID}}" ]; then
  COMPAT_DIR="${{INSTALL_DIR}}/.steam/steam/steamapps/compatdata/${{SRCDS_APPID}}"
else
  echo "[Proton] WARNUNG: SRCDS_APPID nicht gesetzt – nutze ${{PROTON_FALLBACK_PREFIX}}"
  COMPAT_DIR="${{PROTON_FALLBACK_PREFIX}}"
fi
PREFIX="${{COMPAT_DIR}}/pfx"
rm -rf "${{COMPAT_DIR}}"
mkdir -p "${{COMPAT_DIR}}"
echo "[Proton] Initialisiere Wine-Prefix in ${{PREFIX}}..."
STEAM_COMPAT_DATA_PATH="${{COMPAT_DIR}}" STEAM_COMPAT_CLIENT_INSTALL_PATH="${{INSTALL_DIR}}/.steam" "${{PROTON_BIN}}" run wineboot --init >/dev/null 2>&1 || true
echo "[Proton] Prefix-Version: $(cat "${{PREFIX}}/version" 2>/dev/null || echo unbekannt)"
mkdir -p "${{PREFIX}}/drive_c/windows/system32" "${{PREFIX}}/drive_c/windows/syswow64"
SYS32="${{PREFIX}}/drive_c/windows/system32"
if ! command -v cabextract >/dev/null 2>&1; then
  (apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends cabextract >/dev/null 2>&1) || echo "[Proton] WARNUNG: cabextract nicht installierbar"
fi
MSVCP_OK=0
if command -v cabextract >/dev/null 2>&1 && curl -fsSL --max-time 120 -o /tmp/vc_redist.x64.exe "{vc}"; then
  for CAB in a12 a13 a11 a10 a9; do
    rm -rf /tmp/vcredist_extract && mkdir -p /tmp/vcredist_extract
    cabextract -q -d /tmp/vcredist_extract -F "${{CAB}}" /tmp/vc_redist.x64.exe >/dev/null 2>&1 || continue
    INNER="/tmp/vcredist_extract/${{CAB}}"
    if [ -f "${{INNER}}" ] && cabextract -l "${{INNER}}" >/dev/null 2>&1; then
      cabextract -q -d /tmp/vcredist_extract "${{INNER}}" >/dev/null 2>&1
    fi
    pick() {{ f=$(find /tmp/vcredist_extract -type f -iname "$1" | head -n1); [ -z "$f" ] && [ -n "$2" ] && f=$(find /tmp/vcredist_extract -type f -iname "$2" $3 | head -n1); echo "$f"; }}
    genuine() {{ [ -n "$1" ] && ! strings "$1" 2>/dev/null | grep -q "Wine builtin DLL"; }}
    M=$(pick "msvcp140.dll_amd64" "msvcp140.dll")
    if genuine "$M"; then
      cp -f "$M" "${{SYS32}}/msvcp140.dll"; MSVCP_OK=1
      V=$(pick "vcruntime140.dll_amd64" "vcruntime140.dll" "! -iname *_1*"); [ -n "$V" ] && cp -f "$V" "${{SYS32}}/vcruntime140.dll"
      V1=$(pick "vcruntime140_1.dll_amd64" "vcruntime140_1.dll"); [ -n "$V1" ] && cp -f "$V1" "${{SYS32}}/vcruntime140_1.dll"
      for X in msvcp140_1 msvcp140_2; do
        F=$(pick "${{X}}.dll_amd64" "${{X}}.dll"); genuine "$F" && cp -f "$F" "${{SYS32}}/${{X}}.dll"
      done
      break
    fi
  done
else
  echo "[Proton] WARNUNG: Laufzeit-Redistributable nicht ladbar"
fi
rm -rf /tmp/vc_redist.x64.exe /tmp/vcredist_extract
[ "${{MSVCP_OK}}" = "1" ] || echo "[Proton] WARNUNG: keine msvcp140.dll installiert"
echo "[Proton] Einrichtung abgeschlossen"
echo "=================================================="
)SH",
                       fmt::arg("api", kProtonReleaseAPI), fmt::arg("fallback", kProtonFallbackTag),
                       fmt::arg("base", kProtonDownloadBase), fmt::arg("vc", kVcRedistURL));
}

}  // namespace korvane::gameserver
