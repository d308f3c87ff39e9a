#pragma once
// The game package "KXPKG_v1": what the daemon needs to know about one game
// (image, ports, start program and arguments, readiness, stop, management,
// install recipe, console noise). Parsed once by Deute, read-only afterwards.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace korvane::pkgspec {

inline constexpr std::string_view kFormat = "KXPKG_v1";

// name -> text (settings, content, free values) and purpose name -> port number.
using Tabelle = std::map<std::string, std::string>;
using PortTabelle = std::map<std::string, std::int64_t>;

struct Identity {
    std::string slug;
    std::string name;
    std::string version;
};

struct Image {
    std::string ref;
    std::string tag;
    std::string digest;
    std::string platform;
    // ref@digest, else ref:tag, else ref; empty when ref is empty.
    std::string Referenz() const;
};

struct Port {
    std::string purpose;
    std::string protocol;
    std::string assign;             // carried unread
    std::optional<bool> required;   // carried unread
    std::string variable;           // carried unread
};

struct Teil {
    std::string text;
    std::string when;
};

struct Arg {
    std::string key;
    std::vector<std::string> form;
    std::string from;
    std::string when;
    std::vector<Teil> parts;
};

struct ReadyWhen {
    std::string port;
    std::vector<std::string> log_line;
    std::optional<bool> query;
    std::int64_t timeout_sec = 0;
};

struct StopStep {
    std::string step;
    std::int64_t timeout_sec = 0;
    std::optional<bool> terminates;
};

struct Stop {
    std::vector<StopStep> sequence;
};

struct Start {
    std::string program;
    std::vector<Arg> args;
    std::string workdir;
    ReadyWhen ready_when;
    Stop stop;
};

struct QueryRef {
    std::string protocol;
    std::string port;
};

struct RconRef {
    std::string protocol;
    std::string port;
    std::string password_variable;  // the NAME of the variable, never the password
};

struct Management {
    std::optional<QueryRef> query;
    std::optional<RconRef> rcon;
};

struct Text {
    std::string de;
    std::string en;
};

struct Schritt {
    std::string type;
    Text description;
    std::int64_t app = 0;
    bool login = false;
    std::optional<bool> validate;
    std::string branch;
    std::string platform;
    std::string target;
    std::string script;
    std::string image;
    Text reason;
};

struct Cache {
    std::optional<bool> steam_depot;  // absent counts as on
};

struct Install {
    std::vector<Schritt> steps;
    Cache cache;
};

struct Console {
    std::vector<std::string> noise;
};

struct Status {
    bool complete = false;
    std::vector<std::string> open;
};

struct Paket {
    std::string format;
    Identity identity;
    Image image;
    std::vector<Port> ports;
    Start start;
    Management management;
    Install install;
    Console console;
    Status status;
};

// A start argument left out for want of a value.
struct Fehlend {
    std::string Key;
    std::string Quelle;
    std::string Grund;
    // "%s (%s): %s" with Key, Quelle and Grund.
    std::string Text() const;
};

// Parses a package document and checks its format tag. Errors:
// "Paket ist kein gültiges JSON: %w" and "Paketformat %q — diese Fassung liest nur %q".
Result<Paket> Deute(std::string_view dokument);

struct Argv {
    std::vector<std::string> args;
    std::vector<Fehlend> fehlend;
};

// Builds the start arguments. An absent table reads like an empty one.
Argv BaueArgv(const std::vector<Arg>& args, const Tabelle& settings, const PortTabelle& ports,
              const Tabelle& content, const Tabelle& free);

// Blocking findings on an install recipe (nullptr: no recipe); empty means runnable.
std::vector<std::string> Pruefe(const Install* install);
inline std::vector<std::string> Pruefe(const Install& install) { return Pruefe(&install); }

// Non-blocking findings on an install recipe (nullptr: none).
std::vector<std::string> Befunde(const Install* install);
inline std::vector<std::string> Befunde(const Install& install) { return Befunde(&install); }

}  // namespace korvane::pkgspec

template <>
struct fmt::formatter<korvane::pkgspec::Fehlend> : fmt::formatter<std::string_view> {
    auto format(const korvane::pkgspec::Fehlend& f, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(f.Text(), ctx);
    }
};
