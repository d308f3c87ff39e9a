// The message loop of a session: frame types, the command envelope checks,
// the dispatch by exact name and the fallback actions on a game server.
#include "websocket/dispatch.hpp"

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "gameserver/start.hpp"
#include "websocket/client_background.hpp"
#include "websocket/client_impl.hpp"

namespace korvane::websocket {

using nlohmann::json;

Status Client::Impl::messageLoop(const Context& ctx, Inbound& in) {
    log::line("📬 Message-Loop gestartet");
    while (!ctx.done()) {
        auto frame = in.pop(ctx);
        if (!frame) {
            if (ctx.done()) break;
            log::linef("❌ Fehler beim Lesen: {}", frame.error());
            return fail_wrap("message read error", frame.error());
        }
        handleMessage(ctx, *frame);
    }
    log::line("📭 Message-Loop beendet (Context cancelled)");
    return fail(ctx.err());
}

void Client::Impl::handleMessage(const Context& ctx, const json& frame) {
    std::string type = json_text(frame, "type");
    if (type == "error") {
        log::linef("❌ Server-Fehler: {}", cut_text(json_text(frame, "error")));
    } else if (type == "command") {
        handleCommand(ctx, frame);
    } else if (type == "broadcast") {
        log::linef("Broadcast empfangen: {}", cut_text(frame.dump(-1, ' ', false, json::error_handler_t::replace)));
    } else if (type == "heartbeat_ack") {
        vermerkeAck();
        log::line("💚 Heartbeat ACK empfangen");
    } else {
        log::linef("⚠️  Unbekannter Message-Typ: {}", cut_text(type));
    }
}

namespace {

// A name or id longer than any real one is refused before anything logs it
// whole: a few such commands would otherwise rotate the log history away. The
// log quotes them cut; the reply carries the id as sent, or the dashboard
// could not match it (the frame limit bounds its size).
bool refuseOverlong(Client& client, const Context& ctx, const std::string& id, const std::string& name,
                    const std::string& serverID) {
    const struct {
        const char* what;
        const std::string& text;
    } fields[] = {{"Command-ID", id}, {"Command-Name", name}, {"Server-ID", serverID}};
    for (const auto& f : fields) {
        if (f.text.size() <= kMaxLoggedInputBytes) continue;
        const std::string error =
            fmt::format("{} zu lang: {} Bytes (höchstens {})", f.what, f.text.size(), kMaxLoggedInputBytes);
        log::linef("❌ Command abgelehnt: {} — Command: {} für Server: {} (ID: {})", error, cut_text(name),
                   cut_text(serverID), cut_text(id));
        (void)client.Answer(ctx, id, Reply::Response(cut_text(name), cut_text(serverID), false, error));
        return true;
    }
    return false;
}

}  // namespace

void Client::Impl::handleCommand(const Context& ctx, const json& frame) {
    std::string name = json_text(frame, "command");
    std::string id = json_text(frame, "id");
    auto pit = frame.find("payload");
    const bool payloadOK = pit != frame.end() && pit->is_object();
    if (name.empty() && payloadOK) name = json_text(*pit, "action");
    std::string serverID = payloadOK ? json_text(*pit, "server_id") : std::string();
    if (refuseOverlong(self, ctx, id, name, serverID)) return;
    if (!payloadOK) {
        log::line("❌ Ungültiges Command-Payload");
        (void)self.Answer(ctx, id, Reply::Response(name, "", false, "Ungültiges Payload-Format"));
        return;
    }
    const json& payload = *pit;
    const Command cmd{id, std::move(name), payload, std::move(serverID)};
    log::linef("📥 Command: {} für Server: {} (ID: {})", cmd.name, cmd.serverID, cmd.id);

    // Handlers must not throw; one that does still gets its command
    // answered, and the message loop goes on.
    std::string thrown;
    try {
        const CommandHandler* h = self.router_.Find(cmd.name);
        (void)self.Answer(ctx, cmd.id, h ? (*h)(ctx, cmd) : fallback(ctx, cmd));
        return;
    } catch (const std::exception& e) {
        thrown = e.what();
    } catch (...) {
        thrown = "unbekannte Ausnahme";
    }
    log::linef("❌ Command fehlgeschlagen: {}", cut_text(thrown));
    try {
        (void)self.Answer(ctx, cmd.id,
                          Reply::Response(cmd.name, cmd.serverID, false, fmt::format("interner Fehler: {}", thrown)));
    } catch (const std::exception& e) {
        log::linef("❌ Antwort nach Ausnahme fehlgeschlagen: {}", e.what());
    }
}

namespace {

Reply actionReply(const std::string& name, const std::string& serverID, const Status& result) {
    if (!result) {
        log::linef("❌ Command fehlgeschlagen: {}", result.error());
        return Reply::Response(name, serverID, false, result.error().text());
    }
    log::linef("✅ Command erfolgreich: {}", name);
    return Reply::Response(name, serverID, true, "");
}

}  // namespace

Reply Client::Impl::fallback(const Context&, const Command& cmd) {
    const std::string& name = cmd.name;
    const std::string& serverID = cmd.serverID;
    gameserver::Manager* m = self.deps_.serverManager;
    std::shared_ptr<gameserver::Server> s = m && !serverID.empty() ? m->Get(serverID) : nullptr;
    if (!s) {
        log::linef("⚠️  Gameserver nicht gefunden: {}", serverID);
        return Reply::Response(name, serverID, false, "Gameserver nicht gefunden");
    }
    if (name == "start" || name == "stop" || name == "restart") {
        // A pull or the stop wait of a game that ignores its signal lasts
        // minutes: off the loop, answered when done.
        return self.RunBackground(background::kServerActions, cmd.id, name, serverID,
                                  [s, name, serverID](const Context& bg) {
                                      // The plain start tells nothing but its reply and waits for no readiness.
                                      gameserver::StartReport replyOnly;
                                      Status result = name == "start"
                                                          ? gameserver::startServer(bg, *s, serverID, {}, replyOnly)
                                                      : name == "stop" ? s->Stop(bg)
                                                                       : s->Restart(bg);
                                      return actionReply(name, serverID, result);
                                  });
    }
    if (name == "command") {
        // The text and one line feed into the container's console, as
        // console:send writes it.
        auto srv = m->Get(serverID);
        auto console = srv ? srv->Console() : nullptr;
        return actionReply(name, serverID,
                           !console ? Status(fail("Server hat keine aktive Console"))
                                    : console->SendCommand(json_text(cmd.payload, "command")));
    }
    log::linef("⚠️  Unbekannte Action: {}", name);
    return Reply::Response(name, serverID, false, "Unbekannte Action");
}

}  // namespace korvane::websocket
