/*
 * Leads the operator through the first setup on a terminal and writes the daemon's configuration
 * from the answers; a second entry point changes the registry login of an existing configuration.
 * The wizard asks for name, daemon id, token and base folder, then compares the machine with what
 * the dashboard ordered, and saves after the last answer. All questions of a run read through one
 * LineReader, and the end of input travels up as ErrEingabeBeendet until abbruch_melden reports
 * it. Streams, probes, pairing and encryption come from a Dialog, whose open fields
 * vervollstaendige fills, so a caller can replace each of them.
 */
#include "kopplung/setup.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "security/seal.hpp"

#ifndef KORVANE_DASHBOARD_URL
// Applies when the build does not define an address of its own.
#define KORVANE_DASHBOARD_URL "wss://dashboard.korvane.example/ws"
#endif

namespace korvane::kopplung {
namespace {

constexpr const char* kBoxOben = "\n┌─────────────────────────────────────────┐";
constexpr const char* kBoxUnten = "└─────────────────────────────────────────┘";
constexpr const char* kStandardBasis = "/var/lib/korvane-daemon/volumes";
// Bounds the whole survey of the machine, so a hanging check cannot block the dialogue for good.
constexpr auto kBefundLimit = std::chrono::seconds(60);

// A quoted text printed with one line break after it.
void zeile(std::ostream& out, std::string_view s) { out << s << '\n'; }
// A prompt or a text that ends with its own line break: printed as it stands.
void schreib(std::ostream& out, std::string_view s) { out << s << std::flush; }

// The unexpected value converts to whatever Result type the asking function returns, so each of
// them can end with the same error.
std::unexpected<Error> beendet() { return fail(ErrEingabeBeendet()); }

// Applies the defaults of everything the caller left open.
Dialog vervollstaendige(const Dialog& d) {
    // Works on a copy and touches just the fields that are still open. Completing a Dialog twice
    // is therefore harmless, which happens when FuehreEinrichtungsgespraech hands its completed
    // one to frageRegistry.
    Dialog v = d;
    if (!v.in) {
        v.in = &std::cin;
        // Echo is switched only for a real terminal on standard input. With piped input the
        // descriptor stays negative and LiesGeheim reads like Lies; a caller with its own stream
        // has to name its descriptor itself.
        if (v.echo_fd < 0 && ::isatty(STDIN_FILENO)) v.echo_fd = STDIN_FILENO;
    }
    if (!v.out) v.out = &std::cout;
    if (v.dashboard_url.empty()) v.dashboard_url = EingebauteDashboardAdresse();
    // Has to follow the dashboard address, from which it is derived. A host that is set but empty
    // is left alone, and frageRegistry then asks nothing.
    if (!v.registry_host) v.registry_host = registryHostAus(v.dashboard_url);
    if (!v.befunde)
        v.befunde = [](const Context& ctx, bool bekannt) { return befund::ErmittleMaschinenbefund(ctx, bekannt); };
    if (!v.hole)
        v.hole = [](const Context& ctx, const std::string& a, const std::string& id, const std::string& t) {
            return Hole(ctx, a, id, t);
        };
    if (!v.pruefe) v.pruefe = [](const Context& ctx, const std::string& h) { return PruefeRegistry(ctx, h); };
    if (!v.encrypt) v.encrypt = [](const std::string& s) { return security::Encrypt(s); };
    return v;
}


// Compares lower-case text, so the caller lowers the answer first.
bool ist_ja(const std::string& a) { return a == "j" || a == "ja" || a == "y" || a == "yes"; }

// Tells the user that the input ended; nothing was saved.
Status abbruch_melden(std::ostream& out, Status s) {
    // Other errors pass through unprinted for the caller to report; the status is returned
    // unchanged in either case.
    if (!s && Ist(s.error(), ErrEingabeBeendet())) {
        zeile(out, "\n\n❌ Eingabe beendet – Einrichtung abgebrochen, es wurde nichts gespeichert.");
    }
    return s;
}

// An empty name is accepted here; baueConfig puts "korvane-daemon" in its place.
Result<std::string> frageName(LineReader& r, std::ostream& out) {
    schreib(out, "📝 Daemon-Name (z.B. 'mein-server'): ");
    auto a = r.Lies();
    if (!a) return beendet();
    return *a;
}

// Repeats until the answer is a UUID with hyphens or the same 32 hex digits without them, or the
// input ends. The id is returned as typed, with neither case nor hyphens changed.
Result<std::string> frageDaemonID(LineReader& r, std::ostream& out) {
    static const RE2 uuid("^[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}$");
    static const RE2 hex32("^[a-fA-F0-9]{32}$");
    for (;;) {
        zeile(out, "\n🆔 Daemon-ID:");
        zeile(out, "   → Gehe ins Dashboard und öffne: Masterserver → RootServer");
        zeile(out, "   → Klicke auf 'RootServer erstellen'");
        zeile(out, "   → Nach dem Erstellen erscheint ein Setup-Modal mit der Daemon-ID");
        zeile(out, "   → Format: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (UUID)");
        schreib(out, "\n   Daemon-ID eingeben: ");
        auto a = r.Lies();
        if (!a) return beendet();
        if (a->empty()) {
            zeile(out, "   ❌ Daemon-ID ist erforderlich!");
            continue;
        }
        if (RE2::FullMatch(*a, uuid) || RE2::FullMatch(*a, hex32)) return *a;
        zeile(out, "   ❌ Ungültige Daemon-ID! Erwartet: UUID (z.B. cb7875e3-78aa-4fbb-8fbd-c8f9b678e5ac)");
    }
}

// An empty vorlauf means the dashboard could not be asked; the token has then passed the format
// checks and nothing more.
struct Kopplung {
    std::string token;
    std::optional<Vorlauf> vorlauf;
};

// Has three ways out of an attempt: a recognised pair returns with the dashboard's data, a
// rejected one leads back to the token question, and an unreachable dashboard keeps the token and
// lets the setup go on without the data.
Result<Kopplung> frageTokenUndKopple(LineReader& r, const Dialog& d, const std::string& daemonId) {
    // Covers the standard and the URL form of base64, padding included. A space inside the token
    // is refused; those around it were already trimmed by Lies.
    static const RE2 format("^[a-zA-Z0-9+/=_-]+$");
    std::ostream& out = *d.out;
    for (;;) {
        zeile(out, "\n🔑 Setup-Token (API-Key):");
        zeile(out, "   → Gehe ins Dashboard und öffne: Masterserver → RootServer");
        zeile(out, "   → Klicke auf 'RootServer erstellen' und bestätige das Formular");
        zeile(out, "   → Im Setup-Modal findest du den API-Key (wird nur einmal angezeigt!)");
        zeile(out, "   → Alternativ: Dashboard → RootServer → setup-modal → 'API-Key' Feld");
        schreib(out, "\n   Token eingeben: ");
        auto t = r.LiesGeheim();
        if (!t) return beendet();
        if (t->empty()) {
            zeile(out, "   ❌ Token ist erforderlich!");
            continue;
        }
        if (t->size() < 32) {
            zeile(out, "   ❌ Token zu kurz! Mindestens 32 Zeichen erforderlich.");
            continue;
        }
        if (!RE2::FullMatch(*t, format)) {
            zeile(out, "   ❌ Ungültiges Token-Format! Nur alphanumerische Zeichen erlaubt.");
            continue;
        }
        schreib(out, "\n   Frage beim Dashboard nach... ");
        // The background context sets no limit of its own, so the time limit is left to the
        // function behind hole.
        auto v = d.hole(Context::background(), d.dashboard_url, daemonId, *t);
        if (v) {
            schreib(out, fmt::format("✅ erkannt als \"{}\"\n", v->Name));
            return Kopplung{*t, *v};
        }
        // Has to be told apart from an unreachable dashboard: going on with a pair the dashboard
        // refused would save a configuration that cannot register.
        if (Ist(v.error(), ErrAbgelehnt())) {
            zeile(out, "❌");
            zeile(out, "   Daemon-ID und Token passen nicht zusammen oder gehören zu einer");
            zeile(out, "   anderen Maschine. Beide stehen im selben Setup-Modal im Dashboard.");
            continue;
        }
        zeile(out, "⚠️");
        schreib(out, fmt::format("   Das Dashboard war gerade nicht erreichbar ({}).\n", v.error().text()));
        zeile(out, "   Die Einrichtung läuft weiter — die Angaben holt der Daemon beim ersten Start nach.");
        return Kopplung{*t, std::nullopt};
    }
}

// vorschlag: what an empty answer takes (the dashboard's folder for this
// machine, else the default); it passes the same checks as a typed one.
Result<std::string> frageBasisVerzeichnis(LineReader& r, std::ostream& out, const std::string& vorschlag) {
    for (;;) {
        schreib(out, fmt::format("\n📂 Basis-Verzeichnis für Gameserver [{}]: ", vorschlag));
        auto a = r.Lies();
        if (!a) return beendet();
        std::string p = a->empty() ? vorschlag : *a;
        if (!p.starts_with("/")) {
            zeile(out, "   ❌ Pfad muss absolut sein (z.B. /var/lib/korvane-daemon/volumes)");
            continue;
        }
        // Tested before the single slash is removed, since "/srv//" would otherwise shrink to
        // "/srv/" and slip past this message.
        if (p.ends_with("//")) {
            zeile(out, "   ❌ Pfad darf nicht mit // enden!");
            continue;
        }
        // "/srv/" becomes "/srv", the form the normalised comparison below expects. The root "/"
        // becomes empty and is caught next.
        if (p.ends_with("/")) p.pop_back();
        // Every game server's files lie below this folder and the daemon hands
        // them to other users: the file-system root or an indirect path is refused.
        if (p.empty()) {
            zeile(out, "   ❌ Das Wurzelverzeichnis / ist als Basis-Verzeichnis nicht erlaubt!");
            continue;
        }
        // A purely textual comparison: "/srv/../etc" normalises to "/etc", differs from what was
        // typed and is refused. Symbolic links are not resolved.
        if (std::filesystem::path(p).lexically_normal().string() != p) {
            zeile(out, "   ❌ Pfad muss eindeutig sein (ohne //, . oder ..)!");
            continue;
        }
        struct stat st{};
        // The question about creating the folder is put only when stat clearly says that nothing
        // is there. On another error, such as a missing permission, the path is taken without
        // asking.
        if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) return p;
        schreib(out, "   ⚠️  Verzeichnis existiert noch nicht. Soll es erstellt werden? (j/n): ");
        auto j = r.Lies();
        if (!j) return beendet();
        // A "no" still keeps the path; the configuration is written with AutoCreateBase set.
        if (!ist_ja(to_lower(*j))) return p;
        // The folder is made right here, before the remaining questions. If that fails, the loop
        // asks for a folder again, so a different one can be given.
        if (auto s = make_dirs(p, 0755); !s) {
            schreib(out, fmt::format("   ❌ Konnte Verzeichnis nicht erstellen: {}\n", s.error().text()));
            zeile(out, "   💡 Tipp: Stelle sicher, dass /var/lib/korvane-daemon existiert (wird vom Installer erstellt)");
            continue;
        }
        zeile(out, "   ✅ Verzeichnis erstellt!");
        return p;
    }
}

// Joins the answers with fixed starting values for everything the dialogue does not ask. The
// registry password arrives here already encrypted by frageRegistry, and the three registry fields
// stay empty when that step was skipped.
config::Config baueConfig(const std::string& name, const std::string& daemonId, const std::string& token,
                          const std::string& dashboard, const std::string& basis, const Einrichtung& e) {
    config::Config c;
    c.Daemon.Name = name.empty() ? "korvane-daemon" : name;
    c.Daemon.DaemonID = daemonId;
    c.Daemon.Token = token;
    c.Daemon.AutoUpdate = false;
    c.Dashboard.URL = dashboard;
    c.Filesystem.BaseDirectory = basis;
    c.Filesystem.AllowCustomPaths = false;
    c.Filesystem.AutoCreateBase = true;
    c.Docker.Socket = "/var/run/docker.sock";
    c.Docker.Network = "korvane";
    c.Docker.ForceOutgoingIP = true;
    c.Database.MySQL.Enabled = e.datenbank;
    c.Logging.Level = "info";
    c.Logging.File = "daemon.log";
    c.Webserver.Art = e.webserver;
    c.Registry.Host = e.registry.host;
    c.Registry.Username = e.registry.user;
    c.Registry.Password = e.registry.passwort;
    return c;
}

// Exact names only: "lxc" matches, "kvm" does not. The result decides about a warning in the
// dialogue and nothing else.
bool ist_containervirtualisierung(const std::string& v) {
    for (const char* c : {"lxc", "lxc-libvirt", "docker", "openvz", "podman", "systemd-nspawn"})
        if (v == c) return true;
    return false;
}

}  // namespace

const std::string& EingebauteDashboardAdresse() {
    static const std::string url = KORVANE_DASHBOARD_URL;
    return url;
}

// One shared object that callers compare with through Ist, also when the error has been wrapped on
// its way up.
const Error& ErrEingabeBeendet() {
    static const Error e("eingabe beendet");
    return e;
}

// Keeps two cases apart that the callers depend on: an empty line gives an empty text, which often
// stands for the default, while the end of input gives no value and ends the dialogue. A last line
// without a line break still counts as an answer.
std::optional<std::string> LineReader::Lies() {
    std::string line;
    if (!std::getline(in_, line)) {
        if (line.empty()) return std::nullopt;  // end of input
    }
    return trim(line);
}

// Reads a line with the terminal's echo switched off for that time. Without a terminal, or when
// its settings cannot be read, it falls back to a plain Lies.
std::optional<std::string> LineReader::LiesGeheim() {
    termios alt{};
    bool aus = false;
    if (echo_fd_ >= 0 && ::tcgetattr(echo_fd_, &alt) == 0) {
        termios neu = alt;
        neu.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Remembers whether the switch worked, so that the old settings are put back just when
        // they were changed. TCSAFLUSH also drops input that was typed ahead of the prompt.
        aus = ::tcsetattr(echo_fd_, TCSAFLUSH, &neu) == 0;
    }
    // The answer is held back until the echo is restored; returning directly at the end of input
    // would leave the terminal silent.
    auto a = Lies();
    if (aus) {
        ::tcsetattr(echo_fd_, TCSAFLUSH, &alt);
        // The line break the user typed was not echoed either.
        if (::write(echo_fd_, "\n", 1) < 0) {
        }
    }
    return a;
}

std::string registryHostAus(const std::string& adresse) {
    std::string_view rest = adresse;
    for (std::string_view p : {"wss://", "ws://", "https://", "http://"})
        if (rest.starts_with(p)) rest.remove_prefix(p.size());
    // Cutting at the colon drops a port too, so the registry is addressed on the default HTTPS
    // port.
    auto cut = rest.find_first_of("/:");
    if (cut != std::string_view::npos) rest = rest.substr(0, cut);
    if (rest.empty()) return "";
    return "registry." + std::string(rest);
}

// The capital letter in the prompt shows the default. An empty or unknown answer takes it without
// asking again: "vielleicht" counts as yes when vorgabe is true.
Result<bool> frage(LineReader& r, std::ostream& out, const std::string& frage, bool vorgabe) {
    schreib(out, frage + (vorgabe ? " [J/n]: " : " [j/N]: "));
    auto a = r.Lies();
    if (!a) return beendet();
    std::string s = to_lower(*a);
    if (s == "j" || s == "y" || s == "ja" || s == "yes") return true;
    if (s == "n" || s == "no" || s == "nein") return false;
    return vorgabe;
}

// Asks only when there is a choice: no candidate gives an empty text, a single one is taken
// silently. Otherwise the answer may be the number, the Art or the Dienst in any case, and an
// empty one takes the first.
Result<std::string> waehleWebserver(LineReader& r, std::ostream& out,
                                    const std::vector<befund::Webserverkandidat>& kandidaten) {
    if (kandidaten.empty()) return std::string();
    if (kandidaten.size() == 1) return kandidaten[0].Art;
    std::vector<std::string> eintraege;
    for (std::size_t i = 0; i < kandidaten.size(); ++i)
        eintraege.push_back(fmt::format("{}) {}", i + 1, kandidaten[i].Dienst));
    for (;;) {
        schreib(out, fmt::format("      {}  [1]: ", join_text(eintraege, "   ")));
        auto a = r.Lies();
        if (!a) return beendet();
        if (a->empty()) return kandidaten[0].Art;
        std::string klein = to_lower(*a);
        for (std::size_t i = 0; i < kandidaten.size(); ++i) {
            const auto& k = kandidaten[i];
            // The number is compared as text, so "2" picks the second entry while "02" matches
            // nothing and the question is repeated.
            if (*a == std::to_string(i + 1) || klein == to_lower(k.Art) || klein == to_lower(k.Dienst))
                return k.Art;
        }
        zeile(out, "      Bitte eine der angebotenen Nummern.");
    }
}

// Shows what was found on the machine, then goes through what the dashboard ordered and settles
// web server and database. It reads an answer just where the findings leave a choice open, and the
// end of input there ends the whole conversation.
Result<Gespraech> GespraechMit(LineReader& r, std::ostream& out, const std::optional<Vorlauf>& v,
                               const befund::Maschinenbefund& b) {
    zeile(out, kBoxOben);
    zeile(out, "│  🔍 Diese Maschine                      │");
    zeile(out, kBoxUnten);
    schreib(out, fmt::format("\n   Virtualisierung : {}\n", b.Virtualisierung));
    if (ist_containervirtualisierung(b.Virtualisierung)) {
        zeile(out, "                     ⚠️  Containervirtualisierung — die Systemdateien zeigen");
        zeile(out, "                        den WIRT, nicht deinen Mietanteil. CPU-, RAM- und");
        zeile(out, "                        Plattenwerte im Dashboard können weit danebenliegen.");
    }
    schreib(out, fmt::format("   Webserver       : {} — {}\n", b.Webserver.Art, b.Webserver.Grund));
    schreib(out, fmt::format("   Datenbank       : {}\n", b.Datenbank.Grund));

    Gespraech g;
    // Without the dashboard's data there is nothing to compare, so both choices keep their
    // defaults and no question is put.
    if (!v) {
        zeile(out, "\n   ℹ️  Was für diese Maschine angefordert wurde, konnte nicht abgefragt werden.");
        zeile(out, "      Der Daemon holt es beim ersten Start nach und meldet dann, was fehlt.");
        return g;
    }
    const Absicht& a = v->Absicht;
    zeile(out, kBoxOben);
    zeile(out, "│  📋 Angefordert im Dashboard            │");
    zeile(out, kBoxUnten);
    // Trimmed for the test alone: a name of nothing but spaces shows as a dash, another one is
    // printed as received.
    std::string fqdn = trim(a.Fqdn);
    schreib(out, fmt::format("\n   Domainname   : {}\n", fqdn.empty() ? std::string("—") : a.Fqdn));
    schreib(out, fmt::format("   FastDL       : {}\n", a.Fastdl ? "ja" : "nein"));
    if (a.Datenbanken)
        schreib(out, fmt::format("   Datenbanken  : ja (max. {} je Gameserver)\n", a.DbJeServer));
    else
        zeile(out, "   Datenbanken  : nein");

    // The order of the cases matters. A foreign service on port 80 rules out everything else, then
    // running servers go before installed ones, and the offer to install comes last.
    if (a.Fastdl) {
        auto laufend = b.Webserver.Laufende();
        // No web server is recorded here, since none of them could take the port.
        if (b.Webserver.Art == "fremd") {
            zeile(out, "\n   ⚠️  FastDL ist angefordert, aber auf Port 80 hört ein fremder Dienst.");
            zeile(out, "      Solange der dort ist, lässt sich kein FastDL einrichten.");
        } else if (laufend.size() >= 2) {
            zeile(out, "\n   ❓ FastDL ist angefordert, und es laufen mehrere Webserver:");
            for (const auto& k : laufend) schreib(out, fmt::format("        - {}\n", k.Dienst));
            zeile(out, "      Welchen soll Korvane für die Downloads benutzen?");
            auto w = waehleWebserver(r, out, laufend);
            if (!w) return fail(w.error());
            g.webserver = *w;
            schreib(out, fmt::format("      → {}. Der andere bleibt unberührt.\n", g.webserver));
        } else if (laufend.size() == 1) {
            schreib(out, fmt::format("\n   ✅ FastDL: {} läuft, das genügt. Eine Domain ist nicht nötig —\n",
                                     laufend[0].Dienst));
            zeile(out, "      die Downloads laufen notfalls über die IP.");
            // One running server leaves nothing to ask, so it is taken as it is.
            g.webserver = laufend[0].Art;
        } else if (!b.Webserver.Gefunden.empty()) {
            // Reached when no server is running, so each one found gets its start command printed.
            const auto& da = b.Webserver.Gefunden;
            zeile(out, "\n   ⚠️  FastDL ist angefordert. Ein Webserver ist installiert, läuft aber nicht:");
            for (const auto& k : da) schreib(out, fmt::format("        sudo systemctl enable --now {}\n", k.Dienst));
            // With two or more installed the user picks the one to note down; a single one is
            // noted without a question.
            if (da.size() > 1) {
                auto w = waehleWebserver(r, out, da);
                if (!w) return fail(w.error());
                g.webserver = *w;
                schreib(out, fmt::format("      → Vorgemerkt: {}.\n", g.webserver));
            } else {
                g.webserver = da[0].Art;
            }
            zeile(out, "      Sobald er läuft, meldet der Daemon die Fähigkeit von selbst.");
        } else {
            zeile(out, "\n   ❓ FastDL ist angefordert, aber auf dieser Maschine läuft kein Webserver.");
            zeile(out, "      Welchen möchtest du benutzen?");
            // Art and Dienst differ for Apache: "apache" goes into the configuration, while
            // "apache2" is shown in the list and is the package name in the install command below.
            // An empty answer takes nginx.
            auto w = waehleWebserver(r, out, {{"nginx", "nginx", false}, {"apache", "apache2", false}});
            if (!w) return fail(w.error());
            g.webserver = *w;
            zeile(out, "      Installiere ihn, dann meldet der Daemon die Fähigkeit von selbst:");
            schreib(out, fmt::format("        sudo apt-get install -y {}\n",
                                     g.webserver == "apache" ? std::string("apache2") : g.webserver));
        }
    }

    // Databases that nobody ordered are not brought up, and the setting keeps its default.
    if (!a.Datenbanken) return g;
    if (b.Datenbank.Laeuft) {
        zeile(out, "\n   ✅ Datenbanken: MySQL läuft bereits.");
        zeile(out, "      Der Daemon legt sich ein eigenes Konto an. Ein vorhandenes,");
        zeile(out, "      fremdes Konto bleibt unberührt.");
        // A running MySQL needs no consent, since the order from the dashboard is enough.
        g.datenbank = true;
    } else if (b.Datenbank.Vorhanden) {
        zeile(out, "\n   ⚠️  Datenbanken sind angefordert. MySQL ist installiert, läuft aber nicht.");
        zeile(out, "        sudo systemctl enable --now mysql");
        // The default is yes, so pressing Enter switches the database on although it is not
        // running yet.
        auto j = frage(r, out, "   Trotzdem einschalten? Der Daemon versucht es dann beim Start", true);
        if (!j) return fail(j.error());
        g.datenbank = *j;
    } else {
        zeile(out, "\n   ⚠️  Datenbanken sind angefordert, aber es ist kein MySQL/MariaDB da.");
        zeile(out, "      Der Daemon kann es beim Start installieren (apt/dnf).");
        // Enter agrees to the installation as well; a "no" leaves the database off in the
        // configuration.
        auto j = frage(r, out, "   Soll er das tun?", true);
        if (!j) return fail(j.error());
        g.datenbank = *j;
    }
    return g;
}

// Probes the registry and asks for a login where one may be needed. An empty RegistryZugang stands
// for "nothing to store" and is returned for each skipped step, while errors are kept for the end
// of input. It completes the Dialog itself because it can be called with one that still has open
// fields.
Result<RegistryZugang> frageRegistry(LineReader& r, const Dialog& dialog, const std::string& host) {
    if (host.empty()) return RegistryZugang{};
    Dialog d = vervollstaendige(dialog);
    std::ostream& out = *d.out;
    zeile(out, kBoxOben);
    zeile(out, "│  📦 Eigene Image-Registry               │");
    zeile(out, kBoxUnten);
    schreib(out, fmt::format("\n   Prüfe {} ... ", host));
    auto b = d.pruefe(Context::background(), host);
    if (b.Erreichbar && !b.AnmeldungNoetig) {
        zeile(out, "✅");
        schreib(out, fmt::format("   {} Es sind keine Zugangsdaten nötig.\n", b.Grund));
        return RegistryZugang{};
    }
    if (b.Erreichbar) {
        zeile(out, "🔐");
        schreib(out, fmt::format("   {}\n", b.Grund));
        zeile(out, "   Ohne Zugangsdaten kann diese Maschine keine Spielpakete installieren.");
    } else {
        zeile(out, "⚠️");
        schreib(out, fmt::format("   {}\n", b.Grund));
        zeile(out, "   Ob eine Anmeldung nötig ist, konnte nicht festgestellt werden.");
        // The default is no here: the probe could not tell whether a login is needed, so Enter
        // goes on without one.
        auto j = frage(r, out, "   Zugangsdaten trotzdem hinterlegen?", false);
        if (!j) return fail(j.error());
        if (!*j) return RegistryZugang{};
    }
    schreib(out, "\n   Benutzer: ");
    auto user = r.Lies();
    if (!user) return beendet();
    // An empty user name is the way to skip this step, and the password is then not asked for.
    if (user->empty()) {
        zeile(out, "   → Übersprungen. Eigene Images bleiben unerreichbar, öffentliche gehen weiter.");
        return RegistryZugang{};
    }
    schreib(out, "   Passwort: ");
    auto pw = r.LiesGeheim();
    if (!pw) return beendet();
    if (pw->empty()) {
        zeile(out, "   → Kein Passwort eingegeben, übersprungen.");
        return RegistryZugang{};
    }
    // The password leaves this function in encrypted form only. If encryption fails, the login is
    // dropped and the setup goes on, so no plain text reaches the configuration.
    auto sealed = d.encrypt(*pw);
    if (!sealed) {
        schreib(out, fmt::format("   ⚠️  Passwort konnte nicht verschlüsselt werden ({}) — übersprungen.\n",
                                 sealed.error().text()));
        return RegistryZugang{};
    }
    zeile(out, "   ✅ Hinterlegt. Die Zugangsdaten gehen ausschliesslich an " + host + ".");
    // Host, user and password are returned together or not at all, which lets a caller test the
    // host alone.
    return RegistryZugang{host, *user, *sealed};
}

// Surveys the machine first, because the conversation after it is built on the findings, and asks
// about the registry last. An end of input in either part discards the answers of both.
Result<Einrichtung> FuehreEinrichtungsgespraech(LineReader& r, const Dialog& dialog, const std::optional<Vorlauf>& v,
                                                const std::string& registryHost) {
    Dialog d = vervollstaendige(dialog);
    auto befund = d.befunde(Context::background().with_timeout(kBefundLimit), false);
    auto g = GespraechMit(r, *d.out, v, befund);
    if (!g) return fail(g.error());
    auto z = frageRegistry(r, d, registryHost);
    if (!z) return fail(z.error());
    return Einrichtung{g->datenbank, g->webserver, *z};
}

Status RunSetupWizard(const std::string& path) { return RunSetupWizard(path, Dialog{}); }

// Asks everything first and writes once at the end. Each question returns early on an error, so a
// configuration is saved only from a complete set of answers.
Status RunSetupWizard(const std::string& path, const Dialog& dialog) {
    Dialog d = vervollstaendige(dialog);
    std::ostream& out = *d.out;
    LineReader r(*d.in, d.echo_fd);
    // The dialogue runs inside a lambda so that all its early returns pass through abbruch_melden
    // at the end.
    auto lauf = [&]() -> Status {
        zeile(out, kBoxOben);
        zeile(out, "│  🚀 Korvane Daemon - Erstkonfiguration │");
        zeile(out, kBoxUnten);
        zeile(out, "");
        auto name = frageName(r, out);
        if (!name) return fail(name.error());
        auto id = frageDaemonID(r, out);
        if (!id) return fail(id.error());
        schreib(out, fmt::format("\n🌐 Dashboard-URL: {}\n", d.dashboard_url));
        zeile(out, "   → Diese URL ist fest vorgegeben und kann nicht geändert werden.");
        auto k = frageTokenUndKopple(r, d, *id);
        if (!k) return fail(k.error());
        // The folder set in the dashboard goes before the built-in one, but just when the pairing
        // succeeded and the field is filled.
        const std::string vorschlag = k->vorlauf && !k->vorlauf->BaseDirectory.empty() ? k->vorlauf->BaseDirectory
                                                                                         : std::string(kStandardBasis);
        auto basis = frageBasisVerzeichnis(r, out, vorschlag);
        if (!basis) return fail(basis.error());
        // Reading registry_host without a test is fine here: vervollstaendige has given it a
        // value, if perhaps an empty one.
        auto e = FuehreEinrichtungsgespraech(r, d, k->vorlauf, *d.registry_host);
        if (!e) return fail(e.error());

        auto cfg = baueConfig(*name, *id, k->token, d.dashboard_url, *basis, *e);
        // Save writes a temporary file and renames it over the old one, mode
        // 0600; the dialogue's file is indented by two spaces per level.
        if (auto s = cfg.Save(path, 2); !s) return s;

        schreib(out, fmt::format("\n✅ Config gespeichert: {}\n", path));
        zeile(out, "🔒 Permissions: 600 (nur Owner kann lesen)");
        schreib(out, fmt::format("\n📁 Base Directory: {}\n", *basis));
        schreib(out, fmt::format("   - Guild-User werden unter: {}/gs-guild_*/\n", *basis));
        schreib(out, fmt::format("   - SteamCMD (shared): {}/steamcmd/\n", *basis));
        zeile(out, "👤 Container-User: korvane (UID/GID wird beim Daemon-Start aufgelöst)");
        return ok();
    };
    return abbruch_melden(out, lauf());
}

Status RichteRegistryEin(const std::string& path) { return RichteRegistryEin(path, Dialog{}); }

// Changes the registry login of an existing configuration, which must load first. It uses the same
// dialogue step as the wizard and leaves the file alone when that step yields nothing.
Status RichteRegistryEin(const std::string& path, const Dialog& dialog) {
    Dialog d = dialog;
    // Has to be noted before vervollstaendige fills the field. Afterwards a host given by the
    // caller could not be told from one derived from the built-in dashboard address, and the
    // address in the loaded configuration would be passed over.
    bool eigener_host = d.registry_host.has_value();
    d = vervollstaendige(d);
    std::ostream& out = *d.out;
    auto cfg = config::Load(path);
    if (!cfg) return fail(Error::wrap("konfiguration nicht lesbar", cfg.error()));
    std::string host = eigener_host ? *d.registry_host : registryHostAus((*cfg)->Dashboard.URL);
    if (host.empty())
        return failf("aus der Dashboard-Adresse {} laesst sich kein Registry-Name ableiten", quote((*cfg)->Dashboard.URL));
    LineReader r(*d.in, d.echo_fd);
    auto z = frageRegistry(r, d, host);
    if (!z) return abbruch_melden(out, fail(z.error()));
    // An empty host means no login is needed or the user skipped it; a login stored earlier stays
    // as it is.
    if (z->host.empty()) {
        zeile(out, "\n   Nichts geaendert.");
        return ok();
    }
    // The three fields are set in one update, so host, user and password change together, and it
    // comes before Save so that the file receives the new values.
    auto u = config::Update([&](config::Config& c) {
        c.Registry.Host = z->host;
        c.Registry.Username = z->user;
        c.Registry.Password = z->passwort;
    });
    if (!u) return fail(Error::wrap("konfiguration nicht schreibbar", u.error()));
    if (auto s = (*cfg)->Save(path); !s) return fail(Error::wrap("konfiguration nicht schreibbar", s.error()));
    schreib(out, fmt::format("\n✅ Registry-Zugang gespeichert: {}\n", path));
    zeile(out, "🚀 Damit er wirkt, den Daemon neu starten:");
    zeile(out, "   sudo systemctl restart korvane-daemon");
    return ok();
}

}  // namespace korvane::kopplung
