/*
 * Checks running servers at a fixed interval and handles those that have crashed. Each pass reads
 * the running rows and judges them by heartbeat first, then by process. A crash is written to the
 * database, passed to the in-memory state, reported as an event and answered with a queued
 * restart, in that order. The state sits in Shared, which the loop thread co-owns; one mutex
 * guards the state setter, another the start and stop flags. A worker runs once: after Stop, Start
 * has no effect.
 */
#include "worker/health_worker.hpp"
#include "common/json_field.hpp"
#include "common/thread.hpp"

#include <signal.h>

#include <cerrno>
#include <mutex>

#include "worker/periodic.hpp"

namespace korvane::worker {

namespace {
constexpr int64_t kMaxFailures = 3;      // stale checks in a row that mark a crash
constexpr int64_t kMaxAutoRestarts = 3;  // stored crashes after which no restart is queued
constexpr int64_t kRestartPriority = 5;
}  // namespace

struct HealthCheckWorker::Shared {
    std::shared_ptr<database::Database> db;
    jsonlog::Logger logger;
    HealthCheckOptions opts;
    Context ctx;

    // May be null or still unbound; sendStatusChangeEvent then skips the event and the rest of the
    // crash handling goes on.
    std::shared_ptr<const events::SenderSlot> eventSlot;

    std::mutex refsMu;  // guards setState
    ServerStateSetter setState;

    std::mutex lifecycleMu;  // guards started, stopped
    bool started = false;
    bool stopped = false;

    void performHealthChecks();
    void checkServer(const database::ServerState& row);
    void markServerCrashed(const database::ServerState& row);
    void sendStatusChangeEvent(const std::string& serverID, const std::string& status);
    void createRestartTask(const database::ServerState& row);
};

namespace {

// Signal 0 probes for the process. EPERM means it exists under another user.
// Ids of 0 or below would address process groups, so they count as no id.
bool isProcessAlive(int64_t pid) {
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

}  // namespace

// A failed query ends only this pass; the loop tries again at the next interval.
void HealthCheckWorker::Shared::performHealthChecks() {
    auto rows = db->GetRunningServers();
    if (!rows) {
        logger.error("Failed to get running servers", {{"error", rows.error().text()}});
        return;
    }
    if (rows->empty()) {
        logger.debug("No running servers to check");
        return;
    }
    logger.info("🔍 Performing health checks...", {{"count", rows->size()}});
    for (const auto& row : *rows) checkServer(row);
}

// A stale heartbeat decides the check alone: each path through that branch returns before the
// process is probed. A row without a heartbeat, or with a recent one, goes on to the probe, where
// a dead process counts as a crash at once, without waiting for three failures.
void HealthCheckWorker::Shared::checkServer(const database::ServerState& row) {
    const std::string& id = row.ServerID;
    if (row.LastHeartbeat) {
        auto age = std::chrono::duration<double, std::milli>(db->now() - *row.LastHeartbeat);
        // Strictly greater, in fractional milliseconds: with the default of 90 s, an age of 90000
        // ms passes and 90000.5 ms is stale.
        if (age > opts.heartbeatTimeout) {
            logger.warn("⚠️  Heartbeat timeout detected", {{"server_id", id}, {"time_since_heartbeat", age.count()}});
            auto failures = db->IncrementHealthCheckFailures(id);
            if (!failures) {
                logger.error("Failed to increment health check failures",
                             {{"server_id", id}, {"error", failures.error().text()}});
                return;
            }
            logger.warn("Health check failure incremented", {{"server_id", id}, {"failures", *failures}});
            // The count lives in the database, not in this worker. With the default times, a count
            // of 0 and the last heartbeat at 0 s, passes at 60, 120, 180 and 240 s give: fine, 1,
            // 2, 3, so the last one marks the crash.
            if (*failures < kMaxFailures) return;
            logger.error("❌ Max health check failures reached, marking as crashed", {{"server_id", id}});
            markServerCrashed(row);
            return;
        }
    }
    // Without a usable process id there is nothing to probe, so the server passes on its heartbeat
    // alone.
    if (!row.PID || *row.PID <= 0 || isProcessAlive(*row.PID)) {
        logger.debug("✅ Health check passed", {{"server_id", id}});
        return;
    }
    logger.error("❌ Process not alive, marking as crashed", {{"server_id", id}, {"pid", *row.PID}});
    markServerCrashed(row);
}

// The database comes first: if the status cannot be written, the function stops, so no event
// reports a crash and no restart is queued for a row that was not updated.
void HealthCheckWorker::Shared::markServerCrashed(const database::ServerState& row) {
    const std::string& id = row.ServerID;
    if (auto st = db->UpdateServerStatus(id, "crashed"); !st) {
        logger.error("Failed to mark server as crashed", {{"error", st.error().text()}, {"server_id", id}});
        return;
    }
    // Copied under the lock and called outside it, so a slow setter does not block
    // SetServerStateSetter, and one that calls it does not deadlock.
    ServerStateSetter set;
    {
        std::lock_guard lock(refsMu);
        set = setState;
    }
    if (set && set(id, "crashed")) logger.debug("Manager state set to Crashed", {{"server_id", id}});
    // The row was read before the crash was recorded, hence the one added for the log.
    logger.warn("🔥 Server marked as crashed", {{"server_id", id}, {"crash_count", row.CrashCount + 1}});
    sendStatusChangeEvent(id, "crashed");
    // Comes after the event but does not depend on it: a failed send is only logged and the
    // restart is still queued.
    createRestartTask(row);
}

void HealthCheckWorker::Shared::sendStatusChangeEvent(const std::string& serverID, const std::string& status) {
    auto send = eventSlot ? eventSlot->Get() : nullptr;
    if (!send) {
        logger.debug("WebSocket client not set - skipping status event");
        return;
    }
    // The database's clock, the same one that heartbeat ages are measured against, cut to whole
    // seconds.
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(db->now().time_since_epoch()).count();
    Status st = events::sendStatus(*send, ctx, serverID, status, {.timestamp = now});
    if (!st) {
        logger.error("Failed to send status change event",
                     {{"error", st.error().text()}, {"server_id", serverID}, {"new_status", status}});
        return;
    }
    logger.debug("📤 Status change event sent to dashboard", {{"server_id", serverID}, {"new_status", status}});
}

void HealthCheckWorker::Shared::createRestartTask(const database::ServerState& row) {
    const std::string& id = row.ServerID;
    // Tests the count from before this crash: rows read with 0, 1 or 2 still get a restart, one
    // read with 3 does not, although the log line above then speaks of 4.
    if (row.CrashCount >= kMaxAutoRestarts) {
        logger.warn("🚫 Max auto-restart limit reached - manual intervention required",
                    {{"server_id", id}, {"crash_count", row.CrashCount}});
        return;
    }
    if (row.ConfigJSON.empty()) {
        logger.error("No config_json found - cannot auto-restart", {{"server_id", id}});
        return;
    }
    // Parsed only to find the guild id, yet a text that is not a JSON object also stops the
    // restart, so no task is queued with a configuration that cannot be read.
    nlohmann::json cfg;
    try {
        cfg = nlohmann::json::parse(row.ConfigJSON);
    } catch (const std::exception& e) {
        logger.error("Failed to parse payload for guild_id extraction", {{"error", e.what()}, {"server_id", id}});
        return;
    }
    if (!cfg.is_object()) {
        logger.error("Failed to parse payload for guild_id extraction",
                     {{"error", "config_json is not a JSON object"}, {"server_id", id}});
        return;
    }
    // A missing or empty guild id does not prevent the restart; the task then carries this
    // placeholder.
    std::string guild = "unknown";
    if (auto g = json_text(cfg, "guild_id"); !g.empty()) guild = g;
    // The stored text itself is the payload (a JSON string is stored unchanged).
    auto task = db->EnqueueTask("server_start", id, guild, nlohmann::json(row.ConfigJSON), kRestartPriority);
    // By now the server is already marked as crashed, and that stays so when queueing fails.
    if (!task) {
        logger.error("Failed to enqueue restart task", {{"error", task.error().text()}, {"server_id", id}});
        return;
    }
    logger.info("🔄 Auto-restart task created", {{"server_id", id}, {"task_id", *task}, {"crash_count", row.CrashCount}});
}

HealthCheckWorker::HealthCheckWorker(std::shared_ptr<database::Database> db, jsonlog::Logger logger,
                                     std::shared_ptr<const events::SenderSlot> events, HealthCheckOptions opts)
    : s_(std::make_shared<Shared>()) {
    s_->db = std::move(db);
    s_->eventSlot = std::move(events);
    s_->logger = logger.with("component", "HealthCheckWorker");
    s_->opts = opts;
    s_->ctx = Context::background().with_cancel();
}

HealthCheckWorker::~HealthCheckWorker() { Stop(); }

std::unique_ptr<HealthCheckWorker> NewHealthCheckWorker(std::shared_ptr<database::Database> db,
                                                        jsonlog::Logger logger,
                                                        std::shared_ptr<const events::SenderSlot> events,
                                                        HealthCheckOptions opts) {
    return std::make_unique<HealthCheckWorker>(std::move(db), std::move(logger), std::move(events), opts);
}

void HealthCheckWorker::SetServerStateSetter(ServerStateSetter set) {
    std::lock_guard lock(s_->refsMu);
    s_->setState = std::move(set);
}

void HealthCheckWorker::performHealthChecks() { s_->performHealthChecks(); }

void HealthCheckWorker::Start() {
    {
        std::lock_guard lock(s_->lifecycleMu);
        // Returns on a second call, which would otherwise start another loop, and after Stop,
        // whose cancelled context is not renewed.
        if (s_->started || s_->stopped) return;
        s_->started = true;
    }
    s_->logger.info("🏥 Health Check Worker started");
    // The thread gets its own reference to Shared rather than this, so the state it works on lives
    // as long as the loop does.
    auto s = s_;
    auto loop = startThreadWithin("health checks", kThreadPatience, [s] {
        detail::run_periodic(s->ctx, s->opts.checkInterval, true, [&] { s->performHealthChecks(); });
    });
    if (loop)
        loop_ = std::move(*loop);
    else
        s_->logger.error("Health checks not started - servers are not looked at until the next start",
                         {{"error", loop.error().text()}});
}

void HealthCheckWorker::Stop() {
    {
        std::lock_guard lock(s_->lifecycleMu);
        bool was_running = s_->started && !s_->stopped;
        // Set even if the worker never started, which rules out a later Start. Only the first call
        // after a start goes on to cancel and join; others return at once, perhaps before the loop
        // has ended.
        s_->stopped = true;
        if (!was_running) return;
    }
    s_->logger.info("🛑 Stopping Health Check Worker...");
    // Must come before the join, which would otherwise wait for a loop that nobody told to end.
    s_->ctx.cancel();
    // Not joinable when the thread could not be started.
    if (loop_.joinable()) loop_.join();
    s_->logger.info("✅ Health Check Worker stopped");
}

}  // namespace korvane::worker
