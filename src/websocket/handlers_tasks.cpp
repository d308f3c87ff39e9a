// The task commands: read one task, list the tasks of a server, cancel a task.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "database/database.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_tasks.hpp"
#include "websocket/payload.hpp"

#include "worker/task_worker.hpp"

namespace korvane::websocket {

using json = nlohmann::json;

namespace {

json time_or_null(const std::optional<database::TimePoint>& t) {
    return t ? json(rfc3339_utc(*t)) : json(nullptr);
}

// The row limit of "task:list": absent, not a number or 0 gives 20; another
// number is cut toward zero; negative means no limit. Also the value shown in
// the log line.
struct ListLimit {
    double shown = 20;
    int64_t rows = 20;
};

ListLimit list_limit(const json& payload) {
    ListLimit l;
    if (!payload.is_object()) return l;
    auto it = payload.find("limit");
    if (it == payload.end() || !it->is_number()) return l;
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u == 0) return l;
        l.shown = static_cast<double>(u);
        l.rows = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
        return l;
    }
    if (it->is_number_integer()) {
        int64_t n = it->get<int64_t>();
        if (n == 0) return l;
        l.shown = static_cast<double>(n);
        l.rows = n;
        return l;
    }
    double d = it->get<double>();
    if (d == 0) return l;
    l.shown = d;
    double t = std::trunc(d);
    // Beyond the 64-bit range: as many rows as there are.
    if (t >= 9223372036854775807.0) l.rows = std::numeric_limits<int64_t>::max();
    else if (t < -9223372036854775807.0) l.rows = -1;
    else l.rows = static_cast<int64_t>(t);
    return l;
}

}  // namespace

void TaskHandlers::get(const Context& ctx, const std::string& id, const json& payload) {
    auto taskID = text_field(payload, "task_id");
    if (!taskID) {
        log::line("❌ task:get: task_id fehlt");
        session_.sendCommandResponseWithData(ctx, id, "task:get", "", false, "task_id fehlt");
        return;
    }
    log::linef("📋 Lade Task: {}", *taskID);
    Result<database::Task> task = db_ ? db_->GetTaskByID(*taskID) : fail("store not available");
    if (!task) {
        log::linef("❌ Task nicht gefunden: {}", task.error());
        session_.sendCommandResponseWithData(ctx, id, "task:get", *taskID, false, "Task nicht gefunden");
        return;
    }
    const database::Task& t = *task;
    json frame = {
        {"type", "command_response"},
        {"id", id},
        {"command", "task:get"},
        {"success", true},
        {"task",
         {
             {"id", t.ID},
             {"task_type", t.TaskType},
             {"server_id", t.ServerID},
             {"guild_id", t.GuildID},
             {"status", t.Status},
             {"priority", t.Priority},
             {"progress", t.Progress},
             {"attempts", t.Attempts},
             {"max_attempts", t.MaxAttempts},
             {"error", t.Error},
             {"created_at", rfc3339_utc(t.CreatedAt)},
             {"started_at", time_or_null(t.StartedAt)},
             {"completed_at", time_or_null(t.CompletedAt)},
         }},
    };
    if (auto st = session_.WriteFrame(ctx, frame); !st) log::linef("❌ Fehler beim Senden der Task-Response: {}", st.error());
}

void TaskHandlers::list(const Context& ctx, const std::string& id, const json& payload) {
    auto serverID = text_field(payload, "server_id");
    ListLimit limit = list_limit(payload);
    std::string status;
    if (payload.is_object()) {
        if (auto s = json_text_if(payload, "status")) status = *s;
    }
    if (!serverID) {
        log::line("❌ task:list: server_id fehlt");
        session_.sendCommandResponseWithData(ctx, id, "task:list", "", false, "server_id fehlt");
        return;
    }
    log::linef("📋 Lade Tasks für Server: {} (Limit: {:.0f}, Status: {})", *serverID, limit.shown, status);
    Result<std::vector<database::Task>> tasks =
        !db_             ? fail("store not available")
        : status.empty() ? db_->GetTasksByServer(*serverID, limit.rows)
                         : db_->GetTasksByServerAndStatus(*serverID, status, limit.rows);
    if (!tasks) {
        log::linef("❌ Fehler beim Laden der Tasks: {}", tasks.error());
        session_.sendCommandResponseWithData(ctx, id, "task:list", *serverID, false, tasks.error().text());
        return;
    }
    json list = json::array();
    for (const auto& t : *tasks) {
        list.push_back({
            {"id", t.ID},
            {"task_type", t.TaskType},
            {"status", t.Status},
            {"progress", t.Progress},
            {"created_at", rfc3339_utc(t.CreatedAt)},
            {"completed_at", time_or_null(t.CompletedAt)},
        });
    }
    json frame = {
        {"type", "command_response"}, {"id", id},           {"command", "task:list"},
        {"success", true},            {"count", list.size()}, {"tasks", std::move(list)},
    };
    if (auto st = session_.WriteFrame(ctx, frame); !st)
        log::linef("❌ Fehler beim Senden der Task-List-Response: {}", st.error());
}

void TaskHandlers::cancel(const Context& ctx, const std::string& id, const json& payload) {
    auto taskID = text_field(payload, "task_id");
    if (!taskID) {
        log::line("❌ task:cancel: task_id fehlt");
        session_.sendCommandResponseWithData(ctx, id, "task:cancel", "", false, "task_id fehlt");
        return;
    }
    log::linef("🚫 Abbrechen von Task: {}", *taskID);
    Status st = db_ ? db_->CancelTask(*taskID) : fail("store not available");
    if (!st) {
        log::linef("❌ Task-Abbruch fehlgeschlagen: {}", st.error());
        session_.sendCommandResponseWithData(ctx, id, "task:cancel", *taskID, false, st.error().text());
        return;
    }
    // A task that runs ends with its context; the row stays "cancelled".
    if (running_ && running_->CancelRunningTask(*taskID)) log::linef("🛑 Laufende Task {} wird beendet", *taskID);
    log::linef("✅ Task {} abgebrochen", *taskID);
    session_.sendCommandResponseWithData(ctx, id, "task:cancel", *taskID, true, "");
}

void TaskHandlers::Register(Router& r) {
    r.Add("task:get", this, &TaskHandlers::get);
    r.Add("task:list", this, &TaskHandlers::list);
    r.Add("task:cancel", this, &TaskHandlers::cancel);
}

}  // namespace korvane::websocket
