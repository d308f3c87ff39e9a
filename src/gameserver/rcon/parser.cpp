#include "gameserver/rcon/parser.hpp"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace korvane::gameserver::rcon {

using json = nlohmann::json;

const char* const kSourceStatusRegex =
    R"re(^#\s*\d+\s+\d+\s+"(?P<name>.*)"\s+(?P<steamid>\S+)\s+(?P<time>[\d:]+)\s+(?P<ping>\d+))re";

namespace {

std::vector<std::string> splitLines(const std::string& raw) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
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
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n); ec == std::errc() && p == s.data() + s.size())
        return n;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == 'e' || c == 'E' || c == '+')) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
    double r = std::round(d);
    if (r >= 9223372036854775807.0 || r < -9223372036854775807.0) return std::nullopt;
    return static_cast<std::int64_t>(r);
}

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
    std::vector<re2::StringPiece> caps(static_cast<std::size_t>(groups) + 1);
    // Named groups in the order of the groups.
    std::vector<std::pair<int, std::string>> named(re.CapturingGroupNames().begin(), re.CapturingGroupNames().end());
    auto lines = splitLines(raw);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (skip > 0 && static_cast<std::int64_t>(i) < skip) continue;
        const std::string& line = lines[i];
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

const RE2& sourceStatusRegex() {
    static const RE2 re(kSourceStatusRegex);
    return re;
}

// The shortest decimal form that reads back, never with an exponent.
std::string numberText(const json& v) {
    if (v.is_number_integer()) return v.dump();
    double d = v.get<double>();
    char buf[1100];  // room for every double in fixed notation
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (ec == std::errc()) return std::string(buf, p);
    return v.dump();
}

std::string stringify(const json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return numberText(v);
    return v.dump();  // objects and lists as their JSON text
}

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

Result<std::vector<Player>> parseJSON(const std::string& raw, const RconStatusSpec& spec) {
    json doc;
    try {
        doc = json::parse(trim(raw));
    } catch (const std::exception& e) {
        return failf("Antwort ist kein gültiges JSON: {}", e.what());
    }
    const json* cur = &doc;
    for (const auto& seg : jsonPathSegments(spec.JSONPath)) {
        if (!cur->is_object()) return failf("json_path {}: {} ist kein Objekt", quote(spec.JSONPath), quote(seg));
        auto it = cur->find(seg);
        if (it == cur->end())
            return failf("json_path {}: Schlüssel {} fehlt in der Antwort", quote(spec.JSONPath), quote(seg));
        cur = &*it;
    }
    if (!cur->is_array()) return failf("json_path {} zeigt nicht auf eine Liste", quote(spec.JSONPath));
    std::vector<Player> out;
    if (spec.Fields.empty()) return out;
    for (const auto& el : *cur) {
        if (!el.is_object()) continue;
        Player p;
        for (const auto& [field, key] : spec.Fields)
            if (auto it = el.find(key); it != el.end()) assign(p, field, stringify(*it));
        if (p.hasIdentity()) out.push_back(std::move(p));
    }
    return out;
}

// Key comparison ignoring case: simple case folding of UTF-8 text for ASCII,
// Latin-1, Greek and Cyrillic (one-to-one folds).
std::u32string foldUTF8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 'A' && cp <= 'Z') cp += 32;
        else if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 32;
        else if (cp == 0x17F) cp = 's';
        else if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) cp += 32;
        else if (cp == 0x3C2) cp = 0x3C3;
        else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
        else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
        else if (cp == 0x212A) cp = 'k';
        out.push_back(cp);
    }
    return out;
}

Result<std::vector<Player>> parseKeyValue(const std::string& raw, const RconStatusSpec& spec) {
    std::vector<Player> out;
    if (spec.Fields.empty()) return out;
    std::vector<std::pair<std::string, std::u32string>> fields;
    for (const auto& [field, key] : spec.Fields) fields.emplace_back(field, foldUTF8(key));
    Player cur;
    bool matched = false;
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
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::u32string key = foldUTF8(trim(std::string_view(line).substr(0, colon)));
        const std::string value = trim(std::string_view(line).substr(colon + 1));
        for (const auto& [field, folded] : fields) {
            if (folded != key) continue;
            assign(cur, field, value);
            matched = true;
        }
    }
    endBlock();
    return out;
}

}  // namespace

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

Result<std::vector<Player>> Parse(const std::string& raw, const RconStatusSpec& spec) {
    const std::string& f = spec.Format;
    if (f.empty() || f == "regex") {
        if (spec.RowRegex.empty()) return failf("Format {} braucht row_regex", quote("regex"));
        RE2::Options o;
        o.set_log_errors(false);
        RE2 re(spec.RowRegex, o);
        if (!re.ok()) return failf("row_regex ist ungültig: {}", re.error());
        return parseRows(raw, re, spec.SkipLines);
    }
    if (f == "source_status") return parseRows(raw, sourceStatusRegex(), spec.SkipLines);
    if (f == "json") return parseJSON(raw, spec);
    if (f == "keyvalue") return parseKeyValue(raw, spec);
    return failf("unbekanntes Parser-Format {} (bekannt: {}, {}, {}, {})", quote(f), "source_status", "regex", "json",
                 "keyvalue");
}

}  // namespace korvane::gameserver::rcon
