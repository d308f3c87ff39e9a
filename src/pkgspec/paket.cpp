/*
 * Turns the JSON text of a game package into a Paket, builds the start arguments from it and
 * checks its install recipe. Deute parses the text, lets the lies* readers walk the tree with the
 * one kLeser, and compares the format tag last; the first error ends the parse. BaueArgv takes the
 * decoded Arg list and four value tables and gathers finished words and missing values side by
 * side, so that one missing value does not stop the rest. Pruefe and Befunde go through the same
 * install steps independently of each other, the first for findings that block, the second for
 * those that do not. Nothing is remembered between calls.
 */
#include "pkgspec/paket.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/text.hpp"

namespace korvane::pkgspec {

using nlohmann::json;
using KStatus = ::korvane::Status;

namespace {

// The package decoder: unknown keys are ignored, null reads like an absent
// value, a value of the wrong JSON type (or a number that is no integer where
// an integer belongs) fails the whole parse.
constexpr JsonStrict kLeser = [] {
    // Starts from the shared defaults and replaces three texts, so the rest of the decoding
    // behaves as kJsonStrictFormat sets it. The numbered slots have fixed roles that a new wording
    // must keep: {0} is the place in the document, {1} the number found there.
    JsonStrict w = kJsonStrictFormat;
    w.kind_text_list = "Liste von Zeichenketten";
    w.too_large = "{0}: Zahl {1} passt in keine 64-Bit-Ganzzahl";
    w.fraction = "{0}: ganze Zahl erwartet, {1} gefunden";
    return w;
}();

// A list of objects, each decoded by f; null elements give a default element.
template <class T, class F>
KStatus liesListe(const json& obj, std::string_view key, std::vector<T>& out, std::string_view pfad, F f) {
    const json* v = json_value(obj, key);
    if (!v) return ok();
    const std::string p = kLeser.path(pfad, key);
    if (!v->is_array()) return fail(kLeser.wrongKind(p, "Liste", *v));
    // Cleared only once the value is known to be a list; with the key absent, out keeps what it
    // held before.
    out.clear();
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        // f fills a fresh element, which is appended only on success. The path handed to f ends in
        // the index, such as [2] for the third element, so that an error deep inside still names
        // its list entry.
        T t{};
        if (auto s = f((*v)[i], fmt::format("{}[{}]", p, i), t); !s) return s;
        out.push_back(std::move(t));
    }
    return ok();
}

// A string is a list of that one text (null reads as the empty string);
// otherwise a list of strings.
Result<std::vector<std::string>> logLineListe(const json* v, std::string_view pfad) {
    // Gives a list with one empty text, not an empty list. Both callers therefore have to sort out
    // a missing key themselves before they come here.
    if (!v || v->is_null()) return std::vector<std::string>{""};
    if (v->is_string()) return std::vector<std::string>{v->get<std::string>()};
    auto l = kLeser.texts_of(*v, pfad);
    if (!l) return fail(Error::wrap("ready_when.log_line: weder Zeichenkette noch Liste", l.error()));
    return l;
}

// Looks the key up with json_member instead of json_value, so that an explicit null gets as far as
// logLineListe and becomes one empty text, while a missing key leaves out untouched.
KStatus liesLogLine(const json& obj, std::string_view key, std::vector<std::string>& out, std::string_view pfad) {
    const json* v = json_member(obj, key);
    if (!v) return ok();  // absent: empty list
    auto l = logLineListe(v, kLeser.path(pfad, key));
    if (!l) return fail(l.error());
    out = std::move(*l);
    return ok();
}

// Follows the same rule as the log line: "form": "-log" is short for a list of one word. The
// number of entries matters later, because BaueArgv turns each entry into an argument of its own;
// a null form thus ends up as one empty argument, a missing form as none.
KStatus liesForm(const json& obj, std::vector<std::string>& out, std::string_view pfad) {
    const json* v = json_member(obj, "form");
    if (!v) return ok();
    auto l = logLineListe(v, kLeser.path(pfad, "form"));
    if (!l) return fail(Error::wrap("start.args[].form", l.error()));
    out = std::move(*l);
    return ok();
}

// Neither language is required. A missing one stays empty, and Befunde counts a reason as absent
// only when both are.
KStatus liesText(const json& j, std::string_view pfad, Text& t) {
    KORVANE_TRY(kLeser.object(j, pfad));
    KORVANE_TRY(kLeser.read(j, "de", t.de, pfad));
    KORVANE_TRY(kLeser.read(j, "en", t.en, pfad));
    return ok();
}

KStatus liesTextFeld(const json& obj, std::string_view key, Text& t, std::string_view pfad) {
    const json* v = json_value(obj, key);
    if (!v) return ok();
    return liesText(*v, kLeser.path(pfad, key), t);
}

// A time-out that stays 0 means "not given" to liesStop, which may then fill it in. terminates is
// optional so that an absent value can be told from false.
KStatus liesStopStep(const json& j, std::string_view pfad, StopStep& s) {
    KORVANE_TRY(kLeser.object(j, pfad));
    KORVANE_TRY(kLeser.read(j, "step", s.step, pfad));
    KORVANE_TRY(kLeser.read(j, "timeout_sec", s.timeout_sec, pfad));
    KORVANE_TRY(kLeser.read(j, "terminates", s.terminates, pfad));
    return ok();
}

// Only the object form is accepted; its items may be bare step names, and
// the companion list timeouts_sec fills in missing time-outs by position.
KStatus liesStop(const json& obj, Stop& stop, std::string_view pfad) {
    const json* v = json_value(obj, "stop");
    if (!v) return ok();
    const std::string p = kLeser.path(pfad, "stop");
    KORVANE_TRY(kLeser.object(*v, p));
    // Read ahead of the sequence, because each step picks its time-out from this list by position.
    std::vector<std::int64_t> timeouts;
    if (const json* t = json_value(*v, "timeouts_sec")) {
        const std::string tp = kLeser.path(p, "timeouts_sec");
        if (!t->is_array()) return fail(kLeser.wrongKind(tp, "Liste", *t));
        for (std::size_t i = 0; i < t->size(); ++i) {
            const json& e = (*t)[i];
            if (e.is_null()) {
                // The 0 holds the place of the null entry. Dropping the entry would move all later
                // time-outs one step forward.
                timeouts.push_back(0);
                continue;
            }
            auto n = kLeser.integer_of(e, fmt::format("{}[{}]", tp, i));
            if (!n) return fail(n.error());
            timeouts.push_back(*n);
        }
    }
    const json* seq = json_value(*v, "sequence");
    // Without a sequence the time-outs have nothing to belong to and are dropped, but a malformed
    // one has already failed the parse by now.
    if (!seq) return ok();
    if (!seq->is_array()) return fail(kLeser.wrongKind(kLeser.path(p, "sequence"), "Liste", *seq));
    for (std::size_t i = 0; i < seq->size(); ++i) {
        const json& item = (*seq)[i];
        StopStep step;
        if (item.is_string()) {
            step.step = item.get<std::string>();
        } else if (auto s = liesStopStep(item, "step", step); !s) {
            // liesStopStep knows its item just as "step"; the index is put in front here, so that
            // the message tells which entry failed.
            return fail(Error::wrap(fmt::format("start.stop.sequence[{}]", i), s.error()));
        }
        // The step's own time-out wins, and 0 counts as none. For the sequence "save", {"step":
        // "sigterm", "timeout_sec": 20}, "sigkill" with timeouts_sec [10, 15] the result is 10, 20
        // and 0: the second step keeps its 20, and the third has no counterpart in the list.
        if (step.timeout_sec == 0 && i < timeouts.size()) step.timeout_sec = timeouts[i];
        stop.sequence.push_back(std::move(step));
    }
    return ok();
}

// Reads both ways of describing an argument without choosing between them. BaueArgv decides: once
// parts has an entry, it ignores form, from and when.
KStatus liesArg(const json& j, std::string_view pfad, Arg& a) {
    KORVANE_TRY(kLeser.object(j, pfad));
    KORVANE_TRY(kLeser.read(j, "key", a.key, pfad));
    KORVANE_TRY(liesForm(j, a.form, pfad));
    KORVANE_TRY(kLeser.read(j, "from", a.from, pfad));
    KORVANE_TRY(kLeser.read(j, "when", a.when, pfad));
    KORVANE_TRY(liesListe(j, "parts", a.parts, pfad, [](const json& e, std::string_view p, Teil& t) -> KStatus {
        KORVANE_TRY(kLeser.object(e, p));
        KORVANE_TRY(kLeser.read(e, "text", t.text, p));
        KORVANE_TRY(kLeser.read(e, "when", t.when, p));
        return ok();
    }));
    return ok();
}

KStatus liesStart(const json& j, std::string_view pfad, Start& s) {
    KORVANE_TRY(kLeser.object(j, pfad));
    KORVANE_TRY(kLeser.read(j, "program", s.program, pfad));
    KORVANE_TRY(liesListe(j, "args", s.args, pfad, liesArg));
    KORVANE_TRY(kLeser.read(j, "workdir", s.workdir, pfad));
    // Without this section the defaults stay: no port, no log line, no query setting and a
    // time-out of 0.
    if (const json* r = json_value(j, "ready_when")) {
        const std::string rp = kLeser.path(pfad, "ready_when");
        KORVANE_TRY(kLeser.object(*r, rp));
        KORVANE_TRY(kLeser.read(*r, "port", s.ready_when.port, rp));
        KORVANE_TRY(liesLogLine(*r, "log_line", s.ready_when.log_line, rp));
        KORVANE_TRY(kLeser.read(*r, "query", s.ready_when.query, rp));
        KORVANE_TRY(kLeser.read(*r, "timeout_sec", s.ready_when.timeout_sec, rp));
    }
    KORVANE_TRY(liesStop(j, s.stop, pfad));
    return ok();
}

// The presence of an object is itself information here: an empty "query" or "rcon" object sets the
// optional with empty fields, while an absent or null one leaves it unset.
KStatus liesManagement(const json& j, std::string_view pfad, Management& m) {
    KORVANE_TRY(kLeser.object(j, pfad));
    if (const json* q = json_value(j, "query")) {
        const std::string qp = kLeser.path(pfad, "query");
        KORVANE_TRY(kLeser.object(*q, qp));
        QueryRef r;
        KORVANE_TRY(kLeser.read(*q, "protocol", r.protocol, qp));
        KORVANE_TRY(kLeser.read(*q, "port", r.port, qp));
        // Assigned after all fields were read, so a failing field never leaves a half-filled entry
        // behind.
        m.query = std::move(r);
    }
    if (const json* q = json_value(j, "rcon")) {
        const std::string qp = kLeser.path(pfad, "rcon");
        KORVANE_TRY(kLeser.object(*q, qp));
        RconRef r;
        KORVANE_TRY(kLeser.read(*q, "protocol", r.protocol, qp));
        KORVANE_TRY(kLeser.read(*q, "port", r.port, qp));
        KORVANE_TRY(kLeser.read(*q, "password_variable", r.password_variable, qp));
        m.rcon = std::move(r);
    }
    return ok();
}

// Takes in the fields of all step types without looking at type. Whether the type is known and its
// fields make sense is judged later by Pruefe and Befunde, so a package with an unusable recipe
// still decodes.
KStatus liesSchritt(const json& j, std::string_view p, Schritt& s) {
    KORVANE_TRY(kLeser.object(j, p));
    KORVANE_TRY(kLeser.read(j, "type", s.type, p));
    KORVANE_TRY(liesTextFeld(j, "description", s.description, p));
    KORVANE_TRY(kLeser.read(j, "app", s.app, p));
    KORVANE_TRY(kLeser.read(j, "login", s.login, p));
    KORVANE_TRY(kLeser.read(j, "validate", s.validate, p));
    KORVANE_TRY(kLeser.read(j, "branch", s.branch, p));
    KORVANE_TRY(kLeser.read(j, "platform", s.platform, p));
    KORVANE_TRY(kLeser.read(j, "target", s.target, p));
    KORVANE_TRY(kLeser.read(j, "script", s.script, p));
    KORVANE_TRY(kLeser.read(j, "image", s.image, p));
    KORVANE_TRY(liesTextFeld(j, "reason", s.reason, p));
    return ok();
}

// Calls f on the member object `key` when it is present.
template <class F>
KStatus teil(const json& obj, std::string_view key, F f) {
    const json* v = json_value(obj, key);
    if (!v) return ok();
    // The bare key serves as the path, here and for f. A nested object therefore has to spell out
    // its full path itself, as the read below "install.cache" does.
    KORVANE_TRY(kLeser.object(*v, key));
    return f(*v, std::string(key));
}

// Reads the format tag but does not compare it. Deute does so after the whole tree has been
// decoded, so a wrong type anywhere is reported ahead of a foreign format.
KStatus liesPaket(const json& j, Paket& p) {
    KORVANE_TRY(kLeser.object(j, "Paket"));
    KORVANE_TRY(kLeser.read(j, "format", p.format, ""));
    KORVANE_TRY(teil(j, "identity", [&](const json& v, const std::string& k) -> KStatus {
        KORVANE_TRY(kLeser.read(v, "slug", p.identity.slug, k));
        KORVANE_TRY(kLeser.read(v, "name", p.identity.name, k));
        KORVANE_TRY(kLeser.read(v, "version", p.identity.version, k));
        return ok();
    }));
    KORVANE_TRY(teil(j, "image", [&](const json& v, const std::string& k) -> KStatus {
        KORVANE_TRY(kLeser.read(v, "ref", p.image.ref, k));
        KORVANE_TRY(kLeser.read(v, "tag", p.image.tag, k));
        KORVANE_TRY(kLeser.read(v, "digest", p.image.digest, k));
        KORVANE_TRY(kLeser.read(v, "platform", p.image.platform, k));
        return ok();
    }));
    KORVANE_TRY(liesListe(j, "ports", p.ports, "", [](const json& e, std::string_view k, Port& port) -> KStatus {
        KORVANE_TRY(kLeser.object(e, k));
        KORVANE_TRY(kLeser.read(e, "purpose", port.purpose, k));
        KORVANE_TRY(kLeser.read(e, "protocol", port.protocol, k));
        KORVANE_TRY(kLeser.read(e, "assign", port.assign, k));
        KORVANE_TRY(kLeser.read(e, "required", port.required, k));
        KORVANE_TRY(kLeser.read(e, "variable", port.variable, k));
        return ok();
    }));
    if (const json* v = json_value(j, "start")) KORVANE_TRY(liesStart(*v, "start", p.start));
    if (const json* v = json_value(j, "management")) KORVANE_TRY(liesManagement(*v, "management", p.management));
    KORVANE_TRY(teil(j, "install", [&](const json& v, const std::string& k) -> KStatus {
        KORVANE_TRY(liesListe(v, "steps", p.install.steps, k, liesSchritt));
        return teil(v, "cache", [&](const json& c, const std::string&) -> KStatus {
            return kLeser.read(c, "steam_depot", p.install.cache.steam_depot, "install.cache");
        });
    }));
    KORVANE_TRY(teil(j, "console", [&](const json& v, const std::string& k) -> KStatus {
        return kLeser.read(v, "noise", p.console.noise, k);
    }));
    KORVANE_TRY(teil(j, "status", [&](const json& v, const std::string& k) -> KStatus {
        KORVANE_TRY(kLeser.read(v, "complete", p.status.complete, k));
        KORVANE_TRY(kLeser.read(v, "open", p.status.open, k));
        return ok();
    }));
    return ok();
}

// ---- argument building ----

// Truth words: "1", "on", "yes", "true" after trimming and lowering the case.
bool wahr(std::string_view v) {
    const std::string t = to_lower(trim(v));
    return t == "1" || t == "on" || t == "yes" || t == "true";
}

// Decides whether an argument or part is kept, given its condition word and the value. The
// conditions are not exclusive: "0" meets both "false" and "not_empty", and a blank text meets
// both "false" and "empty". The condition word itself has to match exactly, without trimming.
bool gilt(std::string_view when, std::string_view v) {
    if (when.empty()) return true;
    if (when == "true") return wahr(v);
    if (when == "false") return !wahr(v);
    if (when == "empty") return trim(v).empty();
    if (when == "not_empty") return !trim(v).empty();
    // An unknown condition counts as not met, so the argument or part is left out.
    return false;
}

// An entry that exists but is empty comes back as an empty text. nullopt is kept for a name that
// is not in the table, because the callers report that as a missing value.
std::optional<std::string> nachschlagen(const Tabelle& t, std::string_view name) {
    auto it = t.find(std::string(name));
    if (it == t.end()) return std::nullopt;
    return it->second;
}

// Holds references, not copies: the four tables passed to BaueArgv must outlive it, which they do
// as long as it stays a local of that call.
struct Quellen {
    const Tabelle& settings;
    const PortTabelle& ports;
    const Tabelle& content;
    const Tabelle& free;
};

// Resolves a source such as "setting:slots" to its text. A fixed argument has an empty value
// rather than none, so it is not reported as missing. A source of unknown kind gives nullopt and
// ends up in the same list as a name without a value.
std::optional<std::string> holeWert(std::string_view from, const Quellen& q) {
    if (from.empty() || from == "fixed") return std::string();
    // Returns what follows the prefix, as a view into from; "port:game" with prefix "port:" gives
    // "game".
    auto nach = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (from.starts_with(prefix)) return from.substr(prefix.size());
        return std::nullopt;
    };
    if (auto n = nach("setting:")) return nachschlagen(q.settings, *n);
    if (auto n = nach("port:")) {
        auto it = q.ports.find(std::string(*n));
        if (it == q.ports.end()) return std::nullopt;
        // A port number of 0 is a value like others here; only a purpose that is not in the table
        // counts as missing.
        return std::to_string(it->second);
    }
    if (auto n = nach("content:")) return nachschlagen(q.content, *n);
    if (from == "free") return nachschlagen(q.free, "");
    return std::nullopt;
}

std::string ersetzeAlle(std::string s, std::string_view was, std::string_view durch) {
    // Without this exit the loop below would never end: an empty search text is found at pos again
    // and again without moving on.
    if (was.empty()) return s;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t f = s.find(was, pos);
        if (f == std::string::npos) break;
        out.append(s, pos, f - pos);
        out.append(durch);
        // Goes on behind the match in s, not in out, so inserted text is not searched again. A
        // value that itself contains "{{value}}" is passed on as it stands.
        pos = f + was.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// A placeholder "{{kind:name}}" at position i of s: its length, kind and name.
struct Platzhalter {
    // Counts the braces too, so that baueTeile can step over the whole placeholder by adding it to
    // its index.
    std::size_t laenge = 0;
    std::string quelle;  // kind ":" name
};

// Recognises the three kinds with a name that starts with a to z and goes on with a to z, 0 to 9
// or underscore. Other text in braces, "{{value}}" included, gives nullopt and is copied literally
// by the caller. For "{{port:game}}" at i = 0, the kind starts at j = 2, the name at n = 7 and the
// closing braces at e = 11, so the length is 13 and quelle is "port:game". i must not lie beyond
// the end of s, or substr throws.
std::optional<Platzhalter> platzhalterBei(std::string_view s, std::size_t i) {
    if (s.substr(i, 2) != "{{") return std::nullopt;
    std::size_t j = i + 2;
    std::string_view rest = s.substr(j);
    std::size_t kindLen = 0;
    for (std::string_view kind : {"setting", "port", "content"}) {
        if (rest.starts_with(kind) && rest.substr(kind.size()).starts_with(":")) {
            kindLen = kind.size();
            break;
        }
    }
    if (kindLen == 0) return std::nullopt;
    std::size_t n = j + kindLen + 1;
    if (n >= s.size() || !(s[n] >= 'a' && s[n] <= 'z')) return std::nullopt;
    std::size_t e = n + 1;
    while (e < s.size() && ((s[e] >= 'a' && s[e] <= 'z') || (s[e] >= '0' && s[e] <= '9') || s[e] == '_')) ++e;
    if (s.substr(e, 2) != "}}") return std::nullopt;
    return Platzhalter{e + 2 - i, std::string(s.substr(j, e - j))};
}

// Builds a composite argument; a placeholder without a value fails it.
std::variant<std::string, Fehlend> baueTeile(const Arg& arg, const Quellen& q) {
    std::string ergebnis;
    for (const Teil& t : arg.parts) {
        std::string ersetzt;
        // Holds the placeholder values alone, without the text around them, because the condition
        // is judged by these. For "?pw={{setting:pw}}" with "not_empty" and an empty setting,
        // ersetzt is "?pw=" but werte is empty, and the part is dropped.
        std::string werte;
        bool platzhalter = false;
        std::optional<std::string> fehlt;
        for (std::size_t i = 0; i < t.text.size();) {
            if (auto p = platzhalterBei(t.text, i)) {
                platzhalter = true;
                if (auto w = holeWert(p->quelle, q)) {
                    ersetzt += *w;
                    werte += *w;
                } else {
                    // The scan goes on, so of several missing values in one part the last is the
                    // one reported.
                    fehlt = p->quelle;
                }
                i += p->laenge;
            } else {
                ersetzt += t.text[i];
                ++i;
            }
        }
        // Comes before the condition is looked at: a missing value fails the whole argument even
        // if this part would have been dropped.
        if (fehlt)
            return Fehlend{arg.key, *fehlt, "in einem zusammengesetzten Parameter verlangt, aber nicht vorhanden"};
        // A part without placeholders has no values, so its condition is applied to its own text.
        if (gilt(t.when, platzhalter ? werte : t.text)) ergebnis += ersetzt;
    }
    return ergebnis;
}

}  // namespace

// A digest takes precedence because it pins the exact image, while a tag can be moved. Ref "game"
// with tag "1.2" gives "game:1.2"; once a digest is set, the tag no longer appears.
std::string Image::Referenz() const {
    if (ref.empty()) return {};
    if (!digest.empty()) return ref + "@" + digest;
    if (!tag.empty()) return ref + ":" + tag;
    return ref;
}

std::string Fehlend::Text() const { return fmt::format("{} ({}): {}", Key, Quelle, Grund); }

Result<Paket> Deute(std::string_view dokument) {
    json j;
    try {
        // The parser reports malformed text by throwing; the exception is turned into a Result
        // here, so that callers have one way of handling errors.
        j = json::parse(dokument);
    } catch (const json::exception& e) {
        return fail(Error::wrap("Paket ist kein gültiges JSON", Error(e.what(), Errc::invalid)));
    }
    Paket p;
    if (auto s = liesPaket(j, p); !s) return fail(Error::wrap("Paket ist kein gültiges JSON", s.error()));
    // A package without a format decodes with an empty tag and is turned away here as well.
    if (p.format != kFormat)
        return fail(Error(fmt::format("Paketformat {} — diese Fassung liest nur {}", quote(p.format), quote(kFormat)),
                          Errc::invalid));
    return p;
}

// Arguments come out in the order of args, and a missing value goes to fehlend without ending the
// loop. The caller has to look at fehlend to notice that something was left out.
Argv BaueArgv(const std::vector<Arg>& args, const Tabelle& settings, const PortTabelle& ports,
              const Tabelle& content, const Tabelle& free) {
    const Quellen q{settings, ports, content, free};
    Argv out;
    for (const Arg& a : args) {
        if (!a.parts.empty()) {
            auto r = baueTeile(a, q);
            if (auto* f = std::get_if<Fehlend>(&r)) {
                out.fehlend.push_back(std::move(*f));
            } else if (auto& s = std::get<std::string>(r); !s.empty()) {
                // A composite whose parts were all dropped gives no argument at all, instead of an
                // empty one that the program would count.
                out.args.push_back(std::move(s));
            }
            continue;
        }
        auto wert = holeWert(a.from, q);
        // Checked before when: an argument without a value is reported even if its condition could
        // not have been met.
        if (!wert) {
            out.fehlend.push_back(Fehlend{
                a.key, a.from,
                "kein Wert vorhanden — der Parameter bleibt weg, statt einen Platzhalter an das Spiel zu geben"});
            continue;
        }
        // An unmet condition is a normal outcome and leaves no trace in fehlend.
        if (!gilt(a.when, *wert)) continue;
        // Form "-port", "{{value}}" with the value 2456 gives two arguments, "-port" and "2456".
        // Nothing is split at spaces, so a value of several words stays one argument. An empty
        // form adds nothing.
        for (const std::string& wort : a.form) out.args.push_back(ersetzeAlle(wort, "{{value}}", *wert));
    }
    return out;
}

std::vector<std::string> Pruefe(const Install* install) {
    // No recipe and a recipe without steps are the same finding, and the loop below can rely on a
    // valid pointer.
    if (!install || install->steps.empty())
        return {"das Paket hat kein Installationsrezept (install.steps fehlt oder ist leer)"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < install->steps.size(); ++i) {
        const Schritt& s = install->steps[i];
        // Steps are numbered from 1 in the messages, while i counts from 0.
        const std::string kopf = fmt::format("Schritt {} ({})", i + 1, s.type);
        if (s.type == "script") {
            if (s.script.empty()) out.push_back(kopf + ": leeres Skript");
        } else if (s.type == "steamcmd") {
            // These checks do not exclude one another, so a single step can add up to three
            // findings. An empty platform is accepted.
            if (s.app <= 0) out.push_back(kopf + ": keine App-Kennung");
            if (s.login) out.push_back(kopf + ": login=true — ein Steam-Konto hat dieser Weg nicht (L5a)");
            if (!s.platform.empty() && s.platform != "linux" && s.platform != "windows")
                out.push_back(kopf + ": platform " + s.platform + " ist unbekannt");
        } else {
            // An unknown type blocks the recipe instead of being passed over, since a skipped step
            // could leave the server without its files.
            out.push_back(kopf + ": dieser Schritttyp wird noch nicht ausgeführt" +
                          " — er hätte übersprungen einen Server ohne Dateien ergeben");
        }
    }
    return out;
}

std::vector<std::string> Befunde(const Install* install) {
    std::vector<std::string> out;
    // A missing recipe is no finding here, because Pruefe already reports it as blocking.
    if (!install) return out;
    for (std::size_t i = 0; i < install->steps.size(); ++i) {
        const Schritt& s = install->steps[i];
        if (s.type != "script") continue;
        const std::string kopf = fmt::format("Schritt {} ({})", i + 1, s.type);
        if (!s.image.empty())
            out.push_back(kopf + ": nennt ein eigenes Image (" + s.image +
                          ") — es wird NICHT benutzt, der Schritt läuft im Laufzeit-Image des Pakets");
        // A reason in one language is enough.
        if (s.reason.de.empty() && s.reason.en.empty())
            out.push_back(kopf + ": der Notausgang ist ohne Begründung (reason fehlt)");
    }
    return out;
}

}  // namespace korvane::pkgspec
