#pragma once
// The typed commands of the fake dashboard's terminal: a short line such as
// "start 1001" or "send 1001 say hi" becomes the command frame the dashboard
// would send, and every frame the daemon sends back becomes one or a few
// readable lines.
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::tools {

// What "start" puts into a start command: the demo game package and the
// image it runs on.
struct Demo {
    nlohmann::json package;  // a "KXPKG_v1" document
    std::string image;
    std::string guild = "demo";
    std::string doneText = "Server is Ready";
    std::string stopCommand = "stop";
};

// A line that asks the terminal itself for something.
enum class Local { help, quit };

// A frame to send, or a local request; nothing for a blank line.
using Eingabe = std::variant<std::monostate, nlohmann::json, Local>;

class DashboardShell {
public:
    explicit DashboardShell(Demo demo) : demo_(std::move(demo)) {}

    // One typed line. Stateful: command ids count up ("t1", "t2", ...), and
    // "tasks" without a server id means the server named last.
    Result<Eingabe> Parse(std::string_view line);

    // Readable lines for a frame the daemon sent (each ending in a line feed);
    // empty for frames not worth a line (heartbeats).
    static std::string Describe(const nlohmann::json& frame);

    static const char* Help();

private:
    Result<Eingabe> parseLine(std::string_view line);
    nlohmann::json command(std::string name, nlohmann::json payload);
    Result<std::string> serverArg(std::string_view word, std::string_view verb);

    Demo demo_;
    long next_ = 1;
    std::string lastServer_;
};

}  // namespace korvane::tools
