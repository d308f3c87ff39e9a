/*
 * Answers two console commands by way of a bounded queue. The entry methods do nothing but hand
 * the command to submit, which fixes the deadline, copies what the job needs and either queues it
 * or refuses it. A worker later runs the job, which resolves the target, talks to the console and
 * sends the reply through the session. The one deadline is passed down to the address lookup, the
 * connection and the execution, so the steps share a single time budget. Both run methods turn
 * errors and exceptions into failed replies, and mask the password in driver and pool errors.
 */
#include "websocket/handlers_rcon.hpp"

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/rcon/parser.hpp"
#include "gameserver/rcon/request.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"

namespace korvane::websocket {

using json = nlohmann::json;
namespace rcon = korvane::gameserver::rcon;

namespace {

// These names serve as the route, as the action in the reply and, through submit, as a raw pointer
// kept inside queued jobs. They must stay constants with static lifetime.
constexpr const char* kCommand = "gameserver.rcon";
constexpr const char* kStatus = "gameserver.rcon_status";

// A console password never reaches a log line or a reply, even where a
// server or a lower layer echoes it into an error.
std::string redact(std::string text, const std::string& password) {
    // The search resumes 3 characters on, just past the inserted mask, so the loop ends even for a
    // password made of asterisks. With the password "abcd", "bad abcd, abcd" becomes "bad ***,
    // ***".
    if (password.size() < 4) return text;  // a short one would garble the text, and no layer echoes it
    for (auto at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
        text.replace(at, password.size(), "***");
    return text;
}

}  // namespace

// The returned function holds the manager by reference, so the manager must outlive every handler
// built with it.
RconHandlers::ContainerIPFunc RconHandlers::ContainerIPOf(gameserver::Manager& manager) {
    return [&manager](const Context& ctx, const std::string& serverID) { return manager.ContainerIP(ctx, serverID); };
}

// The queue starts its workers through the callback, which runs them as background tasks of the
// session. Members are initialised in the order of their declaration in the class, not in the
// order written here.
RconHandlers::RconHandlers(Client& session, ContainerIPFunc containerIP, rcon::Registry& registry,
                           rcon::PoolOptions poolOptions, Limits limits)
    : Handler(session),
      containerIP_(std::move(containerIP)),
      registry_(registry),
      pool_(registry, poolOptions),
      limits_(limits),
      queue_(limits.workers, limits.queue, [this](std::function<void(const Context&)> worker) {
          // The queue wants a plain yes or no: whether the session took the worker on.
          return static_cast<bool>(session_.RunBackground(std::move(worker)));
      }) {}

void RconHandlers::Register(Router& r) {
    r.Add(kCommand, this, &RconHandlers::command);
    r.Add(kStatus, this, &RconHandlers::status);
}

// Resolves the payload to a console target. When a container address is known, it replaces the
// host alone; protocol, port and password stay as the payload gave them. An empty lookup result
// leaves the host untouched.
Result<rcon::RconTarget> RconHandlers::target(const Context& ctx, const json& payload) {
    auto t = rcon::TargetFromPayload(payload, registry_);
    if (!t) return t;
    if (containerIP_) {
        if (std::string ip = containerIP_(ctx, t->ServerID); !ip.empty()) {
            log::linef("🔎 [RCON] Nutze Container-IP {} statt {} (Port nicht nach außen gemappt)", ip, t->Host);
            t->Host = ip;
        }
    }
    return t;
}

// Shared entry of both commands; run selects the method a worker will call. Later means the job
// sends the answer itself, so a reply must be returned here only when the queue refused the job.
Reply RconHandlers::submit(const Command& cmd, const char* action, Run run) {
    // The deadline counts from the command's arrival: time in the queue is part of it.
    const auto deadline = std::chrono::steady_clock::now() + limits_.deadline;
    // The id and payload are copied because the job runs after this call has returned and the
    // command may be gone. The action pointer is captured as it is, which works because it points
    // to a constant.
    auto job = [this, id = cmd.id, payload = cmd.payload, run, deadline, action](const Context& bg) {
        if (std::chrono::steady_clock::now() < deadline) {
            (void)session_.Answer(bg, id, (this->*run)(bg, payload, deadline));
            return;
        }
        // Its whole time went by in the queue: not started.
        const std::string serverID = json_text(payload, "server_id");
        log::linef("❌ [RCON] {} für Server {}: {}", action, serverID, rcon::deadlineError());
        (void)session_.Answer(bg, id, Reply::Response(action, serverID, false, rcon::deadlineError().text()));
    };
    auto submitted = queue_.Submit(std::move(job));
    if (submitted) return Reply::Later();
    const std::string& serverID = cmd.serverID;
    log::linef("❌ [RCON] {} für Server {} abgelehnt: {}", action, serverID, submitted.error());
    return Reply::Response(action, serverID, false, submitted.error().text());
}

Reply RconHandlers::command(const Context&, const Command& cmd) { return submit(cmd, kCommand, &RconHandlers::runCommand); }

Reply RconHandlers::status(const Context&, const Command& cmd) { return submit(cmd, kStatus, &RconHandlers::runStatus); }

// Opens a connection for this one command and closes it again, bypassing the pool.
Reply RconHandlers::runCommand(const Context& ctx, const json& payload, rcon::Deadline deadline) {
    const std::string serverID = json_text(payload, "server_id");
    try {
        const std::string cmd = json_text(payload, "rcon_command");
        if (cmd.empty()) {
            return Reply::Response(kCommand, serverID, false, "rcon_command darf nicht leer sein");
        }
        // The container lookup runs under the same deadline, so a slow lookup shortens the time
        // left for the console.
        auto t = target(ctx.with_deadline(deadline), payload);
        if (!t) {
            return Reply::Response(kCommand, serverID, false, t.error().text());
        }
        const std::string address = t->Address();
        log::linef("🎮 [RCON] Verbinde zu {} (Server: {}/{})", address, t->GuildID, t->ServerID);
        auto driver = registry_.Open(t->Protocol, address, t->Password, deadline);
        if (!driver) {
            std::string err = redact(driver.error().text(), t->Password);
            log::linef("❌ [RCON] Verbindung fehlgeschlagen: {}", err);
            return Reply::Response(kCommand, serverID, false, err);
        }
        // The result is kept and the connection closed before the result is examined, so success
        // and failure both release it.
        auto out = (*driver)->Execute(cmd, deadline);
        (void)(*driver)->Close();
        if (!out) {
            std::string err = redact(out.error().text(), t->Password);
            log::linef("❌ [RCON] Befehl fehlgeschlagen: {}", err);
            return Reply::Response(kCommand, serverID, false, err);
        }
        log::linef("✅ [RCON] Befehl ausgeführt: {} → {} Zeichen Antwort", quote(cmd), out->size());
        return Reply::Response(kCommand, serverID, true, "", json{{"output", *out}});
    } catch (const std::exception& e) {
        log::linef("❌ [RCON] Befehl fehlgeschlagen: {}", e.what());
        return Reply::Response(kCommand, serverID, false, e.what());
    }
}

// Like runCommand, but the command text comes from the payload's spec and the connection from the
// pool.
Reply RconHandlers::runStatus(const Context& ctx, const json& payload, rcon::Deadline deadline) {
    const std::string serverID = json_text(payload, "server_id");
    try {
        auto t = target(ctx.with_deadline(deadline), payload);
        if (!t) {
            return Reply::Response(kStatus, serverID, false, t.error().text());
        }
        auto vorgabe = rcon::SpecFromPayload(payload);
        if (!vorgabe) {
            return Reply::Response(kStatus, serverID, false, vorgabe.error().text());
        }
        auto raw = pool_.Execute(t->Protocol, t->Address(), t->Password, vorgabe->Command, deadline);
        if (!raw) {
            std::string err = redact(raw.error().text(), t->Password);
            log::linef("❌ [RCON-Status] Server {}: {}", t->ServerID, err);
            return Reply::Response(kStatus, serverID, false, err);
        }
        auto players = rcon::Parse(*raw, *vorgabe);
        // The raw output is put in first, so a parse failure still delivers it. In that case the
        // reply fails while rcon_ok stays true, which tells a console that answered from one that
        // could not be reached.
        json data = {{"raw", *raw}, {"rcon_ok", true}};
        if (!players) {
            log::linef("⚠️  [RCON-Status] Server {}: Parsen fehlgeschlagen: {}", t->ServerID, players.error());
            data["players"] = nullptr;
            data["player_count"] = 0;
            data["parse_error"] = players.error().text();
            return Reply::Response(kStatus, serverID, false, players.error().text(), data);
        }
        // No player is null for the row and key-value formats, an empty list for JSON.
        json list = vorgabe->Format == "json" ? json::array() : json(nullptr);
        for (const auto& p : *players) {
            // The first player turns null into an array. Two players in a row format give a list
            // of 2; none gives null with player_count 0.
            if (list.is_null()) list = json::array();
            list.push_back(rcon::playerJSON(p));
        }
        data["players"] = std::move(list);
        data["player_count"] = players->size();
        log::linef("✅ [RCON-Status] Server {}: {} Spieler ({} Zeichen Rohausgabe)", t->ServerID, players->size(),
                   raw->size());
        return Reply::Response(kStatus, serverID, true, "", data);
    } catch (const std::exception& e) {
        log::linef("❌ [RCON-Status] Server {}: {}", serverID, e.what());
        return Reply::Response(kStatus, serverID, false, e.what());
    }
}

}  // namespace korvane::websocket
