/*
 * Turns a console's text reply into players in one of four formats, which Parse picks from the
 * specification. The two regular-expression formats share parseRows, while JSON and key-value
 * replies have their own readers. All of them store values through assign and drop a player
 * without a name or id. An unknown format, an invalid expression or malformed JSON is an error,
 * but a line or list element that does not fit is skipped.
 */
#include "gameserver/rcon/parser.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace korvane::gameserver::rcon {

using json = nlohmann::json;

// The row # 2 1 "Bob" STEAM_1:0:5 12:34 50 gives name Bob, steamid STEAM_1:0:5, time 12:34 and
// ping 50. The name group is greedy, so quotes inside a name stay part of it.
const char* const kSourceStatusRegex =
    R"re(^#\s*\d+\s+\d+\s+"(?P<name>.*)"\s+(?P<steamid>\S+)\s+(?P<time>[\d:]+)\s+(?P<ping>\d+))re";

namespace {

// CR, LF and CRLF each end one line. The text behind the last break is added even when empty, so
// an empty reply gives one empty line and "a\r\n" gives "a" and "".
std::vector<std::string> splitLines(const std::string& raw) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before reuse.
            cur.clear();
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            continue;
        }
        cur.push_back(c);
    }
    lines.push_back(std::move(cur));
    return lines;
}

// A decimal integer, else the nearest integer of a decimal number (halves
// away from zero), else nothing.
std::optional<std::int64_t> parseIntPtr(const std::string& v) {
    std::string_view s = v;
    // from_chars accepts no leading plus sign.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n); ec == std::errc() && p == s.data() + s.size())
        return n;
    // Keeps out spellings such as "inf" and "nan", which from_chars would read as a double.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    // "12.5" becomes 13, "-2.5" becomes -3 and "1e3" becomes 1000.
    double r = std::round(d);
    // As a double the upper bound is 2^63, one more than the largest int64, hence >=. The lower
    // bound is -2^63, which still fits, hence <. Casting a value outside this range would be
    // undefined.
    if (r >= 9223372036854775807.0 || r < -9223372036854775807.0) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

// Reads seconds, "m:s" or "h:m:s". Each part multiplies the total by 60 and adds itself: "1:02:03"
// goes 1, 62, 3723. An empty part, a fourth part or an overflow gives nothing.
std::optional<std::int64_t> parseDuration(const std::string& v) {
    if (v.find(':') == std::string::npos) return parseIntPtr(v);
    std::vector<std::string> parts;
    std::size_t s = 0;
    while (true) {
        auto c = v.find(':', s);
        parts.push_back(trim(v.substr(s, c == std::string::npos ? std::string::npos : c - s)));
        if (c == std::string::npos) break;
        s = c + 1;
    }
    if (parts.size() > 3) return std::nullopt;
    std::int64_t total = 0;
    for (const auto& p : parts) {
        std::string_view d = p;
        if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
        if (d.empty()) return std::nullopt;
        for (char c : d)
            if (c < '0' || c > '9') return std::nullopt;
        std::int64_t n = 0;
        const char* b = p.data() + (p.front() == '+' ? 1 : 0);
        auto [e, ec] = std::from_chars(b, p.data() + p.size(), n);
        if (ec != std::errc() || e != p.data() + p.size()) return std::nullopt;
        if (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, n, &total))
            return std::nullopt;
    }
    return total;
}

// An empty value leaves the field as it was, and an unknown field name is ignored. A numeric field
// whose text cannot be read becomes unset, even if an earlier value was there.
void assign(Player& p, const std::string& field, const std::string& value) {
    if (value.empty()) return;
    const std::string f = to_lower(field);
    if (f == "name") p.Name = value;
    else if (f == "uid" || f == "playeruid") p.UID = value;
    else if (f == "steamid") p.SteamID = value;
    else if (f == "platform_id" || f == "userid") p.PlatformID = value;
    else if (f == "team") p.Team = value;
    else if (f == "score") p.Score = parseIntPtr(value);
    else if (f == "ping") p.Ping = parseIntPtr(value);
    else if (f == "level") p.Level = parseIntPtr(value);
    else if (f == "time") p.Time = parseDuration(value);
}

Result<std::vector<Player>> parseRows(const std::string& raw, const RE2& re, std::int64_t skip) {
    std::vector<Player> out;
    const int groups = re.NumberOfCapturingGroups();
    // Slot 0 holds the whole match, so the groups need one slot more than their number.
    std::vector<re2::StringPiece> caps(static_cast<std::size_t>(groups) + 1);
    // Named groups in the order of the groups.
    std::vector<std::pair<int, std::string>> named(re.CapturingGroupNames().begin(), re.CapturingGroupNames().end());
    auto lines = splitLines(raw);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Skipping counts raw lines, blank and unmatched ones included: with skip 2 the first line
        // looked at has index 2.
        if (skip > 0 && static_cast<std::int64_t>(i) < skip) continue;
        const std::string& line = lines[i];
        // Matches anywhere in the line unless the expression anchors itself. The captures point
        // into the line, which must outlive their use below.
        if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, caps.data(), groups + 1)) continue;
        Player p;
        for (const auto& [idx, name] : named) {
            const auto& c = caps[static_cast<std::size_t>(idx)];
            if (c.data() == nullptr) continue;  // took no part in the match
            assign(p, name, trim(std::string_view(c.data(), c.size())));
        }
        if (p.hasIdentity()) out.push_back(std::move(p));
    }
    return out;
}

// Compiled once, on first use, and shared by later calls; matching with a const RE2 is
// thread-safe.
const RE2& sourceStatusRegex() {
    static const RE2 re(kSourceStatusRegex);
    return re;
}

// The shortest decimal form that reads back, never with an exponent.
std::string numberText(const json& v) {
    // Integers are printed directly, since a detour through double would lose digits above 2^53.
    if (v.is_number_integer()) return v.dump();
    double d = v.get<double>();
    char buf[1100];  // room for every double in fixed notation
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, p);
    return v.dump();
}

std::string stringify(const json& v) {
    // assign ignores empty text, so a JSON null leaves the field unset.
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return numberText(v);
    return v.dump();  // objects and lists as their JSON text
}

// "$.data.players[*]" gives "data" and "players". "$", "$[*]" and an empty path give no segments,
// which makes the document's root the list. Empty segments, as in "a..b", are skipped.
std::vector<std::string> jsonPathSegments(const std::string& path) {
    std::string p = trim(path);
    if (p.starts_with("$")) p.erase(0, 1);
    if (p.starts_with(".")) p.erase(0, 1);
    if (p.ends_with("[*]")) p.erase(p.size() - 3);
    std::vector<std::string> out;
    if (p.empty()) return out;
    std::size_t s = 0;
    while (true) {
        auto c = p.find('.', s);
        std::string seg = trim(p.substr(s, c == std::string::npos ? std::string::npos : c - s));
        if (seg.ends_with("[*]")) seg.erase(seg.size() - 3);
        if (!seg.empty()) out.push_back(seg);
        if (c == std::string::npos) break;
        s = c + 1;
    }
    return out;
}

Result<std::vector<Player>> parseJSON(const std::string& raw, const RconStatusSpec& vorgabe) {
    const std::string text = trim(raw);
    // A mapped object or list becomes text by a recursive walk: a reply that
    // nests deeper than any game's player list is refused before parsing.
    if (!json_depth_within(text, kMaxGameDataDepth))
        return fail(Error::wrap("Antwort ist kein gültiges JSON", too_deep(kMaxGameDataDepth)));
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        return failf("Antwort ist kein gültiges JSON: {}", e.what());
    }
    // Walks by pointer into doc, so nothing is copied; doc has to stay alive and unchanged until
    // the loop below is done.
    const json* cur = &doc;
    for (const auto& seg : jsonPathSegments(vorgabe.JSONPath)) {
        // A list before the last segment fails here too, even when written with "[*]", because the
        // walk does not enter list elements.
        if (!cur->is_object()) return failf("json_path {}: {} ist kein Objekt", quote(vorgabe.JSONPath), quote(seg));
        auto it = cur->find(seg);
        if (it == cur->end())
            return failf("json_path {}: Schlüssel {} fehlt in der Antwort", quote(vorgabe.JSONPath), quote(seg));
        cur = &*it;
    }
    if (!cur->is_array()) return failf("json_path {} zeigt nicht auf eine Liste", quote(vorgabe.JSONPath));
    std::vector<Player> out;
    // Comes after the path checks, so a wrong path is reported even when no fields are mapped.
    if (vorgabe.Fields.empty()) return out;
    for (const auto& el : *cur) {
        if (!el.is_object()) continue;
        Player p;
        // The key is looked up literally and case-sensitively, with no nested path. Fields runs in
        // name order, so if "platform_id" and "userid" both have a value, "userid" wins.
        for (const auto& [field, key] : vorgabe.Fields)
            if (auto it = el.find(key); it != el.end()) assign(p, field, stringify(*it));
        if (p.hasIdentity()) out.push_back(std::move(p));
    }
    return out;
}

// A key in its Unicode case-folded form (full folding: "Straße" and
// "STRASSE" fold alike). A text that is not valid UTF-8 stays as it is, so
// it only ever equals itself.
std::string foldKey(std::string_view s) {
    utf8proc_uint8_t* folded = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                static_cast<utf8proc_ssize_t>(s.size()), &folded, UTF8PROC_CASEFOLD);
    // A negative result is an error code, and then there is no buffer to free.
    if (n < 0) return std::string(s);
    std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(n));
    // utf8proc_map allocates its result with malloc, so the caller releases it with free.
    std::free(folded);
    return out;
}

Result<std::vector<Player>> parseKeyValue(const std::string& raw, const RconStatusSpec& vorgabe) {
    std::vector<Player> out;
    if (vorgabe.Fields.empty()) return out;
    std::vector<std::pair<std::string, std::string>> fields;
    // The wanted keys are folded once here; each line then folds only its own key.
    for (const auto& [field, key] : vorgabe.Fields) fields.emplace_back(field, foldKey(key));
    Player cur;
    bool matched = false;
    // Ends one player's block and starts afresh. Several blank lines in a row add nothing, because
    // matched is false after the first.
    auto endBlock = [&] {
        if (matched && cur.hasIdentity()) out.push_back(std::move(cur));
        cur = Player{};
        matched = false;
    };
    for (const auto& line : splitLines(raw)) {
        if (trim(line).empty()) {
            endBlock();
            continue;
        }
        // Splits at the first colon, so the value may hold more of them: "Time: 12:34" gives the
        // value "12:34", which a time field reads as 754 seconds.
        auto colon = line.find(':');
        // A line without a colon is passed over and does not end the block.
        if (colon == std::string::npos) continue;
        const std::string key = foldKey(trim(std::string_view(line).substr(0, colon)));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        // The loop goes on after a hit, so one source key can fill several fields. A key repeated
        // within a block overwrites the earlier value.
        for (const auto& [field, folded] : fields) {
            if (folded != key) continue;
            assign(cur, field, value);
            matched = true;
        }
    }
    // The last block may have no blank line behind it.
    endBlock();
    return out;
}

}  // namespace

// The numbers are tested for presence, not for value, so a score of 0 is written.
json playerJSON(const Player& p) {
    json j = {{"name", p.Name}};
    if (!p.UID.empty()) j["uid"] = p.UID;
    if (!p.SteamID.empty()) j["steamid"] = p.SteamID;
    if (!p.PlatformID.empty()) j["platform_id"] = p.PlatformID;
    if (p.Score) j["score"] = *p.Score;
    if (p.Ping) j["ping"] = *p.Ping;
    if (p.Level) j["level"] = *p.Level;
    if (p.Time) j["time"] = *p.Time;
    if (!p.Team.empty()) j["team"] = p.Team;
    return j;
}

Result<std::vector<Player>> Parse(const std::string& raw, const RconStatusSpec& vorgabe) {
    const std::string& f = vorgabe.Format;
    if (f.empty() || f == "regex") {
        if (vorgabe.RowRegex.empty()) return failf("Format {} braucht row_regex", quote("regex"));
        RE2::Options o;
        // The error goes to the caller below instead of RE2's own log.
        o.set_log_errors(false);
        RE2 re(vorgabe.RowRegex, o);
        // RE2 does not throw on a bad expression; it has to be asked before the first match.
        if (!re.ok()) return failf("row_regex ist ungültig: {}", re.error());
        return parseRows(raw, re, vorgabe.SkipLines);
    }
    if (f == "source_status") return parseRows(raw, sourceStatusRegex(), vorgabe.SkipLines);
    // SkipLines has no effect on JSON or key-value replies.
    if (f == "json") return parseJSON(raw, vorgabe);
    if (f == "keyvalue") return parseKeyValue(raw, vorgabe);
    return failf("unbekanntes Parser-Format {} (bekannt: {}, {}, {}, {})", quote(f), "source_status", "regex", "json",
                 "keyvalue");
}

}  // namespace korvane::gameserver::rcon
