/*
 * Reads the arguments left to right into a Flags value. The first help request or bad argument
 * ends the pass, drops the flags gathered so far and returns the usage text with an exit code.
 */
#include "daemon/flags.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace korvane::daemon {
namespace {

std::optional<bool> parse_bool(const std::string& v) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        if (v == f) return false;
    return std::nullopt;
}

}  // namespace

std::string Usage(const std::string& program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -registry\n"
        "    \tnur den Zugang zur eigenen Image-Registry einrichten\n"
        "  -setup\n"
        "    \tSetup-Wizard erneut ausführen (überschreibt existierende Config)\n",
        program);
}

FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args) {
    Flags f;
    for (const auto& arg : args) {
        // A lone "-" or an empty argument also ends the flags, without an error.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        // Must precede the empty-name check, which would reject "--" as bad syntax.
        if (arg == "--") break;
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return {std::nullopt, 2, fmt::format("bad flag syntax: {}\n{}", arg, Usage(program))};
        std::optional<std::string> value;
        // Splits at the first '=': "-setup=" yields an empty value, not a missing one, and
        // parse_bool rejects it.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") return {std::nullopt, 0, Usage(program)};
        // Points into f, so a repeated flag overwrites its earlier value.
        bool* target = name == "setup" ? &f.setup : name == "registry" ? &f.registry : nullptr;
        if (!target)
            return {std::nullopt, 2, fmt::format("flag provided but not defined: -{}\n{}", name, Usage(program))};
        // "-setup false" sets setup to true; "false" then ends parsing.
        if (!value) {
            *target = true;
            continue;
        }
        auto b = parse_bool(*value);
        if (!b)
            return {std::nullopt, 2,
                    fmt::format("invalid boolean value {} for -{}: parse error\n{}", quote(*value), name, Usage(program))};
        *target = *b;
    }
    return {f, 0, {}};
}

}  // namespace korvane::daemon
