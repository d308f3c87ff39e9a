#pragma once
// Rows of the local store as records.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane::database {

using TimePoint = std::chrono::system_clock::time_point;

// One rootserver_cache row. Times are RFC 3339 texts in UTC.
struct RootServerCache {
    int64_t ID = 0;
    std::string GuildID;
    int64_t MySQLID = 0;
    std::string SystemUser;
    std::string BaseDirectory;
    std::string Status;
    std::optional<std::string> LastHeartbeat;
    std::optional<std::string> ConfigJSON;
    std::string SyncedAt;
};

// One event_log row (the offline buffer of dashboard events).
struct EventLog {
    int64_t ID = 0;
    std::string EventType;
    std::string EntityType;
    std::string EntityID;
    std::string DataJSON;
    bool SentToDashboard = false;
    int64_t RetryCount = 0;
    std::string CreatedAt;
    std::optional<std::string> SentAt;
};

// One gameserver_processes row.
struct ServerState {
    int64_t ID = 0;  // set by the store, ignored when saving
    int64_t RootServerID = 0;
    std::string ServerID;
    std::optional<int64_t> MySQLID;
    std::string SystemUser;
    std::optional<int64_t> PID;
    std::string Status;
    double CPUUsage = 0;
    int64_t RAMUsage = 0;  // MB
    std::optional<TimePoint> LastHeartbeat;
    int64_t HealthCheckFailures = 0;
    std::string InstallPath;
    std::string DataPath;
    std::optional<TimePoint> StartTime;
    // Kept by the store across rewrites of an existing row (see SaveServerState).
    int64_t CrashCount = 0;
    std::optional<TimePoint> LastCrash;
    std::string ConfigJSON;
    TimePoint CreatedAt{};
    TimePoint UpdatedAt{};
};

// One kept_replies row: a reply frame as it was due (its text with the line
// feed), the command it answers and the writer's log line for it.
struct KeptReply {
    std::string CommandID;
    std::string Frame;
    std::string SentLine;
    std::int64_t RowID = 0;  // its row, as read; 0 for one not yet stored
};

// One accepted_starts row: a start the dashboard was told was accepted, not
// yet told its outcome. token tells one acceptance of a server from the next.
struct AcceptedStart {
    std::string ServerID;
    std::string Token;
    std::string PayloadJSON;
};

// One server_setups row: the settings a server was started with and the
// last state the daemon had of it.
struct ServerSetup {
    std::string ServerID;
    std::string PayloadJSON;
    std::string Status;
};

// Task states, the texts of task_queue.status.
inline constexpr const char* kTaskPending = "pending";
inline constexpr const char* kTaskRunning = "running";
inline constexpr const char* kTaskCompleted = "completed";
inline constexpr const char* kTaskFailed = "failed";
inline constexpr const char* kTaskCancelled = "cancelled";

// One task_queue row. NULL texts read as empty texts.
struct Task {
    std::string ID;
    std::string TaskType;
    std::string ServerID;
    std::optional<int64_t> RootServerID;
    std::string GuildID;
    std::string PayloadJSON;
    std::string Status;
    int64_t Priority = 0;
    int64_t Progress = 0;
    int64_t Attempts = 0;
    int64_t MaxAttempts = 0;
    std::optional<TimePoint> RetryAfter;
    std::string ResultJSON;
    std::string Error;
    std::string LogOutput;
    TimePoint CreatedAt{};
    std::optional<TimePoint> StartedAt;
    std::optional<TimePoint> CompletedAt;
    TimePoint UpdatedAt{};
    std::string DependsOn;
};

}  // namespace korvane::database
