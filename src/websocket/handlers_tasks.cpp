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

// Keeps the key in the reply with a null value when a task has not started or completed, so the
// reply's shape does not change.
json time_or_null(const std::optional<database::TimePoint>& t) {
    return t ? json(rfc3339_utc(*t)) : json(nullptr);
}

// The row limit of "task:list": absent, not a number or 0 gives 20; another
// number is cut toward zero; negative means no limit. Also the value shown in
// the log line.
struct ListLimit {
    // Kept as a floating-point number so that the log shows the requested value even where rows is
    // cut or capped: a limit of 2.9 shows as 3 in the log, which prints no decimals, while rows is
    // 2.
    double shown = 20;
    int64_t rows = 20;
};

// Each early return hands back the defaults, so a bad limit never fails the command. The three
// number kinds are handled apart because converting them all through a double would lose digits in
// large integers.
ListLimit list_limit(const json& payload) {
    ListLimit l;
    if (!payload.is_object()) return l;
    auto it = payload.find("limit");
    if (it == payload.end() || !it->is_number()) return l;
    // Has to come before the signed test, because the library's is_number_integer is true for
    // unsigned values as well.
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u == 0) return l;
        l.shown = static_cast<double>(u);
        // A plain cast of a value above the signed range would come out negative, and negative
        // means no limit. Such a value is capped at the largest signed number instead.
        l.rows = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
        return l;
    }
    // Non-negative integers parsed from JSON are stored as unsigned, so what arrives here from a
    // parsed message is negative and passes through as no limit.
    if (it->is_number_integer()) {
        int64_t n = it->get<int64_t>();
        if (n == 0) return l;
        l.shown = static_cast<double>(n);
        l.rows = n;
        return l;
    }
    // Fractions are cut, not rounded: 50.9 gives 50 rows and -3.7 gives -3.
    double d = it->get<double>();
    if (d == 0) return l;
    l.shown = d;
    // The range tests below must precede the cast, since casting a double outside the 64-bit range
    // is undefined. A huge positive value is capped, and a huge negative one becomes -1, which
    // still means no limit.
    double t = std::trunc(d);
    // Beyond the 64-bit range: as many rows as there are.
    if (t >= 9223372036854775807.0) l.rows = std::numeric_limits<int64_t>::max();
    else if (t < -9223372036854775807.0) l.rows = -1;
    else l.rows = static_cast<int64_t>(t);
    return l;
}

}  // namespace

// Reads one task by id. Every store error is answered with the same "not found" text, a missing
// database included; the actual error appears only in the log.
Reply TaskHandlers::get(const Context&, const Command& cmd) {
    auto taskID = text_field(cmd.payload, "task_id");
    if (!taskID) {
        log::line("❌ task:get: task_id fehlt");
        return Reply::Response("task:get", "", false, "task_id fehlt");
    }
    log::linef("📋 Lade Task: {}", *taskID);
    Result<database::Task> task = db_ ? db_->GetTaskByID(*taskID) : fail("store not available");
    if (!task) {
        log::linef("❌ Task nicht gefunden: {}", task.error());
        return Reply::Response("task:get", *taskID, false, "Task nicht gefunden");
    }
    const database::Task& t = *task;
    // The answer is a flat message with the task under its own key, unlike the failures above,
    // which use the common response form.
    json keys = {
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
    return Reply::Flat("command_response", std::move(keys), Reply::Stamp::none,
                       {"❌ Fehler beim Senden der Task-Response", ""});
}

// Lists a server's tasks, optionally narrowed to one status. The limit and status are read
// leniently, and only a missing server id is refused.
Reply TaskHandlers::list(const Context&, const Command& cmd) {
    const json& payload = cmd.payload;
    auto serverID = text_field(payload, "server_id");
    ListLimit limit = list_limit(payload);
    // Stays empty when the status is absent or the payload is not an object. Empty selects the
    // query without a status filter below, so an empty status in the payload also lists all
    // states.
    std::string status;
    if (payload.is_object()) {
        if (auto s = json_text_if(payload, "status")) status = *s;
    }
    if (!serverID) {
        log::line("❌ task:list: server_id fehlt");
        return Reply::Response("task:list", "", false, "server_id fehlt");
    }
    log::linef("📋 Lade Tasks für Server: {} (Limit: {:.0f}, Status: {})", *serverID, limit.shown, status);
    Result<std::vector<database::Task>> tasks =
        !db_             ? fail("store not available")
        : status.empty() ? db_->GetTasksByServer(*serverID, limit.rows)
                         : db_->GetTasksByServerAndStatus(*serverID, status, limit.rows);
    if (!tasks) {
        log::linef("❌ Fehler beim Laden der Tasks: {}", tasks.error());
        return Reply::Response("task:list", *serverID, false, tasks.error().text());
    }
    // Starts as an explicit array so that a server without tasks yields an empty list and not
    // null. The entries are shorter than in task:get and leave out error and attempts.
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
    // The count is read before the list is moved, because elements in braces are evaluated from
    // left to right. Swapping the two entries would make it count a moved-from list.
    json keys = {{"command", "task:list"}, {"success", true}, {"count", list.size()}, {"tasks", std::move(list)}};
    return Reply::Flat("command_response", std::move(keys), Reply::Stamp::none,
                       {"❌ Fehler beim Senden der Task-List-Response", ""});
}

// Cancels in two steps: first the stored row, then the running work, if there is any.
Reply TaskHandlers::cancel(const Context&, const Command& cmd) {
    auto taskID = text_field(cmd.payload, "task_id");
    if (!taskID) {
        log::line("❌ task:cancel: task_id fehlt");
        return Reply::Response("task:cancel", "", false, "task_id fehlt");
    }
    log::linef("🚫 Abbrechen von Task: {}", *taskID);
    // If the row cannot be cancelled, the command ends here and a running task is left to
    // continue. This way no task is stopped while its row still says otherwise.
    Status st = db_ ? db_->CancelTask(*taskID) : fail("store not available");
    if (!st) {
        log::linef("❌ Task-Abbruch fehlgeschlagen: {}", st.error());
        return Reply::Response("task:cancel", *taskID, false, st.error().text());
    }
    // A task that runs ends with its context; the row stays "cancelled".
    if (running_ && running_->CancelRunningTask(*taskID)) log::linef("🛑 Laufende Task {} wird beendet", *taskID);
    // Reached whether or not the task was running: a task that is not running needs only its row
    // changed, and that counts as success.
    log::linef("✅ Task {} abgebrochen", *taskID);
    return Reply::Response("task:cancel", *taskID, true, "");
}

void TaskHandlers::Register(Router& r) {
    r.Add("task:get", this, &TaskHandlers::get);
    r.Add("task:list", this, &TaskHandlers::list);
    r.Add("task:cancel", this, &TaskHandlers::cancel);
}

}  // namespace korvane::websocket
