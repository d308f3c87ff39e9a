// The console commands: "console:attach" starts a live console stream of one
// server (its event bus while it starts or runs, else its container's log),
// "console:detach" is acknowledged, "console:send" types one line into the
// container's console.
#include <atomic>

#include <nlohmann/json.hpp>

#include "common/json_field.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "events/bus.hpp"
#include "gameserver/console.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server.hpp"
#include "protocol/message.hpp"
#include "websocket/client.hpp"
#include "websocket/dispatch.hpp"
#include "websocket/handlers_console.hpp"

namespace korvane::websocket {

namespace {

using nlohmann::json;

// Capacity of the queue between a server's event bus and one attached stream.
constexpr std::size_t kQueueCapacity = 256;
// How many past log lines the fallback asks for when it opens a container's log.
constexpr int kLogTail = 200;
// Longest log line in bytes, its newline not counted. A line of 65536 bytes still passes; one byte
// more ends the stream.
constexpr std::size_t kMaxLogLine = 64 * 1024;

// Identifies a stream's table entry, so that its clean-up never removes the
// entry of a later attach.
std::atomic<std::uint64_t> naechsteSerie{1};

// The one payload shape for a console line, shared by the bus stream and the log stream, so a
// viewer can't tell the two apart by it.
json consoleEvent(const std::string& serverID, const std::string& clientID, const std::string& line) {
    return {{"server_id", serverID}, {"client_id", clientID}, {"line", line}};
}

// The stream's context also ends when the client's background work is torn down.
struct Gebunden {
    // Owns the callback's registration, so the object has to stay a local of the task for as long
    // as the task runs.
    std::unique_ptr<Context::Callback> cb;
    Gebunden(const Context& bg, Context stream) : cb(bg.on_done([stream] { stream.cancel(); })) {}
};

// Body of the background task for a starting or running server: takes messages from the queue and
// sends each as a console event until the context ends, the bus closes or an event is refused.
// Holding the server by shared pointer keeps it alive for the unsubscribe at the end, even if the
// manager drops it meanwhile.
void subscriberTask(ConsoleHandlers& h, const Context& bg, const Context& handlerCtx, Context streamCtx,
                    std::shared_ptr<gameserver::Server> server, std::shared_ptr<events::Queue> queue,
                    std::string serverID, std::string clientID, std::uint64_t serie) {
    Gebunden g(bg, streamCtx);
    for (;;) {
        auto msg = queue->Pop(streamCtx);
        if (!msg) {
            log::linef("📴 [Console] Subscriber {} beendet für Server {}", clientID, serverID);
            break;
        }
        if (!*msg) break;  // the server's bus was closed
        const std::string line = events::ExtractData(**msg);
        // A lost connection alone is no failure here, since SendEvent then buffers or holds the
        // event; an error means that the line's payload could not be turned into text.
        if (auto st = h.session().SendEvent(handlerCtx, "console", "output", consoleEvent(serverID, clientID, line)); !st) {
            log::linef("⚠️  [Console] Event-Send fehlgeschlagen: {}", st.error());
            break;
        }
    }
    h.forget(serverID, serie);
    // Reached from every way out of the loop. The same queue pointer as at the subscription is
    // passed, so that the bus can tell which subscriber leaves.
    server->Emitter().Unsubscribe(std::string(events::TopicConsoleOutput), queue);
}

// Body of the background task for the log fallback: reads raw chunks, cuts them into lines, puts
// each line through the throttle and sends what passes. It owns the stream and closes it at the
// end. Two flags keep the endings apart: abgebrochen for a stop by cancellation or a refused
// event, lesefehler for a failed read or an overlong line.
void logTask(ConsoleHandlers& h, const Context& bg, const Context& handlerCtx, Context streamCtx,
             std::unique_ptr<gameserver::docker::Stream> stream, std::string serverID, std::string clientID,
             std::uint64_t serie, gameserver::ServerOptions opts) {
    Gebunden g(bg, streamCtx);
    std::string puffer;
    std::vector<char> stueck(32 * 1024);
    std::optional<Error> lesefehler;
    bool abgebrochen = false;
    // The bounds of the live console, over a throttle of this stream's own.
    gameserver::ConsoleThrottle drossel(opts.throttleLines, opts.throttleWindow);
    gameserver::ConsoleGate gate(drossel);
    // Lines the gate withheld, including those in whose place a notice was sent; reported once
    // when the task ends.
    std::uint64_t gehalten = 0;

    auto senden = [&](const std::string& z) {
        if (auto st = h.session().SendEvent(handlerCtx, "console", "output", consoleEvent(serverID, clientID, z)); !st) {
            log::linef("⚠️  [Console/Fallback] SendEvent fehlgeschlagen: {}", st.error());
            return false;
        }
        return true;
    };
    // Returns false when the task is to end.
    auto zeile = [&](std::string z) {
        // Strips the carriage return of a CRLF ending first, so that a line holding nothing else
        // counts as empty and is skipped below.
        if (!z.empty() && z.back() == '\r') z.pop_back();
        // Checked for every line, since one chunk can hold many and a new attach may cancel this
        // stream in the middle of it.
        if (streamCtx.done()) {
            log::linef("📴 [Console/Fallback] Stream gestoppt (Re-Attach) für Server {}", serverID);
            return false;
        }
        if (z.empty()) return true;
        // Sent as the text it is counted as.
        z = sanitize_utf8(z);
        // Three outcomes: a passing line is sent, a withheld line with a notice has the notice
        // sent in its place, and a withheld line without one is only counted. Withholding returns
        // true, so reading goes on and the stream recovers once the gate lets lines pass again.
        auto v = gate.Check(z);
        if (v.pass) return senden(z);
        ++gehalten;
        if (v.notice.empty()) return true;
        log::linef("⚠️  [Console/Fallback] Console-Output gedrosselt für Server {} ({})", serverID, v.reason);
        return senden(std::string(v.notice));
    };

    for (;;) {
        auto n = stream->Read(std::span<char>(stueck.data(), stueck.size()));
        if (!n) {
            lesefehler = n.error();
            break;
        }
        // End of the log. Text left without a closing newline is still sent as the last line; its
        // length needs no check, because the end of the previous round already bounded it.
        if (*n == 0) {
            if (!puffer.empty() && !zeile(std::move(puffer))) abgebrochen = true;
            break;
        }
        puffer.append(stueck.data(), *n);
        std::size_t anfang = 0;
        // Sends every complete line in the buffer. With "ab\ncd\nef" it sends "ab" and "cd" and
        // leaves anfang at 6, so the erase below keeps "ef" to be joined with the next chunk.
        for (std::size_t lf; !abgebrochen && (lf = puffer.find('\n', anfang)) != std::string::npos; anfang = lf + 1) {
            // Needed besides the check on the remainder: a line can grow past the bound and get
            // its newline within the same chunk.
            if (lf - anfang > kMaxLogLine) {
                lesefehler = Error("token too long");
                break;
            }
            if (!zeile(puffer.substr(anfang, lf - anfang))) abgebrochen = true;
        }
        if (abgebrochen || lesefehler) break;
        puffer.erase(0, anfang);
        // Bounds a line that has no newline yet. At most 64 KiB are carried over, so with the next
        // 32 KiB chunk the buffer holds no more than 96 KiB.
        if (puffer.size() > kMaxLogLine) {
            lesefehler = Error("token too long");
            break;
        }
    }
    if (gehalten > 0)
        log::linef("⚠️  [Console/Fallback] {} Zeilen gedrosselt für Server {} (Client: {})", gehalten, serverID, clientID);
    if (!abgebrochen) {
        // A read error after cancellation is only the result of the stop, so it isn't logged as a
        // fault.
        if (lesefehler && !streamCtx.done()) log::linef("⚠️  [Console/Fallback] Scanner-Fehler: {}", *lesefehler);
        log::linef("📴 [Console/Fallback] Stream beendet für Server {} (Client: {})", serverID, clientID);
    }
    // Removes the table entry only if it is still this stream's own; after a re-attach the entry
    // belongs to the successor and stays.
    h.forget(serverID, serie);
    stream->Close();
    streamCtx.cancel();
}

}  // namespace

// Compares the serial as well as the server. If stream 1 was replaced by stream 2, the late call
// with serial 1 finds serial 2 and removes nothing. Calling it for an entry already gone is
// harmless.
void ConsoleHandlers::forget(const std::string& serverID, std::uint64_t serial) {
    std::lock_guard l(streamsMu_);
    if (auto it = streams_.find(serverID); it != streams_.end() && it->second.serial == serial) streams_.erase(it);
}

// Counts servers and not viewers, as the table has one entry per server id.
std::size_t ConsoleHandlers::streamCount() {
    std::lock_guard l(streamsMu_);
    return streams_.size();
}

// Starts the one live stream a server can have in the table, replacing an earlier one whichever
// client asked for it. A starting or running server is followed through its event bus, with the
// history in the reply; otherwise the container's log is opened and read only after the reply was
// written.
Reply ConsoleHandlers::attach(const Context& ctx, const Command& cmd) {
    const std::string& serverID = cmd.serverID;
    const std::string clientID = json_text(cmd.payload, "client_id");
    if (serverID.empty() || clientID.empty()) {
        log::line("❌ console:attach: server_id oder client_id fehlt");
        return Reply::Response("console:attach", serverID, false, "server_id oder client_id fehlt");
    }
    log::linef("📺 Console-Attach für Server: {} (Client: {})", serverID, clientID);

    {
        std::lock_guard l(streamsMu_);
        if (auto it = streams_.find(serverID); it != streams_.end()) {
            log::linef("🔄 [Console] Alter Stream für Server {} wird gestoppt (Re-Attach)", serverID);
            // Only asks the old task to end and doesn't wait for it. It may still be running when
            // the new entry is stored, which is why entries carry a serial. The old stream stays
            // stopped even if this attach fails further down.
            if (it->second.stop) it->second.stop();
            streams_.erase(it);
        }
    }

    // Derived from the handler's context, so the stream ends with that one too, while stop cancels
    // this stream alone.
    Context streamCtx = ctx.with_cancel();
    const std::uint64_t serie = naechsteSerie++;
    auto stop = [streamCtx] { streamCtx.cancel(); };

    std::shared_ptr<gameserver::Server> server = manager_.Get(serverID);
    // A server unknown to the manager gives an empty state, which matches neither state below and
    // so leads to the log fallback.
    const std::string state = server ? server->State() : std::string();
    if (server && (state == gameserver::StateRunning || state == gameserver::StateStarting)) {
        auto queue = std::make_shared<events::Queue>(kQueueCapacity);
        // Subscribed before the history is read, so a line published between the two steps already
        // waits in the queue and isn't missed.
        server->Emitter().Subscribe(std::string(events::TopicConsoleOutput), queue);
        std::vector<std::string> history = server->ConsoleBuffer().GetAll();
        if (!history.empty())
            log::linef("📜 [Console] {} History-Zeilen verfügbar für Server {}", history.size(), serverID);
        history = gameserver::boundHistory(std::move(history));
        {
            std::lock_guard l(streamsMu_);
            // Stored before the task starts: a task that ends at once must find its entry to
            // remove it, or a dead stream would stay in the table.
            streams_[serverID] = Stream{serie, stop};
        }
        auto started =
            session_.RunBackground([this, ctx, streamCtx, server, queue, serverID, clientID, serie](const Context& bg) {
                subscriberTask(*this, bg, ctx, streamCtx, server, queue, serverID, clientID, serie);
            });
        if (!started) {
            // No thread for its stream (the host's limit): this attach is refused, the next may work.
            server->Emitter().Unsubscribe(std::string(events::TopicConsoleOutput), queue);
            stop();
            {
                std::lock_guard l(streamsMu_);
                if (auto it = streams_.find(serverID); it != streams_.end() && it->second.serial == serie)
                    streams_.erase(it);
            }
            return Reply::Response("console:attach", serverID, false,
                                   fmt::format("Console-Stream nicht gestartet: {}", started.error()));
        }
        json keys = {{"command", "console:attach"},
                     {"server_id", serverID},
                     {"success", true},
                     {"data", {{"client_id", clientID}, {"container_id", server->ContainerID()}, {"history", history}}}};
        return Reply::Flat("command_response", std::move(keys), Reply::Stamp::none,
                           {"❌ Fehler beim Senden der Console-Attach-Response",
                            fmt::format("✅ Console-Attach (Path A) erfolgreich für Server: {}", serverID)});
    }

    // Also reached by a server the manager knows but that is neither starting nor running.
    log::linef("📺 [Console] Server {} nicht im Manager → Docker-Logs-Fallback", serverID);
    auto logs = manager_.StreamServerLogs(streamCtx, serverID, kLogTail);
    if (!logs) {
        // Nothing was entered in the table yet, so cancelling the context is all the clean-up this
        // refusal needs.
        stop();
        log::linef("ℹ️  [Console] Server {} hat noch keinen Container (nicht gestartet)", serverID);
        return Reply::Response("console:attach", serverID, false,
                               "Server wurde noch nicht gestartet – keine Logs verfügbar");
    }
    {
        std::lock_guard l(streamsMu_);
        streams_[serverID] = Stream{serie, stop};
    }
    json keys = {{"command", "console:attach"},
                 {"server_id", serverID},
                 {"success", true},
                 {"data", {{"client_id", clientID}, {"container_id", ""}}}};
    // A server the manager does not know has the daemon's bounds.
    const gameserver::ServerOptions opts = server ? server->Options() : gameserver::ServerOptions{};
    // The log stream starts only once its reply went out.
    auto stream = std::make_shared<std::unique_ptr<gameserver::docker::Stream>>(std::move(*logs));
    auto reply = Reply::Flat("command_response", std::move(keys), Reply::Stamp::none,
                             {"❌ [Console/Fallback] Response-Send fehlgeschlagen",
                              fmt::format("✅ Console-Attach (Path B/Fallback) für Server: {}", serverID)});
    return std::move(reply).then([=, this](const Status& written) {
        // No task has taken over the log stream at this point, so it has to be closed here when
        // the reply could not be written.
        if (!written) {
            stop();
            (*stream)->Close();
            return;
        }
        // The task moves the stream out of the shared holder only once it runs, so after a failed
        // start the holder still has it for closing.
        auto started =
            session_.RunBackground([this, ctx, streamCtx, stream, serverID, clientID, serie, opts](const Context& bg) {
                logTask(*this, bg, ctx, streamCtx, std::move(*stream), serverID, clientID, serie, opts);
            });
        if (!started) {
            // Its reply went out already; the viewer sees no lines and attaches again.
            stop();
            (*stream)->Close();
        }
    });
}

// Stops no stream and leaves the table untouched, so it succeeds for an unknown server or client
// as well. A stream ends through a new attach, the cancelling of its context or the end of its
// source.
Reply ConsoleHandlers::detach(const Context&, const Command& cmd) {
    const std::string& serverID = cmd.serverID;
    const std::string clientID = json_text(cmd.payload, "client_id");
    log::linef("📴 Console-Detach für Server: {} (Client: {})", serverID, clientID);
    return Reply::Response("console:detach", serverID, true, "");
}

// Hands one line to the server's console and answers with the outcome of that hand-over, not with
// anything the game made of the line. An empty command is refused, so a blank line can't be typed
// this way.
Reply ConsoleHandlers::send(const Context&, const Command& cmd) {
    const std::string& serverID = cmd.serverID;
    const std::string command = json_text(cmd.payload, "command");
    if (serverID.empty() || command.empty()) {
        log::line("❌ console:send: server_id oder command fehlt");
        return Reply::Response("console:send", serverID, false, "server_id oder command fehlt");
    }
    log::linef("⌨️  Console-Command für Server: {} → {}", serverID, command);
    // The stop path removes a server's console, so a registered one is live.
    auto srv = manager_.Get(serverID);
    // The shared pointer keeps the console object alive during the call, even if a stop removes it
    // from the server meanwhile. An unknown server and one without a console get the same answer.
    std::shared_ptr<gameserver::docker::ConsoleStream> console = srv ? srv->Console() : nullptr;
    if (!console) {
        return Reply::Response("console:send", serverID, false, "Server hat keine aktive Console");
    }
    // Never waits on the game: the line is written, queued for the
    // console's own writer, or refused at once (full, stalled, ended).
    if (auto st = console->SendCommand(command); !st) {
        log::linef("❌ Console-Send fehlgeschlagen: {}", st.error());
        return Reply::Response("console:send", serverID, false, st.error().text());
    }
    return Reply::Response("console:send", serverID, true, "");
}

// The router stores a plain pointer to this object with each name, so the object must outlive the
// router's use.
void ConsoleHandlers::Register(Router& r) {
    r.Add("console:attach", this, &ConsoleHandlers::attach);
    r.Add("console:detach", this, &ConsoleHandlers::detach);
    r.Add("console:send", this, &ConsoleHandlers::send);
}

}  // namespace korvane::websocket
