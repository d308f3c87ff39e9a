#pragma once
// The dashboard client: one TLS WebSocket connection to the dashboard for the
// life of the process (reconnect with back-off, registration, heartbeat and
// acknowledgement watchdog), the command dispatch, the reply writers and the
// event delivery with its offline buffer.
//
// Threads: Connect runs the reconnect loop on its caller's task. Per session
// the stream lives on one io thread (reads, writes, closes); a command thread
// runs the commands one at a time in arrival order; a heartbeat thread ticks.
// Every other thread hands frames to the io thread and waits for the write.
//
// Command handlers of other features are operations of Client declared below
// and defined in their own files (handlers_*.cpp); see dispatch.hpp for how
// they join the dispatch table.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "protocol/message.hpp"

namespace korvane::config {
struct Config;
}
namespace korvane::gameserver {
class Manager;
}
namespace korvane::database {
class Database;
}
namespace korvane::rootserver {
class VolumeManager;
}
namespace korvane::manager {
class PortManager;
}
namespace korvane::befund {
struct Maschinenbefund;
}

namespace korvane::websocket {

using namespace std::chrono_literals;

// Intervals and limits of the connection; the defaults are the daemon's.
struct Options {
    std::chrono::milliseconds heartbeat_interval = 30s;
    std::chrono::milliseconds ack_timeout = 100s;  // strictly longer counts as overdue
    std::chrono::milliseconds backoff_step = 2s;
    std::chrono::milliseconds max_reconnect_delay = 60s;
    std::chrono::milliseconds register_timeout = 30s;  // wait for the answer to "register"
    std::chrono::milliseconds dial_timeout = 30s;      // TCP + TLS + upgrade
    std::chrono::milliseconds write_timeout = 60s;     // one frame on the wire, plus 1 s per MiB
    std::size_t read_limit = 64u * 1024 * 1024;        // bytes per incoming message
    // An extra trust anchor (PEM file) besides the system's trust store.
    std::string ca_file;
    // Host figures and machine findings; empty means the host's real ones.
    std::function<Result<nlohmann::json>(const std::string& path)> hardware;
    std::function<befund::Maschinenbefund(const Context&, bool databaseCredentialsKnown)> machine;
};

// The objects the client uses; it owns none of them. Absent ones are null.
struct Deps {
    config::Config* config = nullptr;  // the loaded configuration
    std::string configPath;            // daemon.yaml, for Save
    gameserver::Manager* serverManager = nullptr;
    rootserver::VolumeManager* volumeManager = nullptr;
    database::Database* db = nullptr;
    manager::PortManager* portMgr = nullptr;
    std::string sftpFingerabdruck;  // empty when SFTP does not run
    int sftpPort = 0;               // 0 when SFTP does not run
    std::string version = "1.0.44";
};

// One live console stream per server (attached consoles).
struct ConsoleStream {
    std::uint64_t serial = 0;    // identifies the stream, for its own clean-up
    std::function<void()> stop;  // ends the stream's context
};

class Client {
public:
    explicit Client(Deps deps, Options opts = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Runs the reconnect loop until ctx ends; fails at once for an address
    // that does not begin with "wss://".
    Status Connect(const Context& ctx);
    // Closes the current connection (if one was ever made) with 1000 "daemon shutdown".
    void Disconnect();

    // Sends an event now, or buffers it in the store while not connected or
    // when the write fails. Errors only when buffering failed. Any thread.
    Status SendEvent(const Context& ctx, const protocol::Namespace& ns, const std::string& action,
                     const nlohmann::json& payload);

    // Reply writers: one "command_response" frame on the current connection,
    // bounded by ctx. Failures are logged and the reply is dropped.
    void sendCommandResponseWithData(const Context& ctx, const std::string& id, const std::string& action,
                                     const std::string& serverID, bool success, const std::string& errorText,
                                     const nlohmann::json& data = nullptr);
    void sendGameserverResponse(const Context& ctx, const std::string& id, const std::string& action,
                                const std::string& serverID, bool success, const std::string& errorText);
    void sendVirtualResponse(const Context& ctx, const std::string& id, const std::string& action,
                             const std::string& serverID, bool success, const std::string& errorText,
                             const std::string& serverPath);
    void sendGameserverTaskResponse(const Context& ctx, const std::string& id, const std::string& action,
                                    const std::string& serverID, const std::string& taskID,
                                    const std::string& taskStatus, const std::string& message);

    // Writes a frame that a handler built itself, as one text message (keys
    // in ascending order). Returns the write error.
    Status WriteFrame(const Context& ctx, const nlohmann::json& frame);
    Status WriteFrame(const Context& ctx, const nlohmann::ordered_json& frame);

    // Runs fn on a task of its own that the client joins when it is
    // destroyed; ctx ends then (background work of long commands).
    void RunBackground(std::function<void(const Context& ctx)> fn);

    // True from a successful registration until its session ends.
    bool Connected() const;

    // What the handlers use.
    config::Config* config() const { return deps_.config; }
    const std::string& configPath() const { return deps_.configPath; }
    gameserver::Manager* serverManager() const { return deps_.serverManager; }
    rootserver::VolumeManager* volumeManager() const { return deps_.volumeManager; }
    database::Database* db() const { return deps_.db; }
    manager::PortManager* portMgr() const { return deps_.portMgr; }
    const std::string& version() const { return deps_.version; }

    // Attached console streams by server id, guarded by consoleStreamsMu.
    std::map<std::string, ConsoleStream> consoleStreams;
    std::mutex consoleStreamsMu;

    // Command handlers of the dispatch table; each answers by itself.
    void handleDaemonUpdate(const Context& ctx, const std::string& id);
    void handleVirtualCreate(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleVirtualDelete(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverInstall(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverUpdate(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverStart(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverStop(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverRestart(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverLogs(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverBackup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverRestore(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverBackupDelete(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateBackup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateDownload(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateUpload(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateRestore(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateCleanup(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateUploadHTTP(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleMigrateDownloadHTTP(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleRootserverDeleteUser(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverUninstall(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleTaskGet(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleTaskList(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleTaskCancel(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleConsoleAttach(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleConsoleDetach(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileList(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileRead(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileWrite(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileDelete(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileCreateDir(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileRename(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileRemoveDir(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleFileMove(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleConsoleSend(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleGameserverCleanupOrphaned(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleSftpUserSync(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleSftpUsersReplace(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleRconCommand(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleRconStatus(const Context& ctx, const std::string& id, const nlohmann::json& payload);
    void handleApplyConfig(const Context& ctx, const std::string& id, const nlohmann::json& payload);

    struct Impl;

private:
    Deps deps_;
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

}  // namespace korvane::websocket
