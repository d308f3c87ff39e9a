/*
 * Runs a package's install recipe as a chain of one-shot container jobs and judges each by its
 * output as well as by its result. Fuehre checks the recipe before anything starts, then for each
 * step has baueAuftrag make the job and leserFuer a reader, and passes the job to the Laeufer.
 * Output lines flow back through the reader, which adds hints and a percentage for the report and
 * may collect what decides the step at the end. A step counts as done only when the runner
 * succeeded and the reader has no objection; the first one that fails ends the run.
 */
#include "gameserver/rezept/rezept.hpp"

#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "protocol/job.hpp"

namespace korvane::gameserver::rezept {

namespace {

// Compiled on the first call and then shared. The group takes digits with an optional fraction, so
// "progress: 42.17 (" gives "42.17".
const RE2& progressPattern() {
    static const RE2 re(R"(progress:\s*([0-9]+(?:\.[0-9]+)?))");
    return re;
}

// Both are paths inside the container; the host side of the same tree is volumePath, which the
// jobs bind to VolumeRoot.
std::string gameDir() { return join_clean(protocol::VolumeRoot(), "game"); }
std::string cacheDir() { return join_clean(protocol::VolumeRoot(), "cache"); }

// Keeps no state and has no objection at the end, so for a script the runner's result alone
// decides. What it finds goes out as hints.
class SkriptLeser final : public Leser {
public:
    std::string befund() override { return {}; }
    // The first match wins: a line with both apt-get and /mnt/server gets only the package hint. A
    // hint does not end the step.
    std::string hinweis(std::string_view line) override {
        if (line.find("apt-get") != std::string_view::npos || line.find("apt install") != std::string_view::npos)
            return "das Skript installiert Systempakete zur Installationszeit — Abhängigkeiten gehören ins Image (2.2c)";
        if (line.find("/mnt/server") != std::string_view::npos)
            return "das Skript nennt /mnt/server — der Pfad des alten Panels; Ziel ist heute " + gameDir();
        return {};
    }
    // -1 stands for no percentage, as in the default of Fortschritt.
    double prozent(std::string_view) override { return -1; }
    bool stumm(std::string_view) override { return false; }
};

// Takes a step as complete only after SteamCMD's own success line, so an exit code of 0 without
// that line still fails through befund.
class SteamLeser final : public Leser {
public:
    std::string befund() override {
        if (erfolg) return {};
        return "SteamCMD hat nie \"Success! App …\" gemeldet — die Dateien sind unvollständig";
    }
    // Besides giving a hint this records the success line, so it has to see the whole output
    // before befund is asked. The flag is never reset; a reader serves one step only.
    std::string hinweis(std::string_view line) override {
        auto has = [&](std::string_view w) { return line.find(w) != std::string_view::npos; };
        if (has("Success! App ")) erfolg = true;
        if (has("No subscription")) return "das Konto besitzt diese App nicht (anonymer Zugriff nicht erlaubt)";
        if (has("Invalid Password") || has("Login Failure")) return "die Anmeldung wurde abgelehnt";
        if (has("Disk write failure") || has("No space left")) return "kein Platz auf dem Datenträger";
        if (has("Timeout downloading") || has("Connection to Steam servers lost"))
            return "Steam war nicht erreichbar — der Versuch bricht ab (Wiederaufnahme ist bewusst nicht gebaut)";
        return {};
    }
    double prozent(std::string_view line) override {
        std::string num;
        // The pattern may match anywhere in the line; a line without it reports no percentage.
        if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), progressPattern(), &num)) return -1;
        try {
            // stod throws when the number is too large for a double; that too becomes "no
            // percentage" instead of ending the run from inside the line callback.
            return std::stod(num);
        } catch (...) {
            return -1;
        }
    }
    // Keeps the data dump that +app_info_print asks for out of the reports: its lines begin, after
    // blanks, with a quote or a brace. A blank line is not muted here.
    bool stumm(std::string_view line) override {
        auto p = line.find_first_not_of(" \t");
        if (p == std::string_view::npos) return false;
        char c = line[p];
        return c == '"' || c == '{' || c == '}';
    }

private:
    bool erfolg = false;
};

// Has no failing path; the Result matches the other builder. The command names a fixed path, so it
// works only if the step runner places Skript there.
Result<Auftrag> scriptAuftrag(const pkgspec::Schritt& step, const std::string& image, const std::string& serverID,
                              const std::string& volumePath, const std::map<std::string, std::string>& vars) {
    Auftrag a;
    a.Image = image;
    a.Entrypoint = {"/bin/bash"};
    a.Cmd = {"/mnt/install/install.sh"};
    a.Env = vertragsEnv(vars, serverID);
    a.Workdir = gameDir();
    a.Binds = {Bind{volumePath, protocol::VolumeRoot(), false}};
    // With CRLF line ends bash would take the carriage return as part of the last word of a line.
    a.Skript = line_ends_to_lf(step.script);
    a.AlsRoot = true;
    return a;
}

Result<Auftrag> steamcmdAuftrag(const pkgspec::Paket& pkg, const pkgspec::Schritt& step, const std::string& image,
                                const std::string& serverID, const std::string& volumePath,
                                const std::string& steamCachePath, const std::map<std::string, std::string>& vars) {
    std::string dir = gameDir();
    // An empty target installs into the game folder itself; "mods" gives the mods folder below it.
    // The test for ".." looks at the text, so it also refuses a name such as "a..b".
    if (!step.target.empty()) {
        if (step.target.front() == '/')
            return failf("target {} ist absolut — Schritte schreiben nur ins Volume", quote(step.target));
        if (step.target.find("..") != std::string::npos)
            return failf("target {} führt aus dem Volume heraus", quote(step.target));
        dir = join_clean(dir, step.target);
    }
    const std::string app = std::to_string(step.app);
    Auftrag a;
    a.Image = image;
    a.Entrypoint = {"/opt/kx/steamcmd/steamcmd.sh"};
    // SteamCMD carries out its + commands in the order given, so the platform has to be set before
    // the login and the update.
    if (step.platform == "windows") a.Cmd.insert(a.Cmd.end(), {"+@sSteamCmdForcePlatformType", "windows"});
    a.Cmd.insert(a.Cmd.end(), {"+force_install_dir", dir, "+login", "anonymous", "+app_info_print", app,
                               "+app_update", app});
    // -beta and validate belong to +app_update and must follow the app number directly: app 100
    // with branch "test" ends as "+app_update 100 -beta test validate +quit". An empty branch adds
    // nothing.
    if (auto branch = loese(step.branch, vars); !branch.empty()) a.Cmd.insert(a.Cmd.end(), {"-beta", branch});
    if (step.validate.value_or(true)) a.Cmd.push_back("validate");
    a.Cmd.push_back("+quit");

    // An unset steam_depot counts as yes; without a host path for the cache HOME falls back to the
    // cache folder in the server's volume.
    const bool depot = pkg.install.cache.steam_depot.value_or(true) && !steamCachePath.empty();
    a.Env = vertragsEnv(vars, serverID);
    // Appended after the variables, so this HOME counts over one the package sets.
    a.Env.push_back(depot ? "HOME=/mnt/steamcache" : "HOME=" + cacheDir());
    a.Binds = {Bind{volumePath, protocol::VolumeRoot(), false}};
    if (depot) a.Binds.push_back(Bind{steamCachePath, "/mnt/steamcache", false});
    a.Workdir = protocol::VolumeRoot();
    a.AlsRoot = true;
    return a;
}

}  // namespace

// Any type other than steamcmd gets the script reader; Fuehre asks only after baueAuftrag has
// accepted the type.
std::unique_ptr<Leser> leserFuer(const std::string& type) {
    if (type == "steamcmd") return std::make_unique<SteamLeser>();
    return std::make_unique<SkriptLeser>();
}

// The order is the rule: equal names are not merged and the later one counts, so a package
// variable cannot replace a contract folder or the server id.
std::vector<std::string> vertragsEnv(const std::map<std::string, std::string>& vars, const std::string& serverID) {
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    for (const auto& [k, v] : protocol::ContractEnv()) env.push_back(k + "=" + v);
    env.push_back("KX_SERVER_ID=" + serverID);
    return env;
}

// Only a text that is one placeholder as a whole is resolved: "{{ BRANCH }}" has 12 characters,
// substr(2, 8) takes " BRANCH " and the trim leaves the name. "pre-${X}" comes back unchanged. An
// unknown name gives an empty text, which for a branch means the default one.
std::string loese(std::string_view text, const std::map<std::string, std::string>& vars) {
    std::string t = trim(text);
    if (t.empty()) return {};
    std::string name;
    if (t.size() >= 4 && t.starts_with("{{") && t.ends_with("}}"))
        name = t.substr(2, t.size() - 4);
    else if (t.size() >= 3 && t.starts_with("${") && t.ends_with("}"))
        name = t.substr(2, t.size() - 3);
    else
        return t;
    name = trim(name);
    if (auto it = vars.find(name); it != vars.end()) return trim(it->second);
    // Second try in upper case, so "branch" finds BRANCH. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (auto it = vars.find(upper); it != vars.end()) return trim(it->second);
    return {};
}

Result<Auftrag> baueAuftrag(const pkgspec::Paket& pkg, const pkgspec::Schritt& step, const std::string& image,
                            const std::string& serverID, const std::string& volumePath,
                            const std::string& steamCachePath, const std::map<std::string, std::string>& vars) {
    if (step.type == "script") return scriptAuftrag(step, image, serverID, volumePath, vars);
    if (step.type == "steamcmd")
        return steamcmdAuftrag(pkg, step, image, serverID, volumePath, steamCachePath, vars);
    return failf("Schritttyp {} ist geprüft, aber nicht gebaut", quote(step.type));
}

Status Fuehre(const Context& ctx, Laeufer& laeufer, const pkgspec::Paket* pkg, const Melde& melde,
              const std::string& serverID, const std::string& volumePath, const std::string& steamCachePath,
              const std::map<std::string, std::string>& variables) {
    if (pkg == nullptr) return fail("kein Paket übergeben");
    // All findings go into one message before any container has run.
    if (auto findings = pkgspec::Pruefe(pkg->install); !findings.empty()) {
        return failf("das Installationsrezept von {} ist nicht ausführbar:\n  {}", pkg->identity.slug,
                     join_text(findings, "\n  "));
    }
    if (volumePath.empty()) return fail("kein Volume-Pfad — der Schritt hätte ins Leere geschrieben");
    const std::string image = pkg->image.Referenz();
    if (image.empty()) return failf("das Paket {} nennt kein Image", pkg->identity.slug);

    const auto& steps = pkg->install.steps;
    const int n = static_cast<int>(steps.size());
    // These findings do not stop the run; they are reported as step 0 and the steps follow.
    if (melde)
        for (const auto& b : pkgspec::Befunde(pkg->install))
            melde(Fortschritt{0, n, "", "", "Befund am Rezept: " + b, -1, b});

    for (int i = 1; i <= n; ++i) {
        const auto& step = steps[static_cast<std::size_t>(i - 1)];
        const std::string was = !step.description.de.empty()   ? step.description.de
                                : !step.description.en.empty() ? step.description.en
                                                               : step.type;
        if (melde) melde(Fortschritt{i, n, step.type, was, "", -1, ""});
        // Jobs are built one at a time, so a target refused in step 3 shows only after steps 1 and
        // 2 have run.
        auto job = baueAuftrag(*pkg, step, image, serverID, volumePath, steamCachePath, variables);
        if (!job) return fail_wrap(fmt::format("Schritt {}/{} ({})", i, n, step.type), job.error());
        auto leser = leserFuer(step.type);
        // Holds the loop's locals by reference, which works because Lauf passes all lines on
        // before it returns. hinweis runs before the early return, since the success line must be
        // noted even when nobody listens or the line is muted.
        auto onLine = [&](std::string_view line) {
            std::string hint = leser->hinweis(line);
            double pct = leser->prozent(line);
            if (!melde || leser->stumm(line)) return;
            melde(Fortschritt{i, n, step.type, was, std::string(line), pct, hint});
        };
        if (auto st = laeufer.Lauf(ctx, *job, onLine); !st)
            return fail_wrap(fmt::format("Schritt {}/{} ({}) gescheitert", i, n, step.type), st.error());
        // Asked only after the runner succeeded, so a failed exit code is reported as such and not
        // hidden behind the reader's text.
        if (auto b = leser->befund(); !b.empty())
            return failf("Schritt {}/{} ({}) endete ohne Fehlercode, aber die Ausgabe sagt: {}", i, n, step.type, b);
    }
    return ok();
}

}  // namespace korvane::gameserver::rezept
