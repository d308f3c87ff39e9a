#include "websocket/handlers_gameserver.hpp"

#include <map>
#include <mutex>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "gameserver/console.hpp"
#include "gameserver/install_guard.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/recovery.hpp"
#include "gameserver/server.hpp"
#include "gameserver/start.hpp"
#include "protocol/message.hpp"
#include "websocket/client.hpp"
#include "websocket/client_background.hpp"
#include "websocket/dispatch.hpp"
#include "worker/task_worker.hpp"

namespace korvane::websocket {

using json = nlohmann::json;
namespace gs = korvane::gameserver;

namespace {

std::string createdNotice(std::string_view command, const std::string& id) {
    return fmt::format("ℹ️  {}: Server {} nicht im Manager – erstelle neue Instanz aus Payload", command, id);
}

// What the start command tells: "status_changed" events only, an error as
// "error" whatever its kind. A copy goes with the readiness wait.
class CommandStartReport final : public gs::StartReport {
public:
    CommandStartReport(Context ctx, std::string id, events::EventSender send)
        : ctx_(std::move(ctx)), id_(std::move(id)), send_(std::move(send)) {}
    void starting() override {
        log::linef("🚀 [gameserver.start] Starte Server {}...", id_);
        status("starting");
    }
    void started() override {
        log::linef("✅ [gameserver.start] Container für {} gestartet, warte auf done_string...", id_);
    }
    Status running(gs::Readiness how) override {
        status("running");
        if (how == gs::Readiness::ready) log::linef("✅ [gameserver.start] Server {} ist spielbereit (running)", id_);
        return ok();
    }
    Status notStarted(gs::StartRefusal why, const Error& e) override {
        if (why == gs::StartRefusal::alreadyUp) {
            // Another start's events stand; this one was told by its reply.
            log::linef("ℹ️  [gameserver.start] Server {}: {} - nur die Antwort", id_, e);
            return fail(e);
        }
        log::linef("❌ [gameserver.start] Start fehlgeschlagen für {}: {}", id_, e);
        status("error", &e.text());
        return fail(e);
    }

private:
    void status(const char* st, const std::string* err = nullptr) {
        (void)events::sendStatus(send_, ctx_, id_, st, {.error = err ? std::optional(*err) : std::nullopt});
    }
    Context ctx_;
    std::string id_;
    events::EventSender send_;
};

constexpr gs::StartAwaitOptions kStartLines{std::nullopt, "", "[gameserver.start]"};

// A start's claim on its server, ended by end() (the start made its container
// or failed) or at the latest when the holder lets go.
struct PendingClaim {
    std::shared_ptr<gs::Server> s;
    std::uint64_t serial;
    void end() const { s->EndStartClaim(serial); }
    ~PendingClaim() { end(); }
};

}  // namespace

// The store holds one accepted start per server (the latest); it stays
// written down while any accepted start of the server is held, not only
// until the latest one lets go.
struct GameserverHandlers::AcceptedNotes {
    std::mutex mu;
    struct Held {
        int holders = 0;
        std::string token;  // the one the store holds
    };
    std::map<std::string, Held> held;
};

GameserverHandlers::GameserverHandlers(Client& session, gs::Manager& manager, database::Database* db,
                                       std::chrono::nanoseconds readyTimeout, worker::ServerOrder* order)
    : Handler(session), manager_(manager), db_(db), readyTimeout_(readyTimeout), order_(order),
      notes_(std::make_shared<AcceptedNotes>()) {}

GameserverHandlers::~GameserverHandlers() = default;

namespace {

// The accepted start written down until the last holder of the server lets
// go (its outcome is told, or it is dropped unrun): one the end of the daemon
// cuts off is carried on or reported failed at the next start-up.
template <class Notes>
std::shared_ptr<void> noteAcceptedStart(const std::shared_ptr<Notes>& notes, database::Database* db,
                                        const std::string& sid, const std::string& token, const json& payload) {
    if (!db) return nullptr;
    const database::AcceptedStart a{sid, token, payload.dump(-1, ' ', false, json::error_handler_t::replace)};
    std::lock_guard lk(notes->mu);
    if (auto st = db->NoteAcceptedStart(a); !st) {
        log::linef("⚠️  gameserver.start: Start von {} nicht vermerkt: {}", sid, st.error());
        return nullptr;
    }
    auto& h = notes->held[sid];
    ++h.holders;
    h.token = token;
    return std::shared_ptr<void>(nullptr, [notes, db, sid](void*) {
        std::lock_guard lk(notes->mu);
        auto it = notes->held.find(sid);
        if (it == notes->held.end() || --it->second.holders > 0) return;
        (void)db->EndAcceptedStart(sid, it->second.token);
        notes->held.erase(it);
    });
}

}  // namespace

std::shared_ptr<gs::Server> getOrCreateServer(gs::Manager& mgr, const std::string& id, std::string_view command) {
    return mgr.GetOrCreate(id, createdNotice(command, id)).server;
}

void configureServerFromPayload(gs::Manager& mgr, gs::Server& s, const json& payload, std::string_view command) {
    s.Configure(gs::DecodeServerSpec(payload, s.ID(), command, gs::baseDirectory(mgr.services())), command);
}

void setzeSpeicherGrenze(gs::Manager& mgr, gs::Server& s, const std::string& id, const json& limits,
                         std::string_view command, const events::EventSender& send) {
    gs::setzeSpeicherGrenze(mgr.services(), s, id, gs::parseDiskGB(limits), command, send);
}

void runStartTask(const Context& ctx, const std::shared_ptr<gs::Server>& s, const std::string& id,
                  const events::EventSender& send, gs::ReadinessWatch& watch, std::chrono::nanoseconds readyTimeout,
                  const std::function<void()>& made, std::function<void()> waited) {
    CommandStartReport report(ctx, id, send);
    // A server that starts or runs already (another start waits for its
    // readiness): that start's events stand, this one tells nothing.
    if (const auto now = s->State(); now == gs::StateStarting || now == gs::StateRunning) {
        if (made) made();
        if (waited) waited();
        (void)report.notStarted(gs::StartRefusal::alreadyUp, Error("server is already " + now, Errc::already));
        return;
    }
    report.starting();
    const Status st = s->Start(ctx);
    if (made) made();
    if (!st) {
        if (waited) waited();
        waited = nullptr;
        (void)report.notStarted(gs::startRefusalOf(ctx, st.error()), st.error());
        return;
    }
    report.started();
    watch.Watch(ctx, s, readyTimeout,
                [s, id, report = std::move(report), waited = std::move(waited)](const Status& ready,
                                                                                 bool limit) mutable {
                    // What it holds is given back before the outcome is told,
                    // so that the dashboard's next command finds it free.
                    if (waited) waited();
                    waited = nullptr;
                    const auto how = gs::readinessOf(*s, id, kStartLines, ready, limit);
                    if (how != gs::Readiness::down) (void)report.running(how);
                });
}

int logLines(const json& payload) {
    const json* v = json_member(payload, "lines");
    if (!v || !v->is_number()) return 500;
    double d = v->get<double>();
    if (!(d > 0)) return 500;
    if (d > 5000) return 5000;
    int n = static_cast<int>(d);
    return n < 1 ? 500 : n;
}

// --- handlers ---

events::EventSender GameserverHandlers::eventSender() {
    return [this](const Context&, const std::string& ns, const std::string& action, const json& p) {
        (void)session_.SendEvent(Context::background(), ns, action, p);
        return ok();
    };
}

std::expected<gs::ServerSpec, Reply> GameserverHandlers::readSpec(const std::string& action, const std::string& sid,
                                                                  const json& payload) {
    auto vorgabe = gs::ReadServerSpec(payload, sid, action, gs::baseDirectory(manager_.services()));
    if (!vorgabe) {
        log::linef("❌ {}: {}", action, vorgabe.error());
        return std::unexpected(Reply::Gameserver(action, sid, false, vorgabe.error().text()));
    }
    return std::move(*vorgabe);
}

Reply GameserverHandlers::start(const Context&, const Command& cmd) {
    static const std::string kAction = "gameserver.start";
    log::line("🎮 [IPC] Empfange gameserver.start Command");
    auto sid = payloadServerID(cmd.payload);
    if (!sid) {
        log::line("❌ gameserver.start: server_id fehlt");
        return Reply::Gameserver(kAction, "", false, "server_id fehlt");
    }
    auto vorgabe = readSpec(kAction, *sid, cmd.payload);
    if (!vorgabe) return std::move(vorgabe.error());
    // Held from the acceptance on, waiting in the lane included: an uninstall
    // that comes meanwhile is refused instead of being undone by this start.
    auto work = gs::WorkGuard::Take(manager_.services().installs, *sid);
    if (!work) {
        log::linef("❌ gameserver.start: {}", work.error());
        return Reply::Gameserver(kAction, *sid, false, work.error().text());
    }
    events::EventSender send = eventSender();
    auto s = gs::prepareStart(manager_, *vorgabe, {kAction, createdNotice(kAction, *sid)});
    if (!s)
        return Reply::Gameserver(kAction, *sid, false, fmt::format("server {} konnte nicht registriert werden", *sid));
    auto held = std::make_shared<gs::WorkGuard>(std::move(*work));
    // Its settings outlive the process: a daemon that follows the server
    // after this one ended stops and restarts it as this start made it.
    gs::rememberSetup(manager_.services(), *sid, cmd.payload);
    // Written down until its outcome is told, also while it waits for its
    // turn: a crash meanwhile has it told at the next start-up.
    auto noted = noteAcceptedStart(notes_, db_, *sid, cmd.id, cmd.payload);
    if (order_) {
        // Behind the server's queued or running stop or restart: the start
        // takes its turn after them, so that it is not undone by them.
        auto gate = std::make_shared<ReplyGate>();
        worker::ServerOrder::Turn turn = [this, s, sid = *sid, send, held, gate, noted](const Context& tctx,
                                                                                        const Status& turn) {
            // Nothing it tells comes before its reply; that is written within
            // its write time-out. A worker that ends does not wait for it.
            if (turn) (void)gate->wait(Context::background().with_timeout(std::chrono::minutes(5)));
            startInTurn(tctx, turn, s, sid, send, held, noted);
        };
        if (order_->QueueBehindTasks(*sid, turn)) {
            log::linef("⏳ [gameserver.start] Server {} startet nach seinen eingereihten Stop-/Restart-Tasks", *sid);
            return Reply::Gameserver(kAction, *sid, true, "").then([gate](const Status&) { gate->open(); });
        }
    }
    auto claim = s->ClaimStart();
    if (!claim) {
        // One start of a server waits at a time: the first start's events
        // stand, this one is told by its reply alone.
        log::linef("ℹ️  [gameserver.start] Server {} startet bereits - nur die Antwort", *sid);
        return Reply::Gameserver(kAction, *sid, true, "");
    }
    // Ends the claim once the start made its container or failed, and also
    // when the task is dropped unrun.
    auto pending = std::make_shared<PendingClaim>(s, claim->serial);
    // The start task's first event comes after the reply. Only the part that
    // works the engine runs in the lane; the readiness wait holds no slot.
    return session_.RunAfterReply(
        background::kServerStarts, cmd.id, kAction, *sid, Reply::Gameserver(kAction, *sid, true, ""),
        [this, s, sid = *sid, send, claimCtx = claim->ctx, pending, held, noted](const Context& bg) {
            // A stop, a restart or the shutdown ends the claim's context.
            const Context op = bg.with_cancel();
            auto link = claimCtx.on_done([op] { op.cancel(); });
            // The server's work mark stays held until the readiness wait ends.
            runStartTask(op, s, sid, send, readiness_, readyTimeout_, [&pending] { pending->end(); },
                         [held, noted]() mutable {
                             held.reset();
                             noted.reset();
                         });
        },
        [sid = *sid](std::string why) { return Reply::Gameserver(kAction, sid, false, std::move(why)); },
        // Given up before it ran (shutdown): told as a start that did not happen.
        [sid = *sid, send](const std::string& why) {
            CommandStartReport report(Context::background(), sid, send);
            (void)report.notStarted(gs::StartRefusal::notTried, Error(why, Errc::cancelled));
        });
}

void GameserverHandlers::startInTurn(const Context& tctx, const Status& turn, const std::shared_ptr<gs::Server>& s,
                                     const std::string& sid, const events::EventSender& send,
                                     std::shared_ptr<gs::WorkGuard> held, std::shared_ptr<void> noted) {
    // The worker ended first, or a stop or restart sent after this start
    // cancelled it: told as a start that did not happen.
    if (!turn || tctx.done()) {
        const Error why = !turn ? turn.error() : Error("start abgebrochen: ein späterer Stop/Restart", Errc::cancelled);
        CommandStartReport report(Context::background(), sid, send);
        (void)report.notStarted(gs::StartRefusal::notTried, why);
        return;
    }
    auto claim = s->ClaimStart();
    if (!claim) return;  // another start of the server is pending: its events stand
    PendingClaim pending{s, claim->serial};
    // The engine part follows the turn (a later stop cancels it) and the
    // claim; the readiness wait only the claim, as in the lane.
    const Context op = Context::background().with_cancel();
    auto byClaim = claim->ctx.on_done([op] { op.cancel(); });
    auto byTurn = tctx.on_done([op] { op.cancel(); });
    runStartTask(op, s, sid, send, readiness_, readyTimeout_, [&pending] { pending.end(); },
                 [held, noted]() mutable {
                     held.reset();
                     noted.reset();
                 });
}

// The shared steps of the stop and restart commands.
Reply GameserverHandlers::queueServerTask(const Context&, const Command& cmd, bool restart) {
    const json& payload = cmd.payload;
    const std::string action = restart ? "gameserver.restart" : "gameserver.stop";
    log::line(restart ? "🔄 [IPC] Empfange gameserver.restart Command" : "🛑 [IPC] Empfange gameserver.stop Command");
    auto sid = payloadServerID(payload);
    if (!sid) {
        log::linef("❌ {}: server_id fehlt", action);
        return Reply::Gameserver(action, "", false, "server_id fehlt");
    }
    std::string guild = json_text(payload, "guild_id");
    if (guild.empty()) {
        log::line("⚠️  guild_id fehlt im Payload, nutze Fallback: 'unknown'");
        guild = "unknown";
    }
    if (restart) {
        auto vorgabe = readSpec(action, *sid, payload);
        if (!vorgabe) return std::move(vorgabe.error());
        (void)gs::prepareStart(manager_, *vorgabe, {action, createdNotice(action, *sid)});
        gs::rememberSetup(manager_.services(), *sid, payload);
        log::linef("🔄 Gameserver-Restart wird in Task-Queue eingereiht: {} (Guild: {})", *sid, guild);
    } else {
        log::linef("⏹️  Gameserver-Stop wird in Task-Queue eingereiht: {} (Guild: {})", *sid, guild);
    }

    std::string text;
    try {
        text = payload.dump();
    } catch (const std::exception& e) {
        log::linef("❌ Fehler beim Serialisieren des Payloads: {}", e.what());
        return Reply::Gameserver(action, *sid, false, "Payload-Serialisierung fehlgeschlagen");
    }
    auto* db = db_;
    if (!db) {
        log::line("❌ Fehler beim Einreihen der Task: store nicht verfügbar");
        return Reply::Gameserver(action, *sid, false, "store nicht verfügbar");
    }
    const char* type = restart ? "server_restart" : "server_stop";
    auto task = db->EnqueueTask(type, *sid, guild, json(text), 5);
    if (!task && order_) {
        // The store takes no row (its folder is full): a game must still be
        // stoppable, so the task is held in memory by the worker.
        log::linef("⚠️  Task nicht gespeichert ({}) – wird ohne Speicher ausgeführt", task.error());
        database::Task held{.ID = database::NewTaskID(), .TaskType = type, .ServerID = *sid, .GuildID = guild,
                            .PayloadJSON = text, .Status = database::kTaskPending, .Priority = 5, .MaxAttempts = 1};
        const std::string id = held.ID;
        if (auto st = order_->QueueUnstored(std::move(held)); !st) {
            log::linef("❌ Fehler beim Einreihen der Task: {}", st.error());
            return Reply::Gameserver(action, *sid, false, st.error().text());
        }
        task = id;
    }
    if (!task) {
        log::linef("❌ Fehler beim Einreihen der Task: {}", task.error());
        return Reply::Gameserver(action, *sid, false, task.error().text());
    }
    log::linef("✅ Task {} erstellt für Server {} - Status: queued", *task, *sid);
    // The server's start gives way, and the worker takes the task now.
    if (order_) order_->PowerTaskQueued(*sid);
    return Reply::Task(action, *sid, *task, "queued", "Task erfolgreich erstellt");
}

Reply GameserverHandlers::stop(const Context& ctx, const Command& cmd) { return queueServerTask(ctx, cmd, false); }

Reply GameserverHandlers::restart(const Context& ctx, const Command& cmd) { return queueServerTask(ctx, cmd, true); }

Reply GameserverHandlers::logs(const Context& ctx, const Command& cmd) {
    static constexpr const char* kAction = "gameserver.logs";
    auto sid = payloadServerID(cmd.payload);
    if (!sid) {
        return Reply::Response(kAction, "", false, "server_id fehlt");
    }
    const int lines = logLines(cmd.payload);
    auto lctx = ctx.with_timeout(std::chrono::seconds(30));
    auto got = manager_.GetServerLogs(lctx, *sid, lines);
    lctx.cancel();
    if (!got) {
        log::linef("⚠️  [gameserver.logs] Fehler für {}: {}", *sid, got.error());
        return Reply::Response(kAction, *sid, false, got.error().text());
    }
    // Lines of up to 64 KiB, or a container log of any length, must still fit one frame.
    *got = gs::boundHistory(std::move(*got));
    return Reply::Payload({{"action", kAction},
                           {"server_id", *sid},
                           {"success", true},
                           {"lines", *got},
                           {"count", static_cast<std::int64_t>(got->size())}},
                          Reply::Stamp::none, {"❌ [gameserver.logs] Response-Send fehlgeschlagen", ""});
}

void GameserverHandlers::Register(Router& r) {
    r.Add("gameserver.start", this, &GameserverHandlers::start);
    r.Add("gameserver.stop", this, &GameserverHandlers::stop);
    r.Add("gameserver.restart", this, &GameserverHandlers::restart);
    r.Add("gameserver.logs", this, &GameserverHandlers::logs);
}

}  // namespace korvane::websocket
