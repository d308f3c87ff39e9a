/*
 * Probes the host for virtualisation, web servers and MySQL/MariaDB, and turns the findings into
 * JSON. The three probes run one after another and share no state; each fills its own record from
 * command output, the search path or the kernel's TCP tables, all reached through the Quellen
 * passed in. The web server probe first gathers facts for each candidate and only then derives one
 * verdict with a German reason text. A command that cannot run yields no output, which the probes
 * read as unknown or absent instead of passing an error on.
 */
#include "befund/maschinenbefund.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text.hpp"

namespace korvane::befund {
namespace {

// Applies to each systemctl call, not to a whole probe: the web server probe makes up to two calls
// for each of three candidates, so it can take about 30 s.
constexpr auto kSystemctlLimit = std::chrono::seconds(5);

struct Kandidat {
    const char* art;
    const char* dienst;
};
// The order matters: when several are installed but none runs, the first one found names the
// verdict. Apache has two rows because its service name differs between distributions.
constexpr Kandidat kKandidaten[] = {{"nginx", "nginx"}, {"apache", "apache2"}, {"apache", "httpd"}};

// Standard output of a command, or nothing when it could not run.
std::optional<std::string> ausgabe(const Context& ctx, const Quellen& q, const std::vector<std::string>& argv,
                                   std::optional<std::chrono::milliseconds> limit) {
    ProcessOptions opts;
    opts.timeout = limit;
    // Error text must stay out of the output, since callers search it for unit names and states.
    opts.merge_stderr = false;
    auto r = q.run(ctx, argv, opts);
    if (!r) return std::nullopt;
    // The exit status is left to the caller: systemctl is-active, for one, prints a usable state
    // such as "inactive" with a non-zero status.
    return r->output;
}

}  // namespace

Quellen Quellen::System() {
    Quellen q;
    q.run = [](const Context& ctx, const std::vector<std::string>& argv, const ProcessOptions& o) {
        return run_process(ctx, argv, o);
    };
    q.befehl = [](const std::string& name) { return find_executable(name).has_value(); };
    return q;
}

std::vector<Webserverkandidat> Webserverbefund::Laufende() const {
    std::vector<Webserverkandidat> out;
    for (const auto& k : Gefunden)
        if (k.Laeuft) out.push_back(k);
    return out;
}

std::string ermittleVirtualisierung(const Context& ctx, const Quellen& q) {
    // The exit status is ignored: "none" comes with status 1.
    auto out = ausgabe(ctx, q, {"systemd-detect-virt"}, std::nullopt);
    // Trimming drops the trailing newline, so "kvm\n" becomes "kvm"; a failed run and blank output
    // both end as "unbekannt".
    std::string v = out ? trim(*out) : std::string();
    return v.empty() ? "unbekannt" : v;
}

bool dienstBekannt(const Context& ctx, const Quellen& q, const std::string& dienst) {
    std::string unit = dienst + ".service";
    auto out = ausgabe(ctx, q, {"systemctl", "list-unit-files", unit}, kSystemctlLimit);
    // Looks for the full unit name in the listing, so the header and the summary line do not count
    // as a match.
    return out && out->find(unit) != std::string::npos;
}

bool dienstLaeuft(const Context& ctx, const Quellen& q, const std::string& dienst) {
    auto out = ausgabe(ctx, q, {"systemctl", "is-active", dienst}, kSystemctlLimit);
    // Compares the whole word, because "inactive" also contains "active".
    return out && trim(*out) == "active";
}

bool lauschtIn(const std::string& datei, int port) {
    std::ifstream f(datei);
    // A missing table, such as tcp6 on a host without IPv6, counts as no listener.
    if (!f) return false;
    // The kernel writes ports as four upper-case hex digits: 80 is "0050", 443 is "01BB".
    std::string hex = fmt::format("{:04X}", port);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::vector<std::string> felder;
        std::string x;
        while (in >> x) felder.push_back(x);
        // Field 3 is the socket state, and 0A means listening; established connections on the same
        // port are passed over.
        if (felder.size() < 4 || felder[3] != "0A") continue;
        const std::string& lokal = felder[1];
        auto colon = lokal.find(':');
        // Takes only an address with exactly one colon, such as "0100007F:0050". IPv6 addresses in
        // tcp6 are plain hex without colons, so one parser serves both tables.
        if (colon == std::string::npos || lokal.find(':', colon + 1) != std::string::npos) continue;
        if (lokal.substr(colon + 1) == hex) return true;
    }
    return false;
}

// Both tables are needed: a socket bound to the IPv6 wildcard appears only in tcp6, even if it
// accepts IPv4 as well.
bool portLauscht(const Quellen& q, int port) { return lauschtIn(q.tcp, port) || lauschtIn(q.tcp6, port); }

Webserverbefund ermittleWebserver(const Context& ctx, const Quellen& q) {
    Webserverbefund w;
    w.Port80 = portLauscht(q, 80);
    w.Port443 = portLauscht(q, 443);
    for (const auto& k : kKandidaten) {
        // The path lookup comes first and spares a systemctl call when it succeeds; the unit check
        // catches services whose command is not on the path.
        if (!q.befehl(k.dienst) && !dienstBekannt(ctx, q, k.dienst)) continue;
        Webserverkandidat c{k.art, k.dienst, dienstLaeuft(ctx, q, k.dienst)};
        w.Installed = true;
        if (c.Laeuft) w.Laeuft = true;
        w.Gefunden.push_back(std::move(c));
    }
    // The verdict goes from running to installed to a busy port 80, and the first case that fits
    // wins. Port443 is reported but plays no part in it.
    auto laufend = w.Laufende();
    if (laufend.size() >= 2) {
        std::vector<std::string> namen;
        for (const auto& k : laufend) namen.push_back(k.Dienst);
        // With nginx and apache2 both active, Grund ends in "nginx und apache2".
        w.Art = "mehrere";
        w.Grund = "Es laufen mehrere Webserver: " + join_text(namen, " und ");
    } else if (laufend.size() == 1) {
        w.Art = laufend[0].Art;
        w.Grund = laufend[0].Dienst + " läuft";
    } else if (!w.Gefunden.empty()) {
        std::vector<std::string> namen;
        for (const auto& k : w.Gefunden) namen.push_back(k.Dienst);
        w.Art = w.Gefunden[0].Art;
        w.Grund = join_text(namen, " und ") + " installiert, aber nicht laufend";
    } else if (w.Port80) {
        w.Art = "fremd";
        w.Grund = "Port 80 ist belegt, aber weder nginx noch apache sind installiert — ein anderer Dienst hört dort.";
    } else {
        w.Art = "keiner";
        w.Grund = "Kein Webserver installiert, Port 80 ist frei.";
    }
    return w;
}

Datenbankbefund ermittleDatenbank(const Context& ctx, bool zugangsdatenBekannt, const Quellen& q) {
    Datenbankbefund d;
    // Set before the early return, so it is reported even when no database is found.
    d.Bekannt = zugangsdatenBekannt;
    d.Vorhanden = q.befehl("mysql") || q.befehl("mariadb");
    if (!d.Vorhanden) {
        d.Grund = "Kein MySQL/MariaDB auf dieser Maschine.";
        return d;
    }
    // The service name depends on the package; the first active one ends the search.
    d.Laeuft = dienstLaeuft(ctx, q, "mysql") || dienstLaeuft(ctx, q, "mariadb") || dienstLaeuft(ctx, q, "mysqld");
    if (!d.Laeuft)
        d.Grund = "MySQL ist installiert, läuft aber nicht.";
    else if (zugangsdatenBekannt)
        d.Grund = "MySQL läuft, Zugangsdaten sind hinterlegt.";
    else
        d.Grund = "MySQL läuft, wir haben aber kein eigenes Konto darauf.";
    return d;
}

Maschinenbefund ErmittleMaschinenbefund(const Context& ctx, bool zugangsdatenBekannt, const Quellen& q) {
    Maschinenbefund m;
    m.Virtualisierung = ermittleVirtualisierung(ctx, q);
    m.Webserver = ermittleWebserver(ctx, q);
    m.Datenbank = ermittleDatenbank(ctx, zugangsdatenBekannt, q);
    return m;
}

Maschinenbefund ErmittleMaschinenbefund(const Context& ctx, bool zugangsdatenBekannt) {
    return ErmittleMaschinenbefund(ctx, zugangsdatenBekannt, Quellen::System());
}

// The ordered JSON type keeps the keys as written here, where plain json would sort them by name.
nlohmann::ordered_json ToJson(const Webserverkandidat& k) {
    return {{"art", k.Art}, {"dienst", k.Dienst}, {"laeuft", k.Laeuft}};
}

nlohmann::ordered_json ToJson(const Webserverbefund& w) {
    nlohmann::ordered_json gefunden = nullptr;
    if (!w.Gefunden.empty()) {
        gefunden = nlohmann::ordered_json::array();
        for (const auto& k : w.Gefunden) gefunden.push_back(ToJson(k));
    }
    return {{"art", w.Art},         {"gefunden", gefunden},       {"installiert", w.Installed},
            {"laeuft", w.Laeuft},   {"port80_belegt", w.Port80}, {"port443_belegt", w.Port443},
            {"grund", w.Grund}};
}

nlohmann::ordered_json ToJson(const Datenbankbefund& d) {
    return {{"vorhanden", d.Vorhanden}, {"laeuft", d.Laeuft}, {"bekannt", d.Bekannt}, {"grund", d.Grund}};
}

nlohmann::ordered_json ToJson(const Maschinenbefund& m) {
    return {{"virtualisierung", m.Virtualisierung},
            {"webserver", ToJson(m.Webserver)},
            {"datenbank", ToJson(m.Datenbank)}};
}

}  // namespace korvane::befund
