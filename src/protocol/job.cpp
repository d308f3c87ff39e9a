/*
 * Writes a Job as JSON, reads it back, checks its content and supplies the environment variables
 * that describe the volume. EncodeJob goes through alsJson and DecodeJob through liesJob; neither
 * calls Job::Validate, so a freshly decoded job has the right types but is otherwise unchecked
 * until the caller runs it. Validate gathers findings rule by rule instead of stopping at the
 * first, and an empty list means there were none. VolumeRoot settles the root directory once per
 * process, and ContractEnv derives its paths from a root; Validate objects to a job that sets HOME
 * or XDG_CACHE_HOME itself, since ContractEnv provides both.
 */
#include "protocol/job.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/fs.hpp"
#include "common/json_field.hpp"
#include "common/text.hpp"

namespace korvane::protocol {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- patterns, set up once ----

bool istParser(std::string_view p) {
    // The comparison is exact, so "INI" or an empty name is refused. A new parser also has to be
    // added to the text of rule 15, which lists the names.
    return p == "ini" || p == "json" || p == "yaml" || p == "properties" || p == "xml" || p == "text";
}

// Compiled on the first call and shared from then on; the static local makes that first call
// thread-safe. command: and rcon: need at least one character after the colon, and since the dot
// does not match a line break in RE2, the text has to fit on one line. Rule 14 repeats these steps
// in its message.
const RE2& stopSchrittMuster() {
    static const RE2 re("^(save|sigint|sigterm|sigkill|command:.+|rcon:.+)$");
    return re;
}

// First "{{...}}" (one or more characters other than '}' between the braces).
std::optional<std::string> ersterPlatzhalter(std::string_view s) {
    // Written as i + 1 < size, since size - 1 would wrap around to a huge number for an empty
    // text.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '{' || s[i + 1] != '{') continue;
        std::size_t j = i + 2;
        while (j < s.size() && s[j] != '}') ++j;
        // For "-p={{port}}" the braces open at i = 3 and j stops at 9, so the 8 characters
        // "{{port}}" are returned. "{{}}" does not count, having nothing between the braces. The
        // content is not examined, so a leftover "{{value}}" or a misspelt kind, which the
        // argument builder leaves standing, is found too.
        if (j > i + 2 && j + 1 < s.size() && s[j + 1] == '}') return std::string(s.substr(i, j + 2 - i));
    }
    return std::nullopt;
}

// Meant for the program name, where these characters would be taken literally. Arguments are not
// tested with it and may contain them.
bool hatShellZeichen(std::string_view p) {
    return p.find_first_of(" \t|&;<>`$()") != std::string_view::npos;
}

// ---- encoding ----

}  // namespace

// The names have to match exactly. alsJson leaves these variables out, so a job that was encoded
// and decoded again no longer has them.
bool IsHostOnlyVariable(std::string_view name) {
    return name == "STEAM_USER" || name == "STEAM_PASS" || name == "STEAM_AUTH";
}

namespace {

ordered_json textObjekt(const std::map<std::string, std::string>& m) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;  // std::map: ascending byte order
    return o;
}

// Keys appear in the order in which they are set here, because ordered_json keeps insertion order.
// Most fields that are empty or 0 are left out, and the decoder then leaves the default in place.
// ready, stop and output are written even when they have no content. A new field needs its
// counterpart in liesJob, or it is lost on the way back.
ordered_json alsJson(const Job& job) {
    ordered_json o = ordered_json::object();
    o["format"] = job.format;
    o["server_id"] = job.server_id;
    ordered_json pkg = ordered_json::object();
    pkg["slug"] = job.package.slug;
    pkg["version"] = job.package.version;
    if (!job.package.checksum.empty()) pkg["checksum"] = job.package.checksum;
    o["package"] = std::move(pkg);
    o["program"] = job.program;
    if (job.args.empty()) {
        // Keeps the key present even when there are no arguments, with null in place of an empty
        // list.
        o["args"] = nullptr;
    } else {
        o["args"] = job.args;
    }
    if (!job.workdir.empty()) o["workdir"] = job.workdir;
    // The job file is mounted in the game's container and readable by it.
    std::map<std::string, std::string> env;
    // Filters into a copy, so job.env still has the host-only variables for the caller.
    for (const auto& [k, v] : job.env)
        if (!IsHostOnlyVariable(k)) env.emplace(k, v);
    // Tests the filtered map, not job.env: if nothing but host-only variables was set, the key is
    // left out.
    if (!env.empty()) o["env"] = textObjekt(env);
    if (!job.config.empty()) {
        ordered_json cfg = ordered_json::array();
        for (const ConfigPatch& c : job.config) {
            ordered_json e = ordered_json::object();
            e["file"] = c.file;
            e["parser"] = c.parser;
            e["set"] = textObjekt(c.set);
            cfg.push_back(std::move(e));
        }
        o["config"] = std::move(cfg);
    }
    ordered_json ready = ordered_json::object();
    if (job.ready.port != 0) ready["port"] = job.ready.port;
    if (!job.ready.protocol.empty()) ready["protocol"] = job.ready.protocol;
    if (!job.ready.log_line.empty()) ready["log_line"] = job.ready.log_line;
    // A query without protocol and port is written as an empty object. liesReady reads that back
    // as a query that is set, so the wish for one survives the round trip.
    if (job.ready.query) {
        ordered_json q = ordered_json::object();
        if (!job.ready.query->protocol.empty()) q["protocol"] = job.ready.query->protocol;
        if (job.ready.query->port != 0) q["port"] = job.ready.query->port;
        ready["query"] = std::move(q);
    }
    if (job.ready.timeout_sec != 0) ready["timeout_sec"] = job.ready.timeout_sec;
    o["ready"] = std::move(ready);
    ordered_json seq = ordered_json::array();
    for (const StopStep& s : job.stop.sequence) {
        ordered_json e = ordered_json::object();
        e["step"] = s.step;
        if (s.timeout_sec != 0) e["timeout_sec"] = s.timeout_sec;
        // Three states are kept apart: an explicit false is written, while an unset value leaves
        // the key out.
        if (s.terminates) e["terminates"] = *s.terminates;
        seq.push_back(std::move(e));
    }
    ordered_json stop = ordered_json::object();
    stop["sequence"] = std::move(seq);
    o["stop"] = std::move(stop);
    if (job.rcon) {
        ordered_json r = ordered_json::object();
        if (!job.rcon->protocol.empty()) r["protocol"] = job.rcon->protocol;
        if (job.rcon->port != 0) r["port"] = job.rcon->port;
        if (!job.rcon->password_env.empty()) r["password_env"] = job.rcon->password_env;
        o["rcon"] = std::move(r);
    }
    ordered_json out = ordered_json::object();
    if (!job.output.noise.empty()) out["noise"] = job.output.noise;
    o["output"] = std::move(out);
    return o;
}

// ---- decoding ----

// The job decoder's texts: a list's elements are named by the list.
constexpr JsonStrict kLeser = [] {
    JsonStrict w = kJsonStrictFormat;
    w.element_index = false;
    return w;
}();

// Reads an object of texts into out, adding to what is there. Numbers and booleans are refused,
// not converted, so a port in env has to be written as a text.
Status liesTexte(const json& o, std::string_view key, std::map<std::string, std::string>& out, std::string_view pfad) {
    const json* v = json_value(o, key);
    if (!v) return ok();
    const std::string p = fmt::format("{}.{}", pfad, key);
    if (!v->is_object()) return fail(kLeser.wrongKind(p, "Objekt", *v));
    for (const auto& [k, e] : v->items()) {
        if (e.is_null()) {
            // Not without effect: operator[] creates the entry. {"A": null} therefore gives a
            // variable A with an empty text, not a missing one.
            out[k];
        } else if (e.is_string()) {
            out[k] = e.get<std::string>();
        } else {
            return fail(kLeser.wrongKind(fmt::format("{}[{}]", p, k), "Zeichenkette", e));
        }
    }
    return ok();
}

// query comes in several shapes: an object, the older true, or false, which means the same as
// leaving it out. r.query is set for the first two.
Status liesReady(const json& j, Ready& r) {
    KORVANE_TRY(kLeser.object(j, "ready"));
    KORVANE_TRY(kLeser.read(j, "port", r.port, "ready"));
    KORVANE_TRY(kLeser.read(j, "protocol", r.protocol, "ready"));
    KORVANE_TRY(kLeser.read(j, "log_line", r.log_line, "ready"));
    KORVANE_TRY(kLeser.read(j, "timeout_sec", r.timeout_sec, "ready"));
    const json* q = json_value(j, "query");
    if (!q || (q->is_boolean() && !q->get<bool>())) return ok();
    if (q->is_boolean()) {  // the older form: true
        // Says that a query is wanted without saying how. Rule 10 lets this pass, because it asks
        // for a port only when a protocol is named.
        r.query = QuerySpec{};
        return ok();
    }
    QuerySpec qs;
    // Chained by hand instead of with KORVANE_TRY, so that a failure at any of the three points
    // ends in the one message below, which shows the accepted forms.
    Status s = kLeser.object(*q, "ready.query");
    if (s) s = kLeser.read(*q, "protocol", qs.protocol, "ready.query");
    if (s) s = kLeser.read(*q, "port", qs.port, "ready.query");
    if (!s)
        return fail(Error::wrap_text(
            fmt::format("ready.query: {} — erwartet wird {{\"protocol\":…,\"port\":…}} oder das alte true",
                        s.error().text()),
            s.error()));
    r.query = std::move(qs);
    return ok();
}

Status liesStop(const json& j, Stop& stop) {
    KORVANE_TRY(kLeser.object(j, "stop"));
    std::vector<std::int64_t> timeouts;
    if (const json* t = json_value(j, "timeouts_sec")) {
        if (!t->is_array()) return fail(kLeser.wrongKind("stop.timeouts_sec", "Liste", *t));
        for (const json& e : *t) {
            std::int64_t n = 0;
            // Wraps the bare element in an object with one member, because read looks values up by
            // key; this way the list gets the same integer check as other fields. A null leaves n
            // at 0 and still takes up its place, which keeps later time-outs with their steps.
            KORVANE_TRY(kLeser.read(json{{"v", e}}, "v", n, "stop.timeouts_sec"));
            timeouts.push_back(n);
        }
    }
    const json* seq = json_value(j, "sequence");
    if (!seq) return ok();
    if (!seq->is_array()) return fail(kLeser.wrongKind("stop.sequence", "Liste", *seq));
    for (std::size_t i = 0; i < seq->size(); ++i) {
        const json& item = (*seq)[i];
        StopStep step;
        // A bare text is short for an object with nothing but a step name.
        if (item.is_string()) {
            step.step = item.get<std::string>();
        } else {
            const std::string p = fmt::format("stop.sequence[{}]", i);
            Status s = kLeser.object(item, p);
            if (s) s = kLeser.read(item, "step", step.step, p);
            if (s) s = kLeser.read(item, "timeout_sec", step.timeout_sec, p);
            if (s) s = kLeser.read(item, "terminates", step.terminates, p);
            if (!s)
                return fail(Error::wrap_text(
                    fmt::format("stop.sequence[{}]: {} — erwartet wird eine Zeichenkette oder "
                                "{{\"step\":…,\"timeout_sec\":…,\"terminates\":…}}",
                                i, s.error().text()),
                    s.error()));
        }
        // The step's own time-out comes first, the list by position second. "save" and "sigkill"
        // with timeouts_sec [30] give 30 and 0. A 0 written out in the step cannot be told from a
        // missing one and is filled in too. Negative numbers pass through here and are caught by
        // rule 14.
        if (step.timeout_sec == 0 && i < timeouts.size()) step.timeout_sec = timeouts[i];
        stop.sequence.push_back(std::move(step));
    }
    return ok();
}

// Checks types, not content: an absent key is no error and leaves the default, which Validate may
// object to later. The first failure ends the reading with job partly filled, so the caller must
// discard it, as DecodeJob does.
Status liesJob(const json& j, Job& job) {
    KORVANE_TRY(kLeser.object(j, "job"));
    KORVANE_TRY(kLeser.read(j, "format", job.format, "job"));
    KORVANE_TRY(kLeser.read(j, "server_id", job.server_id, "job"));
    if (const json* p = json_value(j, "package")) {
        KORVANE_TRY(kLeser.object(*p, "package"));
        KORVANE_TRY(kLeser.read(*p, "slug", job.package.slug, "package"));
        KORVANE_TRY(kLeser.read(*p, "version", job.package.version, "package"));
        KORVANE_TRY(kLeser.read(*p, "checksum", job.package.checksum, "package"));
    }
    KORVANE_TRY(kLeser.read(j, "program", job.program, "job"));
    KORVANE_TRY(kLeser.read(j, "args", job.args, "job"));
    KORVANE_TRY(kLeser.read(j, "workdir", job.workdir, "job"));
    KORVANE_TRY(liesTexte(j, "env", job.env, "job"));
    if (const json* c = json_value(j, "config")) {
        if (!c->is_array()) return fail(kLeser.wrongKind("config", "Liste", *c));
        for (std::size_t i = 0; i < c->size(); ++i) {
            const std::string p = fmt::format("config[{}]", i);
            ConfigPatch patch;
            KORVANE_TRY(kLeser.object((*c)[i], p));
            KORVANE_TRY(kLeser.read((*c)[i], "file", patch.file, p));
            KORVANE_TRY(kLeser.read((*c)[i], "parser", patch.parser, p));
            KORVANE_TRY(liesTexte((*c)[i], "set", patch.set, p));
            // Patches keep the order of the file, so the index in a finding of rule 15 is also the
            // position in the document.
            job.config.push_back(std::move(patch));
        }
    }
    if (const json* r = json_value(j, "ready")) KORVANE_TRY(liesReady(*r, job.ready));
    if (const json* s = json_value(j, "stop")) KORVANE_TRY(liesStop(*s, job.stop));
    if (const json* r = json_value(j, "rcon")) {
        KORVANE_TRY(kLeser.object(*r, "rcon"));
        RconSpec rs;
        KORVANE_TRY(kLeser.read(*r, "protocol", rs.protocol, "rcon"));
        KORVANE_TRY(kLeser.read(*r, "port", rs.port, "rcon"));
        KORVANE_TRY(kLeser.read(*r, "password_env", rs.password_env, "rcon"));
        // Any rcon object sets job.rcon, even one without fields. That brings rule 11 into play
        // and switches rule 12 off.
        job.rcon = std::move(rs);
    }
    if (const json* o = json_value(j, "output")) {
        KORVANE_TRY(kLeser.object(*o, "output"));
        KORVANE_TRY(kLeser.read(*o, "noise", job.output.noise, "output"));
    }
    return ok();
}

}  // namespace

// Judges the job as it stands, whether it was decoded or filled in by the program, and changes
// nothing. The rules do not depend on each other's outcome and can overlap: a ready.port of -1
// without a protocol is reported by rule 8 and by rule 9. Messages follow the order of the rules,
// and list indices in them count from 0.
std::vector<std::string> Job::Validate() const {
    std::vector<std::string> out;
    // 1
    if (format != kJobFormat)
        out.push_back(fmt::format("format: {} — erwartet wird {}. Ein Auftrag unbekannter Fassung wird nicht geraten.",
                                  quote(format), quote(kJobFormat)));
    // 2
    if (trim(server_id).empty()) out.push_back("server_id fehlt — ohne sie lässt sich keine Meldung zuordnen.");
    // 3
    if (trim(program).empty()) {
        // A program made of blanks ends up here. Without the else below, its spaces would be
        // reported a second time as shell characters.
        out.push_back("program fehlt.");
    } else if (hatShellZeichen(program)) {
        out.push_back(fmt::format("program {} enthält Shell-Zeichen. Es gibt keine Shell, die sie auflöst — "
                                  "Programm und Argumente gehören getrennt.",
                                  quote(program)));
    }
    // 4
    for (std::size_t i = 0; i < args.size(); ++i)
        if (auto p = ersterPlatzhalter(args[i]))
            out.push_back(
                fmt::format("args[{}]: Platzhalter {} wurde nicht eingesetzt und ginge wörtlich an das Spiel.", i, *p));
    // 5
    for (const auto& [k, v] : env)
        if (auto p = ersterPlatzhalter(v))
            out.push_back(fmt::format("env[{}]: Platzhalter {} wurde nicht eingesetzt.", k, *p));
    // 6
    for (const char* name : {"HOME", "XDG_CACHE_HOME"})
        if (env.contains(name))
            out.push_back(fmt::format("env[{}] darf im Auftrag nicht gesetzt werden — der Verzeichnisvertrag (E-19) "
                                      "setzt sie, sonst schreibt das Spiel seine Dateien wieder irgendwohin.",
                                      name));
    // 7
    if (ready.port == 0 && ready.log_line.empty() && !ready.query)
        out.push_back("ready: keine einzige Bedingung. Dann wäre \"bereit\" eine Vermutung — das Paket muss mindestens "
                      "Port oder Logzeile nennen.");
    // 8
    if (ready.port != 0 && ready.protocol != "udp" && ready.protocol != "tcp")
        out.push_back(fmt::format("ready.protocol: {} — erwartet wird udp oder tcp.", quote(ready.protocol)));
    // 9
    if (ready.port < 0 || ready.port > 65535)
        out.push_back(fmt::format("ready.port: {} liegt außerhalb des gültigen Bereichs.", ready.port));
    // 10
    if (ready.query) {
        // 0 is allowed, because it stands for "no port given" here. It becomes a finding only in
        // combination with a named protocol.
        if (ready.query->port < 0 || ready.query->port > 65535)
            out.push_back(
                fmt::format("ready.query.port: {} liegt außerhalb des gültigen Bereichs.", ready.query->port));
        if (!ready.query->protocol.empty() && ready.query->port == 0)
            out.push_back(fmt::format(
                "ready.query: Protokoll {} genannt, aber kein Port. Der Query-Port ist bei den meisten Spielen nicht "
                "der Spielport (Valheim: +1, ARK SE: 27015) — er gehört aufgelöst in den Auftrag, nicht hier geraten.",
                quote(ready.query->protocol)));
    }
    // 11
    if (rcon) {
        // Unlike the ports above, 0 is refused: whoever names an rcon section has to name its
        // port.
        if (rcon->port < 1 || rcon->port > 65535)
            out.push_back(fmt::format("rcon.port: {} — ohne gültigen Port ist die Fernsteuerung nicht erreichbar.",
                                      rcon->port));
        // A name that env contains is accepted whatever it looks like. Otherwise a space, tab or
        // quotation mark is taken as the sign of a password put where a variable name belongs. A
        // name that is merely not in env is no finding by itself.
        if (trim(rcon->password_env).empty()) {
            out.push_back("rcon.password_env fehlt. Das Passwort selbst gehört NICHT in den Auftrag — hier steht der "
                          "Name der Umgebungsvariablen, aus der kx-rcon es liest.");
        } else if (!env.contains(rcon->password_env) &&
                   rcon->password_env.find_first_of(" \t\"'") != std::string::npos) {
            // The value itself is not echoed: it may well be the password.
            out.push_back("rcon.password_env \"***\" sieht nach einem Passwort aus, nicht nach einem Variablennamen.");
        }
    }
    // 12
    if (!rcon)
        for (std::size_t i = 0; i < stop.sequence.size(); ++i)
            if (stop.sequence[i].step.starts_with("rcon:"))
                out.push_back(fmt::format("stop.sequence[{}]: {} verlangt die Fernsteuerung, der Auftrag nennt aber "
                                          "keinen rcon-Abschnitt. Der Schritt bliebe wirkungslos.",
                                          i, quote(stop.sequence[i].step)));
    // 13
    if (stop.sequence.empty()) {
        // The empty case has to come first, since back() on an empty sequence is undefined.
        // "save", "sigterm" is reported for its last step, while "sigkill" alone satisfies this
        // rule.
        out.push_back("stop.sequence fehlt — ohne sie bliebe nur, den Prozess zu erschlagen.");
    } else if (stop.sequence.back().step != "sigkill") {
        out.push_back(fmt::format("stop.sequence endet mit {} statt sigkill. Ein Ablauf ohne letztes Mittel ist eine "
                                  "Zusage, die niemand halten kann.",
                                  quote(stop.sequence.back().step)));
    }
    // 14
    for (std::size_t i = 0; i < stop.sequence.size(); ++i) {
        const StopStep& s = stop.sequence[i];
        // An empty step name fails here as well, as the pattern does not match an empty text.
        if (!RE2::FullMatch(s.step, stopSchrittMuster()))
            out.push_back(fmt::format("stop.sequence[{}]: {} ist kein bekannter Schritt (save | command:… | rcon:… | "
                                      "sigint | sigterm | sigkill).",
                                      i, quote(s.step)));
        // 0 passes, being the mark for a time-out that was not given.
        if (s.timeout_sec < 0)
            out.push_back(fmt::format("stop.sequence[{}].timeout_sec: {} — eine negative Frist gibt es nicht.", i,
                                      s.timeout_sec));
        // Objects to an explicit false on one of the three signals. An unset value passes, and so
        // does false on "save", which is not expected to end the process.
        if (s.terminates && !*s.terminates && (s.step == "sigint" || s.step == "sigterm" || s.step == "sigkill"))
            out.push_back(fmt::format("stop.sequence[{}]: {} ist als \"terminates\": false gekennzeichnet — ein Signal "
                                      "beendet aber, dafür ist es da.",
                                      i, quote(s.step)));
    }
    // 15
    for (std::size_t i = 0; i < config.size(); ++i) {
        const ConfigPatch& c = config[i];
        if (!istParser(c.parser))
            out.push_back(fmt::format("config[{}].parser: {} ist unbekannt (ini | json | yaml | properties | xml | "
                                      "text).",
                                      i, quote(c.parser)));
        if (trim(c.file).empty()) out.push_back(fmt::format("config[{}].file fehlt.", i));
        // Looks for two dots in a row anywhere in the text, so a plain name such as "old..ini" is
        // refused along with real parent paths.
        if (c.file.find("..") != std::string::npos)
            out.push_back(
                fmt::format("config[{}].file: {} führt mit \"..\" aus dem Volume heraus.", i, quote(c.file)));
        if (c.set.empty())
            out.push_back(fmt::format("config[{}]: kein einziger Schlüssel zu setzen — dann gehört der Eintrag weg.", i));
    }
    // 16
    RE2::Options opts;
    // RE2 writes pattern errors to its log by default. That is switched off because the error text
    // goes into the finding instead.
    opts.set_log_errors(false);
    for (std::size_t i = 0; i < output.noise.size(); ++i) {
        // Compiled merely to see whether it is valid, then thrown away.
        RE2 re(output.noise[i], opts);
        if (!re.ok())
            out.push_back(fmt::format("output.noise[{}]: {} ist kein gültiger Ausdruck ({}). Er würde jede Zeile "
                                      "unbehelligt lassen, ohne dass es auffällt.",
                                      i, quote(output.noise[i]), re.error()));
    }
    return out;
}

// Does not validate. The dump throws when a text is not valid UTF-8, for instance in an argument,
// and the catch turns that into an error, so the result has to be checked even for a job that
// passed Validate.
Result<std::string> EncodeJob(const Job& job) {
    try {
        return alsJson(job).dump(2);
    } catch (const std::exception& e) {
        return fail(Error(e.what(), Errc::invalid));
    }
}

// Accepts a job of any format tag; rule 1 of Validate is what compares it. On failure the caller
// gets the error alone, never a partly filled job.
Result<Job> DecodeJob(std::string_view data) {
    json j;
    try {
        j = json::parse(data);
    } catch (const json::exception& e) {
        return fail(Error(e.what(), Errc::invalid));
    }
    Job job;
    if (auto s = liesJob(j, job); !s) return fail(s.error());
    return job;
}

const std::string& VolumeRoot() {
    // Runs on the first call and is kept for the life of the process, so the returned reference
    // stays valid. Setting KX_VOLUME_ROOT after that call has no effect.
    static const std::string root = [] {
        const char* v = std::getenv("KX_VOLUME_ROOT");
        // A variable that is set but empty counts as not set.
        return std::string(v && *v ? v : "/home/container");
    }();
    return root;
}

// With the root "/home/container", HOME becomes /home/container/data and XDG_CACHE_HOME becomes
// /home/container/cache, so the cache lies beside the data and not within it. KX_VOLUME passes the
// root on exactly as given, without join_clean. The returned map is a fresh copy that the caller
// may extend.
std::map<std::string, std::string> ContractEnv(std::string_view root) {
    return {
        {"HOME", join_clean(root, "data")},
        {"XDG_CACHE_HOME", join_clean(root, "cache")},
        {"XDG_DATA_HOME", join_clean(root, "data/.local/share")},
        {"XDG_CONFIG_HOME", join_clean(root, "data/.config")},
        {"KX_VOLUME", std::string(root)},
        {"KX_GAME_DIR", join_clean(root, "game")},
        {"KX_STATE_DIR", join_clean(root, ".kx")},
    };
}

// Uses the process-wide root, which is fixed by this call at the latest.
std::map<std::string, std::string> ContractEnv() { return ContractEnv(VolumeRoot()); }

}  // namespace korvane::protocol
