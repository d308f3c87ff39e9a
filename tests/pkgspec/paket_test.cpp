/*
 * Exercises the path from a package's JSON text to the things built from it. Deute turns the text
 * into a package struct or an error with a readable text. BaueArgv then takes the decoded
 * arguments plus lookup tables and returns the finished words together with notes on values it
 * could not find, while Pruefe and Befunde read the decoded install section and return lists of
 * German messages. The tests share only one constant document, so they can run in any order.
 * Message texts are compared literally, which means a change of wording in the library has to be
 * repeated here.
 */
#include "pkgspec/paket.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvane::pkgspec {
namespace {

using nlohmann::json;

// A package with every section, the fields the daemon carries unread included.
const char* kVoll = R"({
  "format": "KXPKG_v1",
  "identity": {"slug": "valheim", "name": "Valheim", "version": "1.2.0"},
  "image": {"ref": "registry.example/valheim", "tag": "v3", "digest": "", "platform": "linux/amd64"},
  "ports": [{"purpose": "game", "protocol": "udp", "assign": "auto", "required": true, "variable": "PORT"},
            {"purpose": "query", "protocol": "tcp"}],
  "start": {
    "program": "./valheim_server",
    "args": [{"key": "port", "form": ["-port", "{{value}}"], "from": "port:game"},
             {"key": "name", "form": "-name={{value}}", "from": "setting:name", "when": "not_empty"}],
    "workdir": "/home/container/game",
    "ready_when": {"port": "game", "log_line": "Game server connected", "query": true, "timeout_sec": 600},
    "stop": {"sequence": ["save", {"step": "sigint", "timeout_sec": 20, "terminates": true}, "sigkill"],
             "timeouts_sec": [15]}
  },
  "management": {"query": {"protocol": "a2s", "port": "query"},
                 "rcon": {"protocol": "source", "port": "rcon", "password_variable": "RCON_PASSWORD"}},
  "install": {"steps": [{"type": "steamcmd", "app": 896660, "validate": false, "platform": "linux",
                         "description": {"de": "Spiel laden", "en": "Fetch game"}}],
              "cache": {"steam_depot": false}},
  "console": {"noise": ["^\\s*$", "Debug:"]},
  "status": {"complete": false, "open": ["rcon ungetestet"]},
  "unbekannt": {"wird": "ignoriert"}
})";

// Each group of checks pins one decoding rule on the full document. Sizes are asserted before
// elements are indexed, because an ASSERT leaves the test while an EXPECT would go on and read
// past the end.
TEST(Deute, ReadsEveryField) {
    auto p = Deute(kVoll);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->identity.name, "Valheim");
    // The digest in the document is an empty string, which counts as not set, so the reference
    // falls back to the tag.
    EXPECT_EQ(p->image.Referenz(), "registry.example/valheim:v3");
    ASSERT_EQ(p->ports.size(), 2u);
    EXPECT_EQ(p->ports[0].assign, "auto");
    EXPECT_EQ(p->ports[0].required, true);
    EXPECT_EQ(p->ports[0].variable, "PORT");
    // The second port leaves "required" out. The field stays without a value instead of becoming
    // false, so callers can tell "not stated" from "no".
    EXPECT_FALSE(p->ports[1].required.has_value());
    ASSERT_EQ(p->start.args.size(), 2u);
    // A form written as a plain string arrives as a list with one element, and the same holds for
    // log_line below.
    EXPECT_EQ(p->start.args[1].form, std::vector<std::string>{"-name={{value}}"});
    EXPECT_EQ(p->start.ready_when.log_line, std::vector<std::string>{"Game server connected"});
    EXPECT_EQ(p->start.ready_when.query, true);
    EXPECT_EQ(p->start.ready_when.timeout_sec, 600);
    ASSERT_EQ(p->start.stop.sequence.size(), 3u);
    EXPECT_EQ(p->start.stop.sequence[0].step, "save");
    // "save" is a bare string with no timeout of its own, so it takes the entry at the same index
    // of timeouts_sec, here 15. The next step brings its own 20, and the list has no second entry.
    EXPECT_EQ(p->start.stop.sequence[0].timeout_sec, 15);
    EXPECT_EQ(p->start.stop.sequence[1].timeout_sec, 20);
    EXPECT_EQ(p->start.stop.sequence[1].terminates, true);
    // A step given as a bare string says nothing about ending the server, so terminates stays
    // unset rather than false.
    EXPECT_FALSE(p->start.stop.sequence[2].terminates.has_value());
    // Both sections are optional, and rcon is dereferenced on the next line, so this has to stop
    // the test when either is absent.
    ASSERT_TRUE(p->management.query && p->management.rcon);
    EXPECT_EQ(p->management.rcon->password_variable, "RCON_PASSWORD");
    ASSERT_EQ(p->install.steps.size(), 1u);
    EXPECT_EQ(p->install.steps[0].app, 896660);
    EXPECT_EQ(p->install.steps[0].validate, false);
    // An explicit false must survive as a value. When the member is missing the optional is empty,
    // which AbsentValuesAreEmpty checks.
    EXPECT_EQ(p->install.cache.steam_depot, false);
    EXPECT_EQ(p->console.noise.size(), 2u);
    EXPECT_EQ(p->status.open, std::vector<std::string>{"rcon ungetestet"});
}

// Only "format" is needed for a document to decode. An explicit null for management.query is
// treated like a missing member, and an empty ready_when object leaves its fields unset.
TEST(Deute, AbsentValuesAreEmpty) {
    auto p = Deute(R"({"format":"KXPKG_v1","management":{"query":null},"start":{"ready_when":{}}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_FALSE(p->management.query);
    EXPECT_FALSE(p->management.rcon);
    EXPECT_TRUE(p->start.ready_when.log_line.empty());
    EXPECT_FALSE(p->start.ready_when.query.has_value());
    EXPECT_FALSE(p->install.cache.steam_depot.has_value());
    // Without any image section the reference is an empty string, with no stray separator.
    EXPECT_EQ(p->image.Referenz(), "");
}

// Pins the precedence: a digest wins over a tag, a tag over the bare ref. The fields are cleared
// one after the other, so each step exposes the next choice: "r@sha256:ab", then "r:t", then "r".
TEST(Deute, ImageReference) {
    Image i{"r", "t", "sha256:ab", ""};
    EXPECT_EQ(i.Referenz(), "r@sha256:ab");
    i.digest.clear();
    EXPECT_EQ(i.Referenz(), "r:t");
    i.tag.clear();
    EXPECT_EQ(i.Referenz(), "r");
}

// timeouts_sec runs parallel to sequence by index but only fills gaps. Step 0 has no timeout and
// receives 30; step 1 states 5 itself, so the 99 at its index is ignored.
TEST(Deute, StopCompanionTimeouts) {
    auto p = Deute(R"({"format":"KXPKG_v1","start":{"stop":{
        "sequence":["sigterm",{"step":"sigkill","timeout_sec":5}],"timeouts_sec":[30,99]}}})");
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->start.stop.sequence.size(), 2u);
    EXPECT_EQ(p->start.stop.sequence[0].step, "sigterm");
    EXPECT_EQ(p->start.stop.sequence[0].timeout_sec, 30);
    EXPECT_EQ(p->start.stop.sequence[1].step, "sigkill");
    EXPECT_EQ(p->start.stop.sequence[1].timeout_sec, 5);
}

// A null log_line differs from a missing one: null gives a list holding one empty string, whereas
// a missing member gives an empty list. Code that tests the list for emptiness therefore sees the
// two cases differently.
TEST(Deute, LogLineNullIsOneEmptyPattern) {
    auto p = Deute(R"({"format":"KXPKG_v1","start":{"ready_when":{"log_line":null}}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->start.ready_when.log_line, std::vector<std::string>{""});
}

// The two documents differ only in how "form" is written. Comparing the built words, and not just
// the decoded structs, shows that the spelling makes no difference up to the final argument.
TEST(Deute, FormAsStringOrListBuildsTheSame) {
    auto a = Deute(R"({"format":"KXPKG_v1","start":{"args":[{"key":"k","form":"-x={{value}}","from":"setting:x"}]}})");
    auto b = Deute(R"({"format":"KXPKG_v1","start":{"args":[{"key":"k","form":["-x={{value}}"],"from":"setting:x"}]}})");
    ASSERT_TRUE(a && b);
    const Tabelle s{{"x", "1"}};
    EXPECT_EQ(BaueArgv(a->start.args, s, {}, {}, {}).args, BaueArgv(b->start.args, s, {}, {}, {}).args);
    EXPECT_EQ(BaueArgv(a->start.args, s, {}, {}, {}).args, std::vector<std::string>{"-x=1"});
}

// A member of the wrong kind names its path, what was expected and what was
// found; the dashboard shows these texts as they stand.
TEST(Deute, WrongKindTexts) {
    // Every decoding failure starts with this text, even when the JSON itself is well formed and
    // only a member has the wrong kind.
    const std::string P = "Paket ist kein gültiges JSON: ";
    // List members appear in the path with an index counted from zero. A fraction is reported by
    // its value, 1.5, but a string by its type. 18446744073709551615 is 2^64-1, above the signed
    // 64-bit maximum of 9223372036854775807, and gets a text of its own. In the last case the null
    // at index 1 is accepted and the number at index 2 is what fails.
    struct Fall {
        std::string doc;  // the members after "format"
        std::string text;
    } faelle[] = {
        {R"("identity":{"slug":5})", "identity.slug: Zeichenkette erwartet, number gefunden"},
        {R"("identity":[])", "identity: Objekt erwartet, array gefunden"},
        {R"("start":{"ready_when":{"timeout_sec":1.5}})", "start.ready_when.timeout_sec: ganze Zahl erwartet, 1.5 gefunden"},
        {R"("start":{"ready_when":{"timeout_sec":"5"}})",
         "start.ready_when.timeout_sec: ganze Zahl erwartet, string gefunden"},
        {R"("start":{"ready_when":{"timeout_sec":18446744073709551615}})",
         "start.ready_when.timeout_sec: Zahl 18446744073709551615 passt in keine 64-Bit-Ganzzahl"},
        {R"("start":{"ready_when":{"query":"ja"}})", "start.ready_when.query: Wahrheitswert erwartet, string gefunden"},
        {R"("start":{"stop":{"timeouts_sec":[5,true]}})",
         "start.stop.timeouts_sec[1]: ganze Zahl erwartet, boolean gefunden"},
        {R"("ports":{})", "ports: Liste erwartet, object gefunden"},
        {R"("ports":[{"required":"yes"}])", "ports[0].required: Wahrheitswert erwartet, string gefunden"},
        {R"("console":{"noise":"x"})", "console.noise: Liste von Zeichenketten erwartet, string gefunden"},
        {R"("console":{"noise":["a",null,3]})", "console.noise[2]: Zeichenkette erwartet, number gefunden"},
    };
    for (const auto& f : faelle) {
        // doc is spliced in behind "format" and the closing brace is added here, so a case holds
        // bare members without outer braces.
        auto p = Deute(R"({"format":"KXPKG_v1",)" + f.doc + "}");
        ASSERT_FALSE(p) << f.doc;
        EXPECT_EQ(p.error().text(), P + f.text) << f.doc;
    }
    // A format of the wrong kind is a decoding error, not the message about an unsupported format,
    // since there is no string yet to compare.
    auto top = Deute(R"({"format":1})");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().text(), P + "format: Zeichenkette erwartet, number gefunden");
}

TEST(Deute, Failures) {
    struct Fall {
        const char* name;
        std::string doc;
        std::string prefix;  // the error begins with this
    };
    // A missing format reads as an empty string and fails the same comparison as a foreign one.
    // 1e3 equals 1000, but the JSON parser stores numbers with an exponent as floating point, so
    // it is refused as an integer. The form case carries the log_line wording inside its own path,
    // and the expected prefix includes both. "stop" must be an object; neither a list nor a single
    // string is taken as a shorthand.
    const std::vector<Fall> faelle = {
        {"not json", "{", "Paket ist kein gültiges JSON: "},
        {"other format", R"({"format":"KXPKG_v2"})",
         "Paketformat \"KXPKG_v2\" — diese Fassung liest nur \"KXPKG_v1\""},
        {"no format", R"({})", "Paketformat \"\" — diese Fassung liest nur \"KXPKG_v1\""},
        {"fraction where an integer belongs", R"({"format":"KXPKG_v1","start":{"ready_when":{"timeout_sec":1.5}}})",
         "Paket ist kein gültiges JSON: "},
        {"exponent where an integer belongs", R"({"format":"KXPKG_v1","install":{"steps":[{"app":1e3}]}})",
         "Paket ist kein gültiges JSON: "},
        {"wrong type", R"({"format":"KXPKG_v1","identity":{"slug":5}})", "Paket ist kein gültiges JSON: "},
        {"log_line number", R"({"format":"KXPKG_v1","start":{"ready_when":{"log_line":5}}})",
         "Paket ist kein gültiges JSON: ready_when.log_line: weder Zeichenkette noch Liste: "},
        {"form number", R"({"format":"KXPKG_v1","start":{"args":[{"form":5}]}})",
         "Paket ist kein gültiges JSON: start.args[].form: ready_when.log_line: weder Zeichenkette noch Liste: "},
        {"stop item number", R"({"format":"KXPKG_v1","start":{"stop":{"sequence":["save",7]}}})",
         "Paket ist kein gültiges JSON: start.stop.sequence[1]: "},
        {"stop as list", R"({"format":"KXPKG_v1","start":{"stop":["sigkill"]}})", "Paket ist kein gültiges JSON: "},
        {"stop as string", R"({"format":"KXPKG_v1","start":{"stop":"sigkill"}})", "Paket ist kein gültiges JSON: "},
    };
    for (const auto& f : faelle) {
        auto p = Deute(f.doc);
        ASSERT_FALSE(p) << f.name;
        // Only the beginning is compared, so the remainder of a message may change without
        // breaking these cases. The full text is printed when the check fails.
        EXPECT_TRUE(p.error().text().starts_with(f.prefix)) << f.name << ": " << p.error().text();
    }
    // The format check happens after decoding and only then.
    auto p = Deute(R"({"format":"KXPKG_v2","start":{"stop":"x"}})");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with("Paket ist kein gültiges JSON: "));
}

TEST(BaueArgv, Sources) {
    struct Fall {
        const char* name;
        // Nested braces become a JSON object when every element is a pair starting with a string,
        // otherwise an array. That is why {"-port", "{{value}}"} stays a list of two strings while
        // the pairs around it form an object.
        json arg;
        std::vector<std::string> args;
        std::vector<std::string> fehlend;  // text forms
    };
    // The common reason behind each note about a missing value; the cases put key and source in
    // front of it.
    const std::string kein = "kein Wert vorhanden — der Parameter bleibt weg, statt einen Platzhalter an das Spiel zu geben";
    // Two outcomes leave an argument out and must not be confused. A condition that does not hold,
    // or one that is unknown, drops it silently. A source without a value drops it and adds a
    // note, even when the form has no placeholder, as with "-password". "fixed" and an empty
    // source need no lookup, so their forms pass through unchanged.
    const std::vector<Fall> faelle = {
        {"port", {{"key", "port"}, {"form", {"-port", "{{value}}"}}, {"from", "port:game"}}, {"-port", "27015"}, {}},
        {"fixed", {{"key", "f"}, {"form", {"-nographics", "-batchmode"}}, {"from", "fixed"}},
         {"-nographics", "-batchmode"}, {}},
        {"empty from", {{"key", "f"}, {"form", "-x"}}, {"-x"}, {}},
        {"true with Yes and blank", {{"key", "pub"}, {"form", "-public"}, {"from", "setting:public"}, {"when", "true"}},
         {"-public"}, {}},
        {"true with 0", {{"key", "c"}, {"form", "-crossplay"}, {"from", "setting:crossplay"}, {"when", "true"}}, {}, {}},
        {"false with 0", {{"key", "c"}, {"form", "-nocross"}, {"from", "setting:crossplay"}, {"when", "false"}},
         {"-nocross"}, {}},
        {"empty", {{"key", "w"}, {"form", "-noworld"}, {"from", "setting:blank"}, {"when", "empty"}}, {"-noworld"}, {}},
        {"not_empty fails", {{"key", "w"}, {"form", "-w"}, {"from", "setting:blank"}, {"when", "not_empty"}}, {}, {}},
        {"unknown condition", {{"key", "w"}, {"form", "-w"}, {"from", "setting:public"}, {"when", "sometimes"}}, {}, {}},
        {"value twice in a word",
         {{"key", "n"}, {"form", "{{value}}-{{value}}"}, {"from", "setting:name"}}, {"Wald-Wald"}, {}},
        {"missing setting", {{"key", "pw"}, {"form", "-password"}, {"from", "setting:password"}}, {},
         {"pw (setting:password): " + kein}},
        {"content never supplied", {{"key", "m"}, {"form", "-mod"}, {"from", "content:mods"}}, {},
         {"m (content:mods): " + kein}},
        {"free never supplied", {{"key", "x"}, {"form", "{{value}}"}, {"from", "free"}}, {}, {"x (free): " + kein}},
        {"unknown source", {{"key", "x"}, {"form", "-x"}, {"from", "env:X"}}, {}, {"x (env:X): " + kein}},
    };
    // The values are chosen for the conditions: "Yes " must count as true despite its capital and
    // trailing blank, "0" as false, and two blanks as empty although the setting exists.
    const Tabelle settings{{"public", "Yes "}, {"crossplay", "0"}, {"blank", "  "}, {"name", "Wald"}};
    const PortTabelle ports{{"game", 27015}};
    for (const auto& f : faelle) {
        // The braces around f.arg make a one-element array, so each case runs alone and its words
        // and notes cannot mix with those of another.
        json doc = {{"format", "KXPKG_v1"}, {"start", {{"args", {f.arg}}}}};
        auto p = Deute(doc.dump());
        ASSERT_TRUE(p) << f.name << ": " << p.error().text();
        auto r = BaueArgv(p->start.args, settings, ports, {}, {});
        EXPECT_EQ(r.args, f.args) << f.name;
        // Comparing the rendered notes as one list checks key, source, reason, number and order
        // together.
        std::vector<std::string> texte;
        for (const auto& x : r.fehlend) texte.push_back(x.Text());
        EXPECT_EQ(texte, f.fehlend) << f.name;
    }
}

// Parts are joined into a single word, so "-world Midgard" is one argument containing a blank, not
// two. When parts are present the "from" of the argument plays no role: "setting:ignored" is in no
// table, yet it produces no note.
TEST(BaueArgv, CompositeParts) {
    auto p = Deute(R"({"format":"KXPKG_v1","start":{"args":[{"key":"world","from":"setting:ignored","parts":[
        {"text":"-world "},{"text":"{{setting:world}}","when":"not_empty"}]}]}})");
    ASSERT_TRUE(p) << p.error().text();
    const auto& args = p->start.args;

    auto gesetzt = BaueArgv(args, {{"world", "Midgard"}}, {}, {}, {});
    EXPECT_EQ(gesetzt.args, std::vector<std::string>{"-world Midgard"});
    EXPECT_TRUE(gesetzt.fehlend.empty());

    // The setting exists but is empty, so only the second part falls away through its condition.
    // The first has no condition and remains, trailing blank included.
    auto leer = BaueArgv(args, {{"world", ""}}, {}, {}, {});
    EXPECT_EQ(leer.args, std::vector<std::string>{"-world "});

    // Here the setting does not exist at all. That is not the same as empty: not_empty does not
    // excuse it, the whole argument is dropped, and the single note names the placeholder as its
    // source.
    auto fehlt = BaueArgv(args, {}, {}, {}, {});
    EXPECT_TRUE(fehlt.args.empty());
    ASSERT_EQ(fehlt.fehlend.size(), 1u);
    EXPECT_EQ(fehlt.fehlend[0].Text(),
              "world (setting:world): in einem zusammengesetzten Parameter verlangt, aber nicht vorhanden");
}

TEST(BaueArgv, CompositeEdgeCases) {
    // Traced with x = "v" and p = 7: "a" becomes "+v/7"; "b" is dropped with a note; "c" fails its
    // condition because "v" is not empty, which leaves nothing to add; "d" is kept literally,
    // since the capital S and the leading digit do not match the placeholder pattern; "e" keeps
    // "yes", which counts as true, and loses "-off", which does not.
    auto p = Deute(R"({"format":"KXPKG_v1","start":{"args":[
        {"key":"a","parts":[{"text":"+{{setting:x}}/{{port:p}}"}]},
        {"key":"b","parts":[{"text":"{{setting:missing1}}{{setting:missing2}}"},{"text":"{{setting:later}}"}]},
        {"key":"c","parts":[{"text":"{{setting:x}}","when":"empty"}]},
        {"key":"d","parts":[{"text":"{{Setting:x}} {{setting:9x}}"}]},
        {"key":"e","parts":[{"text":"yes","when":"true"},{"text":"-off","when":"true"}]}]}})");
    ASSERT_TRUE(p) << p.error().text();
    auto r = BaueArgv(p->start.args, {{"x", "v"}}, {{"p", 7}}, {}, {});
    // An empty composite adds nothing and no note; text that only looks like a
    // placeholder stays as it is; a part's condition without placeholders tests its text.
    EXPECT_EQ(r.args, (std::vector<std::string>{"+v/7", "{{Setting:x}} {{setting:9x}}", "yes"}));
    // One note stands for the whole argument although three settings are missing. The missing
    // value in the second part, "later", neither adds a note nor replaces the one from the first
    // part.
    ASSERT_EQ(r.fehlend.size(), 1u);
    EXPECT_EQ(r.fehlend[0].Key, "b");
    EXPECT_EQ(r.fehlend[0].Quelle, "setting:missing2");  // the last missing one of the part
}

// Formatting through fmt must give the same text as Text(), so log lines and returned messages
// cannot drift apart.
TEST(Fehlend, TextForm) {
    Fehlend f{"k", "setting:x", "grund"};
    EXPECT_EQ(f.Text(), "k (setting:x): grund");
    EXPECT_EQ(fmt::format("{}", f), "k (setting:x): grund");
}

TEST(Rezept, Pruefe) {
    struct Fall {
        const char* name;
        // Same brace rule as for the arguments: "steps" needs one more pair of braces than a step
        // itself, or a single step would turn into an object instead of a list.
        json install;
        std::vector<std::string> befunde;
    };
    // An empty list means the recipe can run. Findings are collected rather than stopping at the
    // first, so one steamcmd step can yield three, in the order app, login, platform. Step numbers
    // in the texts count from 1. A missing app, 0 and -1 all count as no app, and a missing script
    // counts as an empty one, but a missing platform is not reported.
    const std::vector<Fall> faelle = {
        {"no steps", json::object(), {"das Paket hat kein Installationsrezept (install.steps fehlt oder ist leer)"}},
        {"runnable",
         {{"steps", {{{"type", "steamcmd"}, {"app", 1}}, {{"type", "script"}, {"script", "echo"}}}}},
         {}},
        {"empty script", {{"steps", {{{"type", "script"}}}}}, {"Schritt 1 (script): leeres Skript"}},
        {"steamcmd app 0 and login",
         {{"steps", {{{"type", "steamcmd"}, {"login", true}}}}},
         {"Schritt 1 (steamcmd): keine App-Kennung",
          "Schritt 1 (steamcmd): login=true — ein Steam-Konto hat dieser Weg nicht (L5a)"}},
        {"steamcmd three findings",
         {{"steps", {{{"type", "script"}, {"script", "x"}}, {{"type", "steamcmd"}, {"app", -1}, {"login", true},
                                                              {"platform", "macos"}}}}},
         {"Schritt 2 (steamcmd): keine App-Kennung",
          "Schritt 2 (steamcmd): login=true — ein Steam-Konto hat dieser Weg nicht (L5a)",
          "Schritt 2 (steamcmd): platform macos ist unbekannt"}},
        {"unknown type",
         {{"steps", {{{"type", "docker"}}}}},
         {"Schritt 1 (docker): dieser Schritttyp wird noch nicht ausgeführt — er hätte übersprungen einen Server ohne "
          "Dateien ergeben"}},
    };
    for (const auto& f : faelle) {
        json doc = {{"format", "KXPKG_v1"}, {"install", f.install}};
        auto p = Deute(doc.dump());
        ASSERT_TRUE(p) << f.name << ": " << p.error().text();
        EXPECT_EQ(Pruefe(p->install), f.befunde) << f.name;
    }
    // No recipe at all still gives a finding, so a caller that only checks for an empty list will
    // not take null for runnable.
    EXPECT_EQ(Pruefe(nullptr).size(), 1u);
}

// These remarks do not make a recipe unrunnable: Pruefe accepts a script step without a reason,
// and here the same gap is merely noted. Step 1 also names an image but gets no remark, because
// only script steps are examined for it. Step 2 has a reason, in one language only, which is
// enough, so just its image is mentioned. Step 3 lacks the reason.
TEST(Rezept, Befunde) {
    auto p = Deute(R"({"format":"KXPKG_v1","install":{"steps":[
        {"type":"steamcmd","app":5,"image":"ignored"},
        {"type":"script","script":"x","image":"debian:12","reason":{"en":"needs apt"}},
        {"type":"script","script":"y"}]}})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(Befunde(p->install),
              (std::vector<std::string>{
                  "Schritt 2 (script): nennt ein eigenes Image (debian:12) — es wird NICHT benutzt, der Schritt läuft "
                  "im Laufzeit-Image des Pakets",
                  "Schritt 3 (script): der Notausgang ist ohne Begründung (reason fehlt)"}));
    // Unlike Pruefe, a null recipe gives no remarks here, as there are no steps to remark on.
    EXPECT_TRUE(Befunde(nullptr).empty());
}

}  // namespace
}  // namespace korvane::pkgspec
