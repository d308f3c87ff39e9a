#pragma once
// The readers the games use, run from the tests over many YAML files at once:
// SnakeYAML 1.x (YAML 1.1, as plugin servers load their configs) in one JVM,
// PyYAML (1.1) and ruamel.yaml (1.2) in one Python process. Each gives its
// reading of a file as a typed dump (readers/YamlReaderSnake.java) or the
// reason it could not load it. Compare readings with canonicalYaml, which
// drops mapping order; expect a patch with withYamlKey and yamlValueOf.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

namespace yamltest {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One file as each reader read it: {"ok": dump} or {"err": text}.
struct Readings {
    json snake, pyyaml, ruamel;
};

inline std::string readersDir() { return KORVANE_YAML_READERS; }

// Where the readers come from (scripts/deps.sh installs them).
inline const char* const kSnakeJar = "/usr/share/java/snakeyaml.jar";
inline const char* const kPython = "/usr/bin/python3";

// The readers' readings of every file, in order; a reader that does not run
// gives {"err": "reader"} for every file, so the caller's comparison fails.
inline std::vector<Readings> readYaml(const std::vector<fs::path>& files) {
    std::vector<Readings> out(files.size());
    if (files.empty()) return out;
    ktest::TempDir dir;
    {
        std::ofstream list(dir / "list");
        for (const auto& f : files) list << f.string() << '\n';
    }
    auto lines = [&](const std::string& cmd, const char* outName) {
        const std::string full = cmd + " < " + (dir / "list").string() + " > " + (dir / outName).string() + " 2> " +
                                 (dir / (std::string(outName) + ".err")).string();
        std::vector<json> r;
        if (std::system(full.c_str()) != 0) return r;
        std::ifstream in(dir / outName);
        for (std::string line; std::getline(in, line);) r.push_back(json::parse(line, nullptr, false));
        return r;
    };
    const auto snake = lines(std::string("timeout 900 java -Xshare:auto -cp ") + kSnakeJar + " " + readersDir() + "/YamlReaderSnake.java",
                             "snake");
    const auto py = lines(std::string("timeout 900 ") + kPython + " " + readersDir() + "/yaml_reader.py", "py");
    const json broken = {{"err", "reader"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        out[i].snake = i < snake.size() ? snake[i] : broken;
        out[i].pyyaml = i < py.size() && py[i].is_object() ? py[i].value("pyyaml", broken) : broken;
        out[i].ruamel = i < py.size() && py[i].is_object() ? py[i].value("ruamel", broken) : broken;
    }
    return out;
}

// A dump with every mapping turned into an object keyed by its key's dump
// text, so that key order does not count.
inline json canonicalYaml(const json& d) {
    if (d.is_object() && d.contains("m")) {
        json o = json::object();
        for (const auto& kv : d["m"]) o[kv[0].dump()] = canonicalYaml(kv[1]);
        return json{{"m", o}};
    }
    if (d.is_object() && d.contains("l")) {
        json l = json::array();
        for (const auto& e : d["l"]) l.push_back(canonicalYaml(e));
        return json{{"l", l}};
    }
    return d;
}

inline json textDump(const std::string& s) { return json{{"s", s}}; }

inline bool isInt64Text(const std::string& t) {
    if (t.empty()) return false;
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) return false;
    errno = 0;
    (void)std::strtoll(t.c_str(), nullptr, 10);
    return errno != ERANGE;
}

inline json floatDump(double d) {
    if (std::isnan(d)) return json{{"f", "nan"}};
    std::int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return json{{"f", std::to_string(bits)}};
}

// What a text sent for a key reads as, written into a plain node: true and
// false booleans, a base-10 64-bit integer that integer, YAML's own float
// spellings (decimals with digits, .inf, -.inf, .nan) that double, anything
// else the text itself; a base-10 integer beyond 64 bits that integer. A node
// that was quoted, a block text, tagged !!str or with a tag of the game's own,
// or a plain text that every reader reads as a text, reads it as the text.
// A text of digits with a leading zero reads as a text too, but where the
// node held a number (number).
inline json yamlValueOf(const std::string& t, bool asText = false, bool number = false) {
    if (asText) return textDump(t);
    if (const std::size_t sign = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        !number && t.size() > sign + 1 && t[sign] == '0' && t.find_first_not_of("0123456789", sign) == std::string::npos)
        return textDump(t);
    if (t == "true" || t == "false") return json{{"b", t == "true"}};
    if (isInt64Text(t)) return json{{"i", std::to_string(std::strtoll(t.c_str(), nullptr, 10))}};
    // Beyond 64 bits: the readers read base-10 digits exactly.
    if (const std::size_t sign = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        t.size() > sign && t.find_first_not_of("0123456789", sign) == std::string::npos)
        return json{{"i", (t[0] == '-' ? "-" : "") + t.substr(t.find_first_not_of('0', sign))}};
    static const char* const inf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
    for (const char* s : inf) {
        if (t == s) return floatDump(HUGE_VAL);
        if (t == std::string("-") + (s[0] == '+' ? s + 1 : s)) return floatDump(-HUGE_VAL);
    }
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return floatDump(NAN);
    // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t m = i;
    bool digits = false;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, digits = true;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, digits = true;
    }
    if (!digits || (i > m && t[m] == '.' && i == m + 1)) return textDump(t);
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t e = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
        if (i == e) return textDump(t);
    }
    if (i != t.size()) return textDump(t);
    errno = 0;
    const double d = std::strtod(t.c_str(), nullptr);
    if (errno == ERANGE) return textDump(t);
    return floatDump(d);
}

// The dump with the dotted path set to value: mapping keys are found by their
// text, a missing one is added, a value in the way that is not a mapping
// stays as it is (the writer changes nothing there).
inline void withYamlKey(json& d, const std::vector<std::string>& path, std::size_t i, const json& value) {
    if (i >= path.size() || !d.is_object() || !d.contains("m")) return;
    for (auto& kv : d["m"]) {
        if (kv[0] != textDump(path[i])) continue;
        if (i + 1 == path.size()) kv[1] = value;
        else withYamlKey(kv[1], path, i + 1, value);
        return;
    }
    json v = value;
    if (i + 1 < path.size()) {
        v = json{{"m", json::array()}};
        withYamlKey(v, path, i + 1, value);
    }
    d["m"].push_back(json::array({textDump(path[i]), v}));
}

inline std::vector<std::string> splitDots(const std::string& k) {
    std::vector<std::string> parts;
    std::size_t s = 0;
    for (std::size_t e; (e = k.find('.', s)) != std::string::npos; s = e + 1) parts.push_back(k.substr(s, e - s));
    parts.push_back(k.substr(s));
    return parts;
}

}  // namespace yamltest
