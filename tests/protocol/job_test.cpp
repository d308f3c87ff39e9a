/*
 * Exercises the job document from four sides: the findings of Validate, the JSON text EncodeJob
 * writes, what DecodeJob accepts or refuses, and the folder variables ContractEnv derives from a
 * root. The rule cases start from one valid job, change it and compare the complete list of
 * findings, so a surplus finding fails as surely as a missing one. Texts are mostly compared
 * literally, so new wording in the library has to be carried over here.
 */
#include "protocol/job.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace korvane::protocol {
namespace {

// A job that passes every rule.
Job gueltig() {
    Job j;
    j.format = "KXJOB_v1";
    j.server_id = "42";
    j.package = {"valheim", "1.0", ""};
    j.program = "./server";
    j.args = {"-port", "2456"};
    j.env = {{"RCON_PW", "x"}};
    j.ready.port = 2456;
    j.ready.protocol = "udp";
    // The list closes with sigkill because another last step is a finding of its own. The third
    // member is optional: nullopt leaves it unsaid, which is not the same as false.
    j.stop.sequence = {{"save", 10, std::nullopt}, {"sigterm", 20, true}, {"sigkill", 0, std::nullopt}};
    j.config = {{"cfg/server.ini", "ini", {{"a", "b"}}}};
    j.output.noise = {"^Debug"};
    return j;
}

// Baseline for the table below: if this fails, its rows report the surplus findings too.
TEST(Validate, ValidJobHasNoFindings) { EXPECT_TRUE(gueltig().Validate().empty()); }

TEST(Validate, Rules) {
    // aendere changes a valid job in place; befunde is the exact list Validate must then return,
    // in order. An empty list means the change has to pass.
    struct Fall {
        const char* name;
        std::function<void(Job&)> aendere;
        std::vector<std::string> befunde;
    };
    // Some rows mark the edges of a rule. A text of blanks counts as missing. Port 65535 passes
    // for rcon, 65536 fails for the query. Protocol "UDP" fails beside a port because case
    // matters, while "x" passes when the job has a log line and no port. A ready query without any
    // values still counts as a condition.
    const std::vector<Fall> faelle = {
        {"format", [](Job& j) { j.format = "KXJOB_v2"; },
         {"format: \"KXJOB_v2\" — erwartet wird \"KXJOB_v1\". Ein Auftrag unbekannter Fassung wird nicht geraten."}},
        {"server id blank", [](Job& j) { j.server_id = "  "; },
         {"server_id fehlt — ohne sie lässt sich keine Meldung zuordnen."}},
        {"program missing", [](Job& j) { j.program = " "; }, {"program fehlt."}},
        {"program with shell characters", [](Job& j) { j.program = "./run.sh && x"; },
         {"program \"./run.sh && x\" enthält Shell-Zeichen. Es gibt keine Shell, die sie auflöst — Programm und "
          "Argumente gehören getrennt."}},
        {"placeholder in args", [](Job& j) { j.args = {"ok", "-name={{setting:name}}!"}; },
         {"args[1]: Platzhalter {{setting:name}} wurde nicht eingesetzt und ginge wörtlich an das Spiel."}},
        {"placeholder in env", [](Job& j) { j.env["WORLD"] = "{{world}}"; },
         {"env[WORLD]: Platzhalter {{world}} wurde nicht eingesetzt."}},
        {"contract variables", [](Job& j) {
             // Four variables are set, and the findings name HOME and XDG_CACHE_HOME. They come in
             // name order, not in the order of assignment here.
             j.env["XDG_CACHE_HOME"] = "/c";
             j.env["HOME"] = "/h";
             j.env["XDG_DATA_HOME"] = "/d";
             j.env["XDG_CONFIG_HOME"] = "/e";
         },
         {"env[HOME] darf im Auftrag nicht gesetzt werden — der Verzeichnisvertrag (E-19) setzt sie, sonst schreibt "
          "das Spiel seine Dateien wieder irgendwohin.",
          "env[XDG_CACHE_HOME] darf im Auftrag nicht gesetzt werden — der Verzeichnisvertrag (E-19) setzt sie, sonst "
          "schreibt das Spiel seine Dateien wieder irgendwohin."}},
        {"no ready condition", [](Job& j) { j.ready = {}; },
         {"ready: keine einzige Bedingung. Dann wäre \"bereit\" eine Vermutung — das Paket muss mindestens Port oder "
          "Logzeile nennen."}},
        {"old query true is a condition", [](Job& j) { j.ready = {}; j.ready.query = QuerySpec{}; }, {}},
        {"log line only, protocol ignored", [](Job& j) { j.ready = {}; j.ready.log_line = {"up"}; j.ready.protocol = "x"; },
         {}},
        {"protocol", [](Job& j) { j.ready.protocol = "UDP"; },
         {"ready.protocol: \"UDP\" — erwartet wird udp oder tcp."}},
        {"port too high", [](Job& j) { j.ready.port = 70000; },
         {"ready.port: 70000 liegt außerhalb des gültigen Bereichs."}},
        {"port negative", [](Job& j) { j.ready.port = -1; },
         {"ready.port: -1 liegt außerhalb des gültigen Bereichs."}},
        {"query port range", [](Job& j) { j.ready.query = QuerySpec{"a2s", 65536}; },
         {"ready.query.port: 65536 liegt außerhalb des gültigen Bereichs."}},
        {"query protocol without port", [](Job& j) { j.ready.query = QuerySpec{"a2s", 0}; },
         {"ready.query: Protokoll \"a2s\" genannt, aber kein Port. Der Query-Port ist bei den meisten Spielen nicht "
          "der Spielport (Valheim: +1, ARK SE: 27015) — er gehört aufgelöst in den Auftrag, nicht hier geraten."}},
        {"rcon port 0 and no password variable", [](Job& j) { j.rcon = RconSpec{"srcds", 0, " "}; },
         {"rcon.port: 0 — ohne gültigen Port ist die Fernsteuerung nicht erreichbar.",
          "rcon.password_env fehlt. Das Passwort selbst gehört NICHT in den Auftrag — hier steht der Name der "
          "Umgebungsvariablen, aus der kx-rcon es liest."}},
        {"rcon port 65535 passes", [](Job& j) { j.rcon = RconSpec{"srcds", 65535, "RCON_PW"}; }, {}},
        {"password in place of the name, not echoed", [](Job& j) { j.rcon = RconSpec{"srcds", 27020, "hunter 2"}; },
         {"rcon.password_env \"***\" sieht nach einem Passwort aus, nicht nach einem Variablennamen."}},
        {"name with blank present in env passes", [](Job& j) {
             // The blank alone would make the name look like a password, as in the row above.
             // Being a key of env is what lets it pass.
             j.env["MY PW"] = "x";
             j.rcon = RconSpec{"srcds", 27020, "MY PW"};
         },
         {}},
        {"rcon step without rcon", [](Job& j) { j.stop.sequence.insert(j.stop.sequence.begin(), {"rcon:save", 5, {}}); },
         {"stop.sequence[0]: \"rcon:save\" verlangt die Fernsteuerung, der Auftrag nennt aber keinen rcon-Abschnitt. "
          "Der Schritt bliebe wirkungslos."}},
        {"empty stop", [](Job& j) { j.stop.sequence.clear(); },
         {"stop.sequence fehlt — ohne sie bliebe nur, den Prozess zu erschlagen."}},
        {"save then sigterm", [](Job& j) { j.stop.sequence = {{"save", 0, {}}, {"sigterm", 0, {}}}; },
         {"stop.sequence endet mit \"sigterm\" statt sigkill. Ein Ablauf ohne letztes Mittel ist eine Zusage, die "
          "niemand halten kann."}},
        {"step checks", [](Job& j) {
             // Step 0 yields two findings: nothing follows the colon, and its timeout is -1. Step
             // 1 may say false because a command need not end the process, whereas step 2 may not,
             // being a signal. The closing sigkill keeps the last-step rule quiet.
             j.stop.sequence = {{"command:", -1, {}}, {"command:save", 0, false}, {"sigterm", 0, false},
                                {"sigkill", 0, {}}};
         },
         {"stop.sequence[0]: \"command:\" ist kein bekannter Schritt (save | command:… | rcon:… | sigint | sigterm | "
          "sigkill).",
          "stop.sequence[0].timeout_sec: -1 — eine negative Frist gibt es nicht.",
          "stop.sequence[2]: \"sigterm\" ist als \"terminates\": false gekennzeichnet — ein Signal beendet aber, "
          "dafür ist es da."}},
        {"config patches", [](Job& j) {
             // The first patch breaks three rules, reported as parser, file, keys. The second
             // shows that two dots inside a file name are enough for a finding; they need not be a
             // path part of their own.
             j.config = {{"", "toml", {}}, {"cfg/a..b.ini", "ini", {{"k", "v"}}}};
         },
         {"config[0].parser: \"toml\" ist unbekannt (ini | json | yaml | properties | xml | text).",
          "config[0].file fehlt.", "config[0]: kein einziger Schlüssel zu setzen — dann gehört der Eintrag weg.",
          "config[1].file: \"cfg/a..b.ini\" führt mit \"..\" aus dem Volume heraus."}},
        {"noise pattern", [](Job& j) { j.output.noise = {"\\d+ ok", "(unclosed"}; },
         {"output.noise[1]: \"(unclosed\" ist kein gültiger Ausdruck (missing ): (unclosed). Er würde jede Zeile "
          "unbehelligt lassen, ohne dass es auffällt."}},
    };
    for (const auto& f : faelle) {
        // A fresh job for each row, so no change leaks into the next.
        Job j = gueltig();
        f.aendere(j);
        EXPECT_EQ(j.Validate(), f.befunde) << f.name;
    }
}

TEST(Validate, FindingsComeInRuleOrder) {
    Job j;
    auto b = j.Validate();
    // Must stop the test on failure, since the indexes below would otherwise read past the end.
    ASSERT_EQ(b.size(), 5u);
    EXPECT_TRUE(b[0].starts_with("format:"));
    EXPECT_TRUE(b[1].starts_with("server_id fehlt"));
    EXPECT_TRUE(b[2].starts_with("program fehlt"));
    EXPECT_TRUE(b[3].starts_with("ready: keine"));
    EXPECT_TRUE(b[4].starts_with("stop.sequence fehlt"));
}

TEST(EncodeJob, FileForm) {
    // Pins the written text byte for byte. Empty parts differ: args becomes null and output an
    // empty object, while the third package member, config and rcon are left out.
    Job j;
    j.format = "KXJOB_v1";
    j.server_id = "7";
    j.package = {"s", "1", ""};
    j.program = "./g";
    // Given as b, A and written as A, b: keys are sorted by byte, capitals first.
    j.env = {{"b", "2"}, {"A", "1"}};
    j.ready.log_line = {"up"};
    // Written as {} and not dropped, because the mere presence of a query is a condition.
    j.ready.query = QuerySpec{};
    // A timeout of 0 and an unset flag are left out; 5 and an explicit false are written.
    j.stop.sequence = {{"sigkill", 0, std::nullopt}, {"sigterm", 5, false}};
    auto s = EncodeJob(j);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, R"({
  "format": "KXJOB_v1",
  "server_id": "7",
  "package": {
    "slug": "s",
    "version": "1"
  },
  "program": "./g",
  "args": null,
  "env": {
    "A": "1",
    "b": "2"
  },
  "ready": {
    "log_line": [
      "up"
    ],
    "query": {}
  },
  "stop": {
    "sequence": [
      {
        "step": "sigkill"
      },
      {
        "step": "sigterm",
        "timeout_sec": 5,
        "terminates": false
      }
    ]
  },
  "output": {}
})");
}

// The job file is the game's to read: the Steam login is not written.
TEST(EncodeJob, LeavesOutTheSteamLogin) {
    Job j = gueltig();
    // The fourth entry is no Steam login and has to survive with its value, which shows that env
    // is filtered and not simply dropped.
    j.env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw-3c1d"}, {"STEAM_AUTH", "AB12C"}, {"RCON_PASSWORD", "rc"}};
    auto s = EncodeJob(j);
    ASSERT_TRUE(s);
    // Searches the whole text, not just env, and for two of the values as well as the names.
    for (const char* gone : {"STEAM_USER", "STEAM_PASS", "STEAM_AUTH", "pw-3c1d", "AB12C"})
        EXPECT_EQ(s->find(gone), std::string::npos) << gone;
    EXPECT_NE(s->find("\"RCON_PASSWORD\": \"rc\""), std::string::npos) << *s;
    // Whether env is written is decided after filtering: the job's own map still holds one entry
    // here.
    j.env = {{"STEAM_PASS", "pw"}};
    s = EncodeJob(j);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->find("\"env\""), std::string::npos) << *s;  // nothing left: no env at all
}

TEST(DecodeJob, RoundTripAndOlderForms) {
    Job j = gueltig();
    // The valid job has neither rcon nor query, so both are added to take part in the round trip.
    j.rcon = RconSpec{"srcds", 27020, "RCON_PW"};
    j.ready.query = QuerySpec{"a2s", 2457};
    auto s = EncodeJob(j);
    ASSERT_TRUE(s);
    auto back = DecodeJob(*s);
    ASSERT_TRUE(back) << back.error().text();
    // Compares the two texts, not the structs, so a member the encoder leaves out would not be
    // noticed.
    EXPECT_EQ(*EncodeJob(*back), *s);

    // The older form gives steps as plain text and timeouts in a list beside them, matched by
    // index: sigterm gets 30, sigkill 99. The second step is already an object but names no
    // timeout, so it takes one from the list too.
    auto alt = DecodeJob(R"({"ready":{"query":true},"stop":{"sequence":["sigterm",{"step":"sigkill"}],
                             "timeouts_sec":[30,99]}})");
    ASSERT_TRUE(alt) << alt.error().text();
    ASSERT_TRUE(alt->ready.query);
    EXPECT_EQ(alt->ready.query->port, 0);
    ASSERT_EQ(alt->stop.sequence.size(), 2u);
    EXPECT_EQ(alt->stop.sequence[0].timeout_sec, 30);
    EXPECT_EQ(alt->stop.sequence[1].timeout_sec, 99);

    // False, null and an absent member all mean no query, so none of them can pass for a ready
    // condition.
    for (const char* ohne : {R"({"ready":{"query":false}})", R"({"ready":{"query":null}})", R"({"ready":{}})"}) {
        auto r = DecodeJob(ohne);
        ASSERT_TRUE(r) << ohne;
        EXPECT_FALSE(r->ready.query) << ohne;
    }

    // Neither an object nor the old boolean. Path and hint are pinned; the text between them is
    // left open.
    auto q = DecodeJob(R"({"ready":{"query":"a2s"}})");
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().text().starts_with("ready.query: "));
    EXPECT_TRUE(q.error().text().ends_with(" — erwartet wird {\"protocol\":…,\"port\":…} oder das alte true"));

    // Steps count from 0: "save" is fine, the number behind it is the one reported.
    auto st = DecodeJob(R"({"stop":{"sequence":["save",5]}})");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("stop.sequence[1]: "));
    EXPECT_TRUE(st.error().text().ends_with(
        " — erwartet wird eine Zeichenkette oder {\"step\":…,\"timeout_sec\":…,\"terminates\":…}"));
}

TEST(ContractEnv, DefaultAndTrailingSlash) {
    auto d = ContractEnv("/home/container");
    // Checked before the lookups, because operator[] on a map adds a missing key and would change
    // the count.
    EXPECT_EQ(d.size(), 7u);
    EXPECT_EQ(d["HOME"], "/home/container/data");
    EXPECT_EQ(d["XDG_CACHE_HOME"], "/home/container/cache");
    EXPECT_EQ(d["XDG_DATA_HOME"], "/home/container/data/.local/share");
    EXPECT_EQ(d["XDG_CONFIG_HOME"], "/home/container/data/.config");
    EXPECT_EQ(d["KX_GAME_DIR"], "/home/container/game");
    EXPECT_EQ(d["KX_STATE_DIR"], "/home/container/.kx");

    auto s = ContractEnv("/mnt/server/");
    // The root is handed on as written, slash included, while the folders below are joined without
    // doubling it.
    EXPECT_EQ(s["KX_VOLUME"], "/mnt/server/");
    EXPECT_EQ(s["HOME"], "/mnt/server/data");
    EXPECT_EQ(s["KX_STATE_DIR"], "/mnt/server/.kx");

    // Without an argument the root comes from this variable, or is /home/container when it is
    // unset or empty. Reading it here keeps the test valid on machines that set it.
    const char* env = std::getenv("KX_VOLUME_ROOT");
    EXPECT_EQ(ContractEnv()["KX_VOLUME"], env && *env ? env : "/home/container");
}

// The root comes from the environment as written: the derived folders are its
// clean form, whatever separators and "." or ".." parts it carries.
TEST(ContractEnv, RootInAnyForm) {
    // For "/vol/x/.." the last part cancels x, which gives /vol/data. "/.." stays at the top,
    // since the root has no parent, whereas "../vol" keeps its dots because nothing stands before
    // them to cancel.
    struct Fall {
        const char *root, *home, *data;
    } faelle[] = {
        {"/", "/data", "/data/.local/share"},
        {"//vol//", "/vol/data", "/vol/data/.local/share"},
        {"/vol/./x/", "/vol/x/data", "/vol/x/data/.local/share"},
        {"/vol/x/..", "/vol/data", "/vol/data/.local/share"},
        {"/..", "/data", "/data/.local/share"},
        {"vol", "vol/data", "vol/data/.local/share"},
        {"../vol", "../vol/data", "../vol/data/.local/share"},
        {"", "data", "data/.local/share"},
    };
    for (const auto& f : faelle) {
        auto e = ContractEnv(f.root);
        EXPECT_EQ(e["HOME"], f.home) << f.root;
        EXPECT_EQ(e["XDG_DATA_HOME"], f.data) << f.root;
        EXPECT_EQ(e["KX_VOLUME"], f.root);
    }
}

// A member of the wrong kind names its path, what was expected and what was
// found; kx-init and the dashboard show these texts as they stand.
TEST(DecodeJob, WrongKindTexts) {
    // Members at the top carry the prefix "job.", nested ones the name of their section.
    // 18446744073709551615 is 2^64-1: an integer, but too large for a signed 64-bit one, hence its
    // own text. In ["a",null,1] the null is passed over and the number is reported.
    struct Fall {
        const char* doc;
        const char* text;
    } faelle[] = {
        {R"({"server_id":5})", "job.server_id: Zeichenkette erwartet, number gefunden"},
        {R"({"package":[]})", "package: Objekt erwartet, array gefunden"},
        {R"({"ready":{"port":1.5}})", "ready.port: ganze Zahl erwartet, number gefunden"},
        {R"({"ready":{"port":18446744073709551615}})", "ready.port: Zahl passt in keine 64-Bit-Ganzzahl"},
        {R"({"args":"x"})", "job.args: Liste erwartet, string gefunden"},
        {R"({"args":["a",null,1]})", "job.args: Zeichenkette erwartet, number gefunden"},
        {R"({"env":{"A":1}})", "job.env[A]: Zeichenkette erwartet, number gefunden"},
        {R"({"rcon":{"port":"x"}})", "rcon.port: ganze Zahl erwartet, string gefunden"},
        {R"({"stop":{"timeouts_sec":[1.5]}})", "stop.timeouts_sec.v: ganze Zahl erwartet, number gefunden"},
    };
    for (const auto& f : faelle) {
        auto j = DecodeJob(f.doc);
        ASSERT_FALSE(j) << f.doc;
        EXPECT_EQ(j.error().text(), f.text) << f.doc;
    }
}

}  // namespace
}  // namespace korvane::protocol
