#pragma once
// The typed commands of the fake dashboard's terminal: a short line such as
// "start 1001" or "send 1001 say hi" becomes the command frame the dashboard
// would send, and every frame the daemon sends back becomes one or a few
// readable lines.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::tools {

// What "start" and "install" put into their commands: the demo game package
// and the image it runs on.
struct Demo {
    nlohmann::json package;  // a "KXPKG_v1" document
    std::string image;       // replaces the package's own image (ref and tag) when set
    std::string guild = "demo";
    std::string doneText = "Server is Ready";
    std::string stopCommand = "stop";
    std::string sftpHost = "127.0.0.1";  // where the daemon's SFTP service listens
    std::string knownHosts;              // the sftp client's host-key file; empty: the user's own
};

// A line that asks the terminal itself for something.
enum class Local { help, quit };

// Text the terminal shows itself, without asking the daemon.
struct Print {
    std::string text;
};

// A program that gets the terminal until it ends (the sftp client).
struct Program {
    std::vector<std::string> argv;
};

// A frame to send, a local request, or nothing for a blank line.
using Eingabe = std::variant<std::monostate, nlohmann::json, Local, Print, Program>;

// A backup the terminal made: the dashboard, not the daemon, keeps the names.
struct BackupNote {
    std::string name;
    std::int64_t sizeBytes = 0;
    std::string duration;
};

class DashboardShell {
public:
    explicit DashboardShell(Demo demo) : demo_(std::move(demo)) {}

    // One typed line. Stateful: command ids count up ("t1", "t2", ...), and
    // "tasks" without a server id means the server named last.
    Result<Eingabe> Parse(std::string_view line);

    // Learns from a frame the daemon sent: the SFTP port of its registration
    // and the backups its replies confirm. True when the backup record changed.
    // May run on another thread than Parse.
    bool Note(const nlohmann::json& frame);

    // The backup record by server id, as JSON (for keeping it between runs).
    nlohmann::json Backups() const;
    void SetBackups(const nlohmann::json& record);

    // Readable lines for a frame the daemon sent (each ending in a line feed);
    // empty for frames not worth a line (heartbeats).
    static std::string Describe(const nlohmann::json& frame);

    static const char* Help();

private:
    Result<Eingabe> parseLine(std::string_view line);
    nlohmann::json command(std::string name, nlohmann::json payload);
    Result<std::string> serverArg(std::string_view word, std::string_view verb);
    nlohmann::json package() const;

    Demo demo_;
    long next_ = 1;
    std::string lastServer_;

    mutable std::mutex learned_mu_;  // guards the members below
    int sftpPort_ = 0;
    std::map<std::string, std::pair<std::string, std::string>> pendingBackups_;  // command id -> server, name
    std::map<std::string, std::vector<BackupNote>> backups_;                     // server id -> oldest first
};

}  // namespace korvane::tools
