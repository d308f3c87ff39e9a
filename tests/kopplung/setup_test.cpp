/*
 * Drives the setup dialogue with typed lines from a string and checks the printed text, the
 * returned choices and the saved file. The first tests call single questions directly; the later
 * ones run the whole wizard or the registry setup on an existing file. Machine findings, registry
 * probe, pairing and encryption are hooks in Dialog, which Lauf presets and tests replace. Where a
 * hook is left empty, the real code runs against the fake TLS servers. Answers are consumed
 * strictly in order, so a question added or removed in the dialogue shifts all the answers after
 * it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "common/fs.hpp"
#include "config/config.hpp"
#include "fakes.hpp"
#include "kopplung/setup.hpp"
#include "security/seal.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::kopplung;
using befund::Maschinenbefund;
using befund::Webserverkandidat;
namespace fs = std::filesystem;

namespace {

const std::string kId = "cb7875e3-78aa-4fbb-8fbd-c8f9b678e5ac";
// Includes the punctuation the token check accepts besides letters and digits; a full stop is
// refused further down.
const std::string kToken = "Tok3n_abcdefghijklmnopqrstuvwxyz-0123456789+/=";

// Builds the findings about a machine. The defaults describe a virtual machine that needs no
// container warning.
Maschinenbefund befund_mit(std::vector<Webserverkandidat> gefunden, bool db_da, bool db_laeuft,
                           std::string art = "", std::string virt = "kvm") {
    Maschinenbefund m;
    m.Virtualisierung = virt;
    m.Webserver.Gefunden = std::move(gefunden);
    // An explicit art wins; otherwise it is "keiner" for an empty list or the kind of the first
    // candidate, running or not. With a stopped nginx before a running apache2 it is "nginx", and
    // the conversation still has to choose apache by the running flag. The list is read from m
    // because the parameter was moved from.
    m.Webserver.Art = art.empty() ? (m.Webserver.Gefunden.empty() ? "keiner" : m.Webserver.Gefunden[0].Art) : art;
    m.Webserver.Grund = "grund";
    m.Datenbank.Vorhanden = db_da;
    m.Datenbank.Laeuft = db_laeuft;
    m.Datenbank.Grund = db_laeuft ? "MySQL läuft" : "kein MySQL";
    return m;
}

Vorlauf vorlauf(bool fastdl, bool db) {
    Vorlauf v;
    v.Name = "rs-1";
    v.Absicht.Fastdl = fastdl;
    v.Absicht.Datenbanken = db;
    // Comes back in the printed plan as "max. 2 je Gameserver".
    v.Absicht.DbJeServer = 2;
    return v;
}

// Sealing key and certificates of one test process.
struct Umgebung {
    ktest::TempDir dir;
    // Fetching the certificates also sets the variables that make the test CA trusted, so creating
    // the environment is enough for the real probes.
    const kfake::Pki& pki = kfake::trust().good;
    // Points sealing at a key in the test directory, so that encrypting in the dialogue and
    // decrypting in the checks use the same key.
    Umgebung() { security::SetSealKeyPath(dir / "seal.key"); }
};
// Created at the first call and kept until the process ends. Tests that ignore the result call it
// for its side effects.
Umgebung& umgebung() {
    static Umgebung* u = new Umgebung;
    return *u;
}

// One run of the dialogue: scripted input, captured output and hooks that touch neither the
// machine nor the network. The Dialog holds pointers to this object's own streams, so the object
// has to stay where it is while the dialogue runs.
struct Lauf {
    std::istringstream in;
    std::ostringstream out;
    Dialog d;
    explicit Lauf(std::string input) : in(std::move(input)) {
        d.in = &in;
        d.out = &out;
        // By default the machine has no web server and no database, and the registry answers
        // without a login, so neither leads to a question about credentials.
        d.befunde = [](const Context&, bool) { return befund_mit({}, false, false); };
        d.pruefe = [](const Context&, const std::string& h) {
            return Registrybefund{h, true, false, h + " antwortet ohne Anmeldung."};
        };
    }
    std::string text() const { return out.str(); }
};

// Ends every answer with a line feed, so an empty string stands for pressing Enter, which is
// different from the end of input.
std::string lines(std::initializer_list<std::string> l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

// The registry name is "registry." plus the host of the dashboard address, without scheme, port
// and path. An address without a host gives an empty string, which callers treat as having no
// registry.
TEST(Dialog, RegistryHostFromDashboardAddress) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"wss://dash.example.org/ws", "registry.dash.example.org"},
        {"wss://dash.example.org:8443/ws", "registry.dash.example.org"},
        {"https://dash.example.org", "registry.dash.example.org"},
        {"ws://x", "registry.x"},
        {"wss:///ws", ""},
        {"wss://", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(registryHostAus(c.in), c.want) << c.in;
}

// Checks the two basic questions on their own. For yes and no, German and English words count in
// the spellings listed, and an empty or unknown answer takes the default without asking again.
TEST(Dialog, QuestionAndChoice) {
    struct FrageCase {
        std::string answer;
        bool vorgabe, want;
    } fragen[] = {{"j", false, true},  {"Yes", false, true}, {"JA", false, true},  {"y", false, true},
                  {"n", true, false},  {"nein", true, false}, {"No", true, false}, {"", true, true},
                  {"", false, false},  {"vielleicht", true, true}};
    for (const auto& c : fragen) {
        Lauf l(c.answer + "\n");
        LineReader r(l.in);
        auto got = frage(r, l.out, "   Weiter?", c.vorgabe);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.answer;
        // The capital letter in the brackets marks the default, so the prompt has to change with
        // it.
        EXPECT_EQ(l.text(), std::string("   Weiter?") + (c.vorgabe ? " [J/n]: " : " [j/N]: "));
    }

    // The second candidate's service name, apache2, differs from its kind, apache. This shows
    // which of the two is printed and which is returned.
    std::vector<Webserverkandidat> two = {{"nginx", "nginx", true}, {"apache", "apache2", true}};
    struct WahlCase {
        // A candidate can be chosen by number or by service name in any of the tested letter
        // cases, and Enter takes the first. The result is the kind, so both "2" and "APACHE2" give
        // "apache".
        std::string input, want;
        // How often the hint must appear: in "3\nhttpd\n1\n" the number 3 and the unknown name are
        // refused, then 1 is taken, which makes two.
        int retries;
    } wahlen[] = {{"\n", "nginx", 0},       {"2\n", "apache", 0},          {"APACHE2\n", "apache", 0},
                  {"Nginx\n", "nginx", 0}, {"3\nhttpd\n1\n", "nginx", 2}};
    for (const auto& c : wahlen) {
        Lauf l(c.input);
        LineReader r(l.in);
        auto got = waehleWebserver(r, l.out, two);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.input;
        EXPECT_TRUE(l.text().starts_with("      1) nginx   2) apache2  [1]: ")) << l.text();
        std::size_t n = 0;
        // Counts the hints by searching on from one character after the last hit.
        for (auto p = l.text().find("Bitte eine der angebotenen Nummern."); p != std::string::npos;
             p = l.text().find("Bitte eine der angebotenen Nummern.", p + 1))
            ++n;
        EXPECT_EQ(n, static_cast<std::size_t>(c.retries));
    }
    // With no input at all, a question would fail. The single candidate is therefore returned
    // without reading, while the two candidates below end in the end-of-input error.
    Lauf l("");
    LineReader r(l.in);
    EXPECT_EQ(waehleWebserver(r, l.out, {two[1]}).value(), "apache");  // one candidate: no question
    EXPECT_EQ(l.text(), "");
    EXPECT_TRUE(Ist(waehleWebserver(r, l.out, two).error(), ErrEingabeBeendet()));
}

// Runs the conversation after pairing for combinations of plan and machine. A wish in the plan
// opens the matching part; the findings decide whether it is settled silently, needs a choice or
// just prints install commands. A row with no input also proves that nothing was asked, because a
// read would fail the call.
TEST(Dialog, ConversationSettlesWebserverAndDatabase) {
    // The suffix _an marks a running service and _aus one that is installed but stopped.
    Webserverkandidat nginx_an{"nginx", "nginx", true}, nginx_aus{"nginx", "nginx", false};
    Webserverkandidat apache2_an{"apache", "apache2", true}, apache2_aus{"apache", "apache2", false};
    Webserverkandidat httpd_aus{"apache", "httpd", false};
    struct Case {
        const char* name;
        // Empty when the dashboard gave no plan. The conversation then leaves both choices unset,
        // even on a machine where nginx and MySQL run.
        std::optional<Vorlauf> v;
        Maschinenbefund b;
        std::string input;
        std::string webserver;
        bool datenbank;
        // Fragments that must appear in the output; some span several lines to fix the order of
        // the list or the commands.
        std::vector<std::string> printed;
    } cases[] = {
        {"no plan", std::nullopt, befund_mit({nginx_an}, true, true), "", "", false,
         {"konnte nicht abgefragt werden.", "Der Daemon holt es beim ersten Start nach"}},
        {"foreign service on 80", vorlauf(true, false), befund_mit({}, false, false, "fremd"), "", "", false,
         {"auf Port 80 hört ein fremder Dienst.", "   Datenbanken  : nein"}},
        {"two running, empty answer", vorlauf(true, false), befund_mit({nginx_an, apache2_an}, false, false, "mehrere"),
         "\n", "nginx", false, {"        - nginx\n        - apache2\n", "      → nginx. Der andere bleibt unberührt.\n"}},
        {"one running", vorlauf(true, false), befund_mit({nginx_aus, apache2_an}, false, false), "", "apache", false,
         {"   ✅ FastDL: apache2 läuft, das genügt."}},
        {"two present, none runs", vorlauf(true, false), befund_mit({apache2_aus, httpd_aus}, false, false), "2\n",
         "apache", false,
         {"        sudo systemctl enable --now apache2\n        sudo systemctl enable --now httpd\n",
          "      → Vorgemerkt: apache.\n"}},
        {"one present, none runs", vorlauf(true, false), befund_mit({nginx_aus}, false, false), "", "nginx", false,
         {"        sudo systemctl enable --now nginx\n      Sobald er läuft"}},
        {"nothing present, answer 2", vorlauf(true, false), befund_mit({}, false, false), "2\n", "apache", false,
         {"        sudo apt-get install -y apache2\n"}},
        {"nothing present, answer nginx", vorlauf(true, false), befund_mit({}, false, false), "nginx\n", "nginx", false,
         {"        sudo apt-get install -y nginx\n"}},
        {"fastdl not wanted", vorlauf(false, false), befund_mit({nginx_an}, false, false), "", "", false,
         {"   FastDL       : nein\n"}},
        {"mysql running", vorlauf(false, true), befund_mit({}, true, true), "", "", true,
         {"   Datenbanken  : ja (max. 2 je Gameserver)\n", "MySQL läuft bereits."}},
        {"mysql stopped, empty answer", vorlauf(false, true), befund_mit({}, true, false), "\n", "", true,
         {"   Trotzdem einschalten? Der Daemon versucht es dann beim Start [J/n]: "}},
        {"no mysql, declined", vorlauf(false, true), befund_mit({}, false, false), "n\n", "", false,
         {"   Soll er das tun? [J/n]: "}},
        {"container host", std::nullopt, befund_mit({}, false, false, "", "lxc"), "", "", false,
         {"⚠️  Containervirtualisierung"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lauf l(c.input);
        LineReader r(l.in);
        auto g = GespraechMit(r, l.out, c.v, c.b);
        ASSERT_TRUE(g) << g.error().text();
        EXPECT_EQ(g->webserver, c.webserver);
        EXPECT_EQ(g->datenbank, c.datenbank);
        for (const auto& p : c.printed) EXPECT_TRUE(contains(l.text(), p)) << p << "\n---\n" << l.text();
    }
}

// Covers when credentials are asked for and what is kept. A registry that needs no login asks
// nothing, one that demands it asks at once, and an unclear result first asks whether to store
// them anyway, with no as the default. Skipping a field or failing to encrypt returns an empty
// access instead of an error, so the setup can go on.
TEST(Dialog, RegistryCredentials) {
    // The rows that store a password need the test's sealing key.
    umgebung();
    struct Case {
        const char* name;
        bool erreichbar, anmeldung;
        std::string input;
        bool encrypt_fails;
        bool stored;
        std::string printed;
    } cases[] = {
        {"no login needed", true, false, "", false, false, " Es sind keine Zugangsdaten nötig.\n"},
        {"401, empty password", true, true, "bob\n\n", false, false, "   → Kein Passwort eingegeben, übersprungen."},
        {"401, no user", true, true, "\n", false, false, "   → Übersprungen. Eigene Images bleiben unerreichbar"},
        {"401, stored", true, true, "bob\ngeheim-pw\n", false, true,
         "   ✅ Hinterlegt. Die Zugangsdaten gehen ausschliesslich an registry.x.\n"},
        {"unclear, default no", false, false, "\n", false, false, "   Zugangsdaten trotzdem hinterlegen? [j/N]: "},
        {"unclear, yes", false, false, "j\nbob\ngeheim-pw\n", false, true, "Ob eine Anmeldung nötig ist"},
        {"sealing fails", true, true, "bob\ngeheim-pw\n", true, false,
         "   ⚠️  Passwort konnte nicht verschlüsselt werden (kaputt) — übersprungen.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lauf l(c.input);
        // Replaces the probe, so the row alone decides what the registry seems to say.
        l.d.pruefe = [&](const Context&, const std::string& h) {
            return Registrybefund{h, c.erreichbar, c.anmeldung, "grund."};
        };
        // Set for one row only; the others use the encryption already in place, which the Decrypt
        // below then confirms.
        if (c.encrypt_fails) l.d.encrypt = [](const std::string&) -> Result<std::string> { return fail("kaputt"); };
        LineReader r(l.in);
        auto z = frageRegistry(r, l.d, "registry.x");
        ASSERT_TRUE(z) << z.error().text();
        EXPECT_TRUE(contains(l.text(), c.printed)) << l.text();
        // The typed password must not show up in the output, whatever the outcome.
        EXPECT_FALSE(contains(l.text(), "geheim-pw"));
        if (c.stored) {
            EXPECT_EQ(z->host, "registry.x");
            EXPECT_EQ(z->user, "bob");
            EXPECT_EQ(security::Decrypt(z->passwort).value(), "geheim-pw");
        } else {
            // Joining the three fields checks at once that not one of them was filled, so no
            // half-complete access remains.
            EXPECT_EQ(z->host + z->user + z->passwort, "");
        }
    }
    Lauf leer("");
    LineReader r(leer.in);
    EXPECT_EQ(frageRegistry(r, leer.d, "").value().host, "");
    EXPECT_EQ(leer.text(), "");  // an empty host prints nothing
}

// Takes the wizard from the first question to the saved file, with the real pairing and the real
// registry probe over TLS. The input contains a wrong answer for most checks before the right one,
// so each check has to ask again without losing what was entered before.
TEST(SetupWizard, WholeDialogueWithPairingAndRegistry) {
    auto& u = umgebung();
    ktest::TempDir tmp;
    kfake::TlsServer dashboard(u.pki), registry(u.pki);
    // The domain name is a single blank, which the summary has to show as a dash, like a missing
    // one.
    const std::string ok = R"({"type":"probe_ok","rootserver":{"name":"rs-frankfurt",)"
                           R"("absicht":{"fqdn":" ","fastdl":true,"datenbanken":true,"db_je_server":4}}})";
    // The first connection gets a refusal and the second the plan. After the refusal just the
    // token is asked again, which is why the script has no second daemon id at that point.
    dashboard.ws({R"({"type":"error","error":"falsches token"})", ok});
    // A 401 makes the dialogue ask for user and password, the last two lines of the script.
    registry.http({{401, ""}});

    // Not created here, so that the wizard has to offer to do it.
    auto base = tmp / "games";
    // The lines follow the order of the questions, including the repeats after a refused answer. A
    // new prompt needs its line at the matching place, or the later answers land on the wrong
    // questions.
    Lauf l(lines({
        "",                                      // name
        "",                                      // daemon id required
        "cb7875e3-78aa-4fbb-8fbd-c8f9b678e5a",   // wrong group length
        "CB7875E378AA4FBB8FBDC8F9B678E5AC",      // 32 hex digits
        std::string(31, 'a'),                    // too short
        std::string(31, 'a') + ".",              // malformed
        kToken + "1",                            // refused by the dashboard
        kToken,                                  // accepted
        "/",                                     // the root
        "srv/games",                             // not absolute
        (base / "x/../y").string(),              // not normal
        base.string() + "//",                    // ends with //
        base.string() + "/",                     // stored without the slash
        "ja",                                    // create it
        "",                                      // both web servers run: first one
        "",                                      // mysql stopped: switch on anyway
        "bob",                                   // registry user
        "geheim-pw",                             // registry password
    }));
    l.d.dashboard_url = "wss://localhost:" + std::to_string(dashboard.port()) + "/ws";
    l.d.registry_host = "localhost:" + std::to_string(registry.port());
    // Clearing the preset hook makes the wizard fall back to its own probe.
    l.d.pruefe = {};  // the real probe against the fake registry
    l.d.befunde = [](const Context&, bool bekannt) {
        EXPECT_FALSE(bekannt);
        // Two running web servers lead to a choice, and an installed but stopped database leads to
        // the question whether to switch it on anyway. The two empty lines near the end of the
        // input answer them.
        auto b = befund_mit({{"nginx", "nginx", true}, {"apache", "apache2", true}}, true, false, "mehrere");
        return b;
    };
    auto path = tmp / "daemon.yaml";
    auto s = RunSetupWizard(path.string(), l.d);
    ASSERT_TRUE(s) << s.error().text() << "\n" << l.text();
    const std::string out = l.text();

    for (const char* want : {"   ❌ Daemon-ID ist erforderlich!", "   ❌ Ungültige Daemon-ID! Erwartet: UUID",
                             "   ❌ Token zu kurz! Mindestens 32 Zeichen erforderlich.",
                             "   ❌ Ungültiges Token-Format! Nur alphanumerische Zeichen erlaubt.",
                             "   Daemon-ID und Token passen nicht zusammen oder gehören zu einer",
                             "✅ erkannt als \"rs-frankfurt\"\n", "   ❌ Pfad muss absolut sein",
                             "   ❌ Pfad darf nicht mit // enden!", "   ✅ Verzeichnis erstellt!",
                             "   Domainname   : —\n", "   Datenbanken  : ja (max. 4 je Gameserver)\n",
                             "🔐\n", "\n✅ Config gespeichert: ", "🔒 Permissions: 600 (nur Owner kann lesen)"})
        EXPECT_TRUE(contains(out, want)) << want;
    EXPECT_TRUE(contains(out, "\n🌐 Dashboard-URL: " + l.d.dashboard_url + "\n"));
    EXPECT_TRUE(contains(out, "   - SteamCMD (shared): " + base.string() + "/steamcmd/\n"));
    // Secrets typed during the dialogue, token and password alike, may not be repeated on the
    // screen.
    EXPECT_FALSE(contains(out, kToken));
    EXPECT_FALSE(contains(out, "geheim-pw"));

    // The pairing was asked twice with the same daemon id; nothing was stored before it.
    dashboard.stop();
    auto seen = dashboard.seen();
    // Exactly two: the tokens that were too short or malformed were turned away locally, without a
    // connection to the dashboard.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& c : seen) {
        auto j = nlohmann::json::parse(c.messages.at(0));
        // The id is sent as it was typed, in capitals and without hyphens; the file below holds
        // the same form.
        EXPECT_EQ(j["payload"]["daemon_id"], "CB7875E378AA4FBB8FBDC8F9B678E5AC");
        EXPECT_EQ(j["payload"]["probe"], true);
    }

    EXPECT_TRUE(fs::is_directory(base));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, leaving read and write for the
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The raw text is read first because parsing would hide the indentation checked below; the
    // parsed form then serves for the values.
    const std::string text = read_file(path).value();
    // Two spaces per level, as an operator would write it.
    EXPECT_TRUE(contains(text, "daemon:\n  name: korvane-daemon\n")) << text;
    EXPECT_TRUE(contains(text, "database:\n  mysql:\n    enabled: true\n")) << text;
    auto cfg = config::Parse(text);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Daemon.Name, "korvane-daemon");
    EXPECT_EQ(cfg->Daemon.DaemonID, "CB7875E378AA4FBB8FBDC8F9B678E5AC");
    EXPECT_EQ(cfg->Daemon.Token, kToken);
    // A pairing during setup is a trial, so no session token may end up in the file.
    EXPECT_EQ(cfg->Daemon.SessionToken, "");
    EXPECT_EQ(cfg->Dashboard.URL, l.d.dashboard_url);
    // Typed with a slash at the end and stored without it.
    EXPECT_EQ(cfg->Filesystem.BaseDirectory, base.string());
    EXPECT_TRUE(cfg->Filesystem.AutoCreateBase);
    EXPECT_EQ(cfg->Docker.Socket, "/var/run/docker.sock");
    EXPECT_EQ(cfg->Docker.Network, "korvane");
    EXPECT_TRUE(cfg->Docker.ForceOutgoingIP);
    EXPECT_TRUE(cfg->Database.MySQL.Enabled);
    EXPECT_EQ(cfg->Database.MySQL.Port, 0);
    EXPECT_EQ(cfg->Logging.Level, "info");
    EXPECT_EQ(cfg->Logging.File, "daemon.log");
    EXPECT_EQ(cfg->Webserver.Art, "nginx");
    // The host is saved with its port, exactly as it was probed.
    EXPECT_EQ(cfg->Registry.Host, *l.d.registry_host);
    EXPECT_EQ(cfg->Registry.Username, "bob");
    // The file holds the sealed form, so the plain password is compared after decrypting.
    EXPECT_EQ(security::Decrypt(cfg->Registry.Password).value(), "geheim-pw");
}

// A dashboard that cannot be reached must not block the setup. Unlike a refused token, it leads on
// with the credentials as typed, and the choices that depend on the plan stay unset.
TEST(SetupWizard, UnreachableDashboardStillFinishes) {
    umgebung();
    ktest::TempDir tmp;
    unsigned short frei;
    {
        // The server exists just long enough to obtain a port; after this block nothing answers
        // there.
        kfake::TlsServer s(umgebung().pki);
        frei = s.port();
    }
    auto base = tmp / "later";
    // Five answers are enough: without a plan there are no questions about web server or database,
    // and the preset probe says that the registry needs no login.
    Lauf l(lines({"mein-server", kId, kToken, base.string(), "n"}));
    l.d.dashboard_url = "wss://localhost:" + std::to_string(frei) + "/ws";
    l.d.registry_host = "registry.x";
    auto path = tmp / "daemon.yaml";
    ASSERT_TRUE(RunSetupWizard(path.string(), l.d)) << l.text();
    EXPECT_TRUE(contains(l.text(), "   Das Dashboard war gerade nicht erreichbar (dashboard nicht erreichbar: "));
    EXPECT_TRUE(contains(l.text(), "konnte nicht abgefragt werden."));
    EXPECT_FALSE(fs::exists(base));  // declined: stored, not created
    auto cfg = config::Parse(read_file(path).value());
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Daemon.Name, "mein-server");
    EXPECT_EQ(cfg->Filesystem.BaseDirectory, base.string());
    // Empty because the wish for a web server comes with the plan, which could not be fetched.
    EXPECT_EQ(cfg->Webserver.Art, "");
    EXPECT_FALSE(cfg->Database.MySQL.Enabled);
    EXPECT_EQ(cfg->Registry.Host, "");
}

// The base folder question offers the folder the dashboard's trial
// registration sent back for this machine; an empty answer takes it, after
// the same checks as a typed one.
TEST(SetupWizard, OffersTheBaseFolderTheDashboardSentBack) {
    auto& u = umgebung();
    ktest::TempDir tmp;
    const std::string sent = (tmp / "vom-dashboard").string(), typed = (tmp / "getippt").string();
    struct Case {
        const char* name;
        std::string sent;                 // "base_directory" of the reply
        std::vector<std::string> answers;  // to the base folder question and what follows
        std::string offered;               // the default the prompt shows first
        std::string stored;
    };
    // The row "not absolute" shows that an offered folder is not exempt: Enter takes
    // "spiele/rs-1", the check refuses it, and the typed path follows. With an empty folder in the
    // reply the built-in default is offered instead. The last answer in each row, n, declines
    // creating the folder.
    const Case cases[] = {
        {"taken", sent, {"", "n"}, sent, sent},
        {"none sent", "", {typed, "n"}, "/var/lib/korvane-daemon/volumes", typed},
        {"not absolute", "spiele/rs-1", {"", typed, "n"}, "spiele/rs-1", typed},
    };
    for (const auto& c : cases) {
        kfake::TlsServer dashboard(u.pki);
        // The reply holds no wishes for web server or database, so no further questions follow the
        // base folder.
        dashboard.ws({nlohmann::json{{"type", "probe_ok"},
                                     {"rootserver", {{"name", "rs-1"}, {"base_directory", c.sent}}}}
                          .dump()});
        std::string input = lines({"", kId, kToken});
        for (const auto& a : c.answers) input += a + "\n";
        Lauf l(input);
        l.d.dashboard_url = "wss://localhost:" + std::to_string(dashboard.port()) + "/ws";
        // An empty host skips the registry part without any output.
        l.d.registry_host = "";
        // A file of its own per row, so a result left by an earlier row cannot satisfy the checks.
        auto path = tmp / (std::string(c.name) + ".yaml");
        ASSERT_TRUE(RunSetupWizard(path.string(), l.d)) << c.name << "\n" << l.text();
        EXPECT_TRUE(contains(l.text(), "\n📂 Basis-Verzeichnis für Gameserver [" + c.offered + "]: "))
            << c.name << "\n" << l.text();
        auto cfg = config::Parse(read_file(path).value());
        ASSERT_TRUE(cfg) << c.name;
        EXPECT_EQ(cfg->Filesystem.BaseDirectory, c.stored) << c.name;
    }
}

// Cuts the input off at four different questions. In each case the wizard must report the end of
// input as an error of its own kind and leave an existing configuration untouched.
TEST(SetupWizard, EndOfInputStopsWithoutSaving) {
    umgebung();
    ktest::TempDir tmp;
    auto path = tmp / "daemon.yaml";
    // Existing content, so that a file emptied or replaced too early would be noticed.
    tmp.write("daemon.yaml", "alt\n");
    // The last three cases end while a question is being asked or repeated: "kurz" is too short
    // for a token and "relativ" is not an absolute path, and no line follows for the next try.
    std::string inputs[] = {
        "",                                     // nothing at all
        "name\n",                               // ends at the daemon id
        "name\n" + kId + "\n" + "kurz\n",       // ends at the token
        "name\n" + kId + "\n" + kToken + "\n" + "relativ\n",  // ends at the base directory
    };
    for (const auto& in : inputs) {
        Lauf l(in);
        // Pairing succeeds without a network, so the last input gets as far as the base directory.
        l.d.hole = [](const Context&, const std::string&, const std::string&, const std::string&) -> Result<Vorlauf> {
            return vorlauf(false, false);
        };
        auto s = RunSetupWizard(path.string(), l.d);
        ASSERT_FALSE(s) << in;
        EXPECT_TRUE(Ist(s.error(), ErrEingabeBeendet()));
        EXPECT_TRUE(contains(l.text(), "❌ Eingabe beendet – Einrichtung abgebrochen, es wurde nichts gespeichert."));
        EXPECT_EQ(read_file(path).value(), "alt\n");
    }
}

// Adds registry access to a finished configuration in four situations: no usable host, no login
// needed, access stored, and no file. The file may change in the third case alone.
TEST(RegistrySetup, OnALoadedConfiguration) {
    umgebung();
    // Loading resolves the system user; a fixed answer keeps the test independent of the accounts
    // on the machine and gives a number to look for in the saved file.
    config::SetUserLookup([](const std::string&) -> Result<std::pair<std::int64_t, std::int64_t>> {
        return std::pair<std::int64_t, std::int64_t>{1234, 1234};
    });
    // Writes the smallest configuration these cases need and varies the dashboard address, from
    // which the registry name is derived.
    auto write_cfg = [](const ktest::TempDir& t, const std::string& url) {
        t.write("daemon.yaml", "daemon:\n  name: \"n\"\n  daemon_id: \"" + kId + "\"\n  token: \"" + kToken +
                                   "\"\ndashboard:\n  url: \"" + url + "\"\n");
        return (t / "daemon.yaml").string();
    };
    {
        ktest::TempDir t;
        // The address has a port but no host, so there is nothing to put after "registry.".
        auto path = write_cfg(t, "wss://:8443/ws");
        Lauf l("");
        auto s = RichteRegistryEin(path, l.d);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "aus der Dashboard-Adresse \"wss://:8443/ws\" laesst sich kein Registry-Name ableiten");
        EXPECT_EQ(read_file(path).value().find("registry"), std::string::npos);
    }
    {
        ktest::TempDir t;
        auto path = write_cfg(t, "wss://dash.example.org/ws");
        // Kept for an exact comparison, since even a rewrite with equal values would change the
        // text.
        auto before = read_file(path).value();
        Lauf l("");
        ASSERT_TRUE(RichteRegistryEin(path, l.d));
        EXPECT_TRUE(contains(l.text(), "   Prüfe registry.dash.example.org ... ✅\n"));
        EXPECT_TRUE(contains(l.text(), "\n   Nichts geaendert.\n"));
        EXPECT_EQ(read_file(path).value(), before);
    }
    {
        ktest::TempDir t;
        auto path = write_cfg(t, "wss://dash.example.org/ws");
        Lauf l("bob\ngeheim-pw\n");
        // Now the registry demands a login, so the two lines of input are read as user and
        // password.
        l.d.pruefe = [](const Context&, const std::string& h) { return Registrybefund{h, true, true, "401."}; };
        ASSERT_TRUE(RichteRegistryEin(path, l.d)) << l.text();
        EXPECT_TRUE(contains(l.text(), "\n✅ Registry-Zugang gespeichert: " + path + "\n"));
        EXPECT_TRUE(contains(l.text(), "   sudo systemctl restart korvane-daemon"));
        auto cfg = config::Parse(read_file(path).value());
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->Registry.Host, "registry.dash.example.org");
        EXPECT_EQ(cfg->Registry.Username, "bob");
        EXPECT_EQ(security::Decrypt(cfg->Registry.Password).value(), "geheim-pw");
        EXPECT_EQ(cfg->System.UID, 1234);  // the whole loaded configuration is written back
    }
    {
        ktest::TempDir t;
        // Without a file the call ends while loading, before the dialogue asks anything.
        Lauf l("");
        auto s = RichteRegistryEin((t / "missing.yaml").string(), l.d);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().text().starts_with("konfiguration nicht lesbar: config-Datei nicht gefunden: "));
    }
    // The lookup and the loaded configuration are shared by the whole process, so both are reset
    // for the tests that run afterwards.
    config::SetUserLookup({});
    config::ResetLoadedForTesting();
}
