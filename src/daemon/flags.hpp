#pragma once
// The daemon's command line: two boolean flags, written with one or two
// leading hyphens.
#include <optional>
#include <string>
#include <vector>

namespace korvane::daemon {

struct Flags {
    bool setup = false;     // run the setup dialogue and exit
    bool registry = false;  // run only the registry set-up and exit
};

struct FlagParse {
    std::optional<Flags> flags;  // nothing: the process ends with exit_code
    int exit_code = 0;           // 0 after -h/-help, 2 after a bad argument
    std::string message;         // text for standard error (usage included)
};

// Parses the arguments after the program name. Parsing stops at "--" or at
// the first argument that is not a flag. A value may be given as
// "-setup=false"; "1/t/T/TRUE/true/True" and "0/f/F/FALSE/false/False" are taken.
FlagParse ParseFlags(const std::string& program, const std::vector<std::string>& args);

// Usage text listing both flags with their help texts.
std::string Usage(const std::string& program);

}  // namespace korvane::daemon
