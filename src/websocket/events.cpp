// Event delivery: written at once while connected, else kept in the store's
// event buffer and sent after the next registration.

#include "common/json_field.hpp"
#include "common/jsonlog.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "database/database.hpp"
#include "websocket/client_impl.hpp"

namespace korvane::websocket {

using nlohmann::json;

namespace {

std::string server_id_value(const json& payload) {
    if (!payload.is_object()) return "<nil>";
    auto it = payload.find("server_id");
    return it == payload.end() ? "<nil>" : value_text(*it);
}

// Lines of output (a game's console, an install's output) come many a
// second: what became of each is logged at the debug level only, or a tenant
// would write the daemon's log. Every other event is logged as it goes.
bool logEach(const protocol::Namespace& ns, const std::string& action) {
    if (action != "output" || (ns != "console" && ns != "install")) return true;
    return jsonlog::threshold() == jsonlog::Level::debug;
}

// Events per resend pass.
constexpr std::int64_t kBatch = 100;
// Passes an undecodable row is offered in before it is dropped.
constexpr std::int64_t kMaxUndecodableRetries = 3;
// How often held events are offered again while nothing else happens.
constexpr auto kHeldRetry = std::chrono::seconds(5);

std::string mib_text(std::size_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

}  // namespace

// A connected event is handed to the connection without waiting for its
// write (console output comes in bursts); when the write then fails, the
// event is buffered from the connection's side, so it is kept all the same.
// An event whose bytes all left is never buffered, so none is sent twice.
Status Client::SendEvent(const Context&, const protocol::Namespace& ns, const std::string& action,
                         const json& payload) {
    if (auto c = impl_->connected ? impl_->current() : nullptr) {
        Impl* im = impl_.get();
        c->Send(protocol::EncodeFrame(protocol::NewEvent(ns, action, payload)),
                [im, ns, action, payload](const Status& st) { im->queueOutcome({st, ns, action, payload}); });
        return ok();
    }
    const bool each = logEach(ns, action);
    if (each) log::line("⚠️  [SendEvent] Nicht verbunden - Event wird gepuffert");
    return impl_->bufferEvent(ns, action, payload, !each);
}

Status Client::Impl::writeEvent(const Context& ctx, const protocol::Namespace& ns, const std::string& action,
                                const json& payload) {
    auto st = writeText(ctx, protocol::EncodeFrame(protocol::NewEvent(ns, action, payload)));
    if (st && logEach(ns, action))
        log::linef("📤 [SendEvent] Gesendet: {}.{} (server_id: {})", ns, action, server_id_value(payload));
    return st;
}

void Client::Impl::startOutcomes() {
    std::lock_guard lk(outcomesMu);
    if (outcomesLane.joinable() || outcomesEnding) return;
    auto made = startThread("event outcomes", [this] { outcomesLoop(); });
    if (made)
        outcomesLane = std::move(*made);
    else
        log::linef("⚠️  [SendEvent] Ergebnis-Task nicht gestartet ({}) – Ergebnisse warten auf den nächsten Versuch",
                   made.error());
}

void Client::Impl::queueOutcome(EventOutcome o) {
    bool wake, missing;
    {
        std::lock_guard lk(outcomesMu);
        wake = outcomes.empty();
        outcomes.push_back(std::move(o));
        missing = !outcomesLane.joinable() && !outcomesEnding;
    }
    if (missing) startOutcomes();
    // One wake-up per batch: the lane takes everything queued at once.
    if (wake) outcomesCv.notify_one();
}

void Client::Impl::stopOutcomes() {
    std::jthread lane;
    {
        std::lock_guard lk(outcomesMu);
        outcomesEnding = true;
        lane = std::move(outcomesLane);
    }
    outcomesCv.notify_one();
    if (lane.joinable())
        lane.join();
    else
        outcomesLoop();  // never made: its last pass runs here
    // The lane's last pass took what the store would; the rest ends here.
    if (const auto n = held.Size(); n > 0)
        log::linef("❌ [bufferEvent] {} gehaltene Events beim Beenden verloren (weder Store noch Dashboard nahmen sie)", n);
}

void Client::Impl::outcomesLoop() {
    std::vector<EventOutcome> batch;
    for (;;) {
        bool ending;
        {
            std::unique_lock lk(outcomesMu);
            auto ready = [&] { return !outcomes.empty() || outcomesEnding || heldWake; };
            // Held events are offered again every few seconds.
            auto until = failureWindowEnd;
            if (!held.Empty()) {
                const auto retry = std::chrono::steady_clock::now() + kHeldRetry;
                if (!until || retry < *until) until = retry;
            }
            if (until) outcomesCv.wait_until(lk, *until, ready);
            else outcomesCv.wait(lk, ready);
            heldWake = false;
            batch.swap(outcomes);
            ending = outcomesEnding;
        }
        for (const auto& o : batch) {
            if (!o.status) eventFailed(o, std::chrono::steady_clock::now());
            else if (logEach(o.ns, o.action))
                log::linef("📤 [SendEvent] Gesendet: {}.{} (server_id: {})", o.ns, o.action, server_id_value(o.payload));
        }
        batch.clear();
        summariseFailures(std::chrono::steady_clock::now());
        retryHeld();
        if (ending) {
            if (failuresInWindow > 0) summariseFailures(*failureWindowEnd);
            return;
        }
    }
}

// The first failure after a quiet interval is logged in full; later ones
// within the interval are buffered quietly and counted for the summary.
void Client::Impl::eventFailed(const EventOutcome& o, std::chrono::steady_clock::time_point now) {
    const bool quiet = failureWindowEnd.has_value();
    if (!quiet) {
        log::linef("❌ [SendEvent] Fehler beim Senden: {}", o.status.error());
        failureWindowEnd = now + opts.send_failure_log_interval;
    } else {
        ++failuresInWindow;
    }
    if (auto b = bufferEvent(o.ns, o.action, o.payload, quiet); !b) log::linef("❌ [SendEvent] Event nicht gepuffert: {}", b.error());
}

void Client::Impl::summariseFailures(std::chrono::steady_clock::time_point now) {
    if (!failureWindowEnd || now < *failureWindowEnd) return;
    if (failuresInWindow == 0) {
        failureWindowEnd.reset();  // a quiet interval: the next failure is logged in full
        return;
    }
    log::linef("❌ [SendEvent] Fehler beim Senden: {} weitere Events in {} nicht gesendet (gepuffert)", failuresInWindow,
               format_duration(opts.send_failure_log_interval));
    failuresInWindow = 0;
    failureWindowEnd = now + opts.send_failure_log_interval;
}

Status Client::Impl::bufferEvent(const protocol::Namespace& ns, const std::string& action, const json& payload,
                                 bool quiet) {
    database::Database* db = self.deps_.db;
    auto text = protocol::PayloadToJSON(payload);
    if (!text) return fail_wrap("payload serialization failed", text.error());
    std::string entity = json_text(payload, "server_id");
    // Held events go first, so that the buffer keeps their order.
    retryHeld();
    if (held.Empty()) {
        // Beyond the buffer's bound the store drops the oldest streamed output
        // (never a state or an outcome) and logs their number.
        Status st = ok();
        if (!db) st = fail("database nicht verfügbar für Event-Buffering");
        else if (auto r = db->LogEvent(action, ns, entity, *text); !r) st = fail_wrap("event buffering failed", r.error());
        if (st) {
            if (!quiet) log::linef("💾 [bufferEvent] Event gepuffert: {}.{} (server_id: {})", ns, action, entity);
            return ok();
        }
        // Not lost: held until the store or the dashboard takes it. Said
        // once, with its cause, until the held events have gone.
        if (!heldNoted.exchange(true))
            log::linef("⚠️  [bufferEvent] Event nicht gepuffert ({}) – im Speicher gehalten, bis Store oder Dashboard "
                       "es nehmen: {}.{} (server_id: {})",
                       st.error(), ns, action, entity);
    }
    holdEvent(ns, action, payload, text->size());
    return ok();
}

void Client::Impl::holdEvent(const protocol::Namespace& ns, const std::string& action, const json& payload,
                             std::size_t bytes) {
    events::HeldEvent e{ns, action, payload, bytes, database::IsStreamedEvent(ns, action), ""};
    // An init's last stage (ready or failed) outlives its progress.
    if (e.streamed && action == "readiness") e.newestKept = json_text(payload, "server_id");
    auto r = held.Hold(std::move(e));
    if (r.wasEmpty) {
        // The lane offers them again from now on.
        {
            std::lock_guard lk(outcomesMu);
            heldWake = true;
        }
        outcomesCv.notify_one();
    }
    if (r.shed > 0)
        log::linef("⚠️  [bufferEvent] {} gehaltene Events verworfen (Speichergrenze {}, die ältesten Ausgabezeilen "
                   "zuerst)",
                   r.shed, mib_text(held.Bound()));
    if (r.overBound && !heldOverNoted.exchange(true))
        log::linef("⚠️  [bufferEvent] Gehaltene Zustände über der Speichergrenze ({}): sie bleiben gehalten",
                   mib_text(held.Bound()));
}

// While connected, once the session's backlog has gone out, the held events
// go to the connection as live ones (one whose write fails comes back
// through the outcomes lane); else into the store's buffer. The first that
// is not taken stops the pass.
void Client::Impl::retryHeld() {
    if (held.Empty()) return;
    database::Database* db = self.deps_.db;
    std::size_t sent = 0;
    auto c = connected ? current() : nullptr;
    {
        std::lock_guard lk(drainedMu);
        if (c && drained.lock() != c) c = nullptr;  // its backlog still goes out
    }
    const std::size_t buffered = held.Release([&](const events::HeldEvent& e) {
        if (c) {
            c->Send(protocol::EncodeFrame(protocol::NewEvent(e.ns, e.action, e.payload)),
                    [this, ns = e.ns, action = e.action, payload = e.payload](const Status& st) {
                        queueOutcome({st, ns, action, payload});
                    });
            ++sent;
            return true;
        }
        if (!db) return false;
        auto text = protocol::PayloadToJSON(e.payload);
        return text && db->LogEvent(e.action, e.ns, json_text(e.payload, "server_id"), *text).has_value();
    }) - sent;
    if (sent > 0) log::linef("📤 [SendEvent] {} gehaltene Events an das Dashboard übergeben", sent);
    if (buffered > 0) log::linef("💾 [bufferEvent] {} gehaltene Events gepuffert", buffered);
    if (held.Empty() && (sent > 0 || buffered > 0)) {
        heldNoted = false;
        heldOverNoted = false;
    }
}

// Drains the buffer in the order of buffering, in passes of up to 100 rows,
// until nothing new is left. It runs beside the message loop, so commands are
// answered while a long backlog goes out; each write waits for its turn in the
// connection's queue like any reply. The cursor keeps a row handled in this
// drain from being offered again in it (a row whose marking failed is not
// sent twice, an undecodable one does not block the rows behind it), and rows
// buffered meanwhile come behind it, whatever the clock did; a failed write
// ends the drain, since the connection is then gone, and every row left waits
// for the next session.
Status Client::Impl::flushBufferedEvents(const Context& ctx) {
    // Held events came after every buffered row: they follow the backlog.
    Status st = drainBuffer(ctx);
    {
        std::lock_guard lk(drainedMu);
        drained = current();
    }
    retryHeld();
    return st;
}

Status Client::Impl::drainBuffer(const Context& ctx) {
    database::Database* db = self.deps_.db;
    if (!db) return ok();
    database::EventCursor cursor;
    while (!ctx.done()) {
        auto rows = db->GetUnsentEventsAfter(cursor, kBatch);
        if (!rows) return fail_wrap("failed to fetch buffered events", rows.error());
        std::vector<database::EventLog>& batch = *rows;
        if (batch.empty()) return ok();
        log::linef("🔄 [flushBufferedEvents] Sende {} gepufferte Events...", batch.size());
        std::size_t sent = 0, failed = 0;
        bool writeFailed = false;
        for (const auto& row : batch) {
            if (writeFailed) {
                // The connection broke earlier in this pass.
                (void)db->IncrementEventRetry(row.ID);
                ++failed;
                continue;
            }
            json payload;
            if (auto st = protocol::PayloadFromJSON(row.DataJSON, payload); !st) {
                log::linef("⚠️  [flushBufferedEvents] Payload parse error für Event {}: {}", row.ID, st.error());
                // Its text never changes: after its retries it is dropped
                // rather than kept (and offered) for ever.
                if (row.RetryCount + 1 >= kMaxUndecodableRetries) {
                    if (auto d = db->DeleteEvent(row.ID); d)
                        log::linef("🗑️  [flushBufferedEvents] Event {} nach {} Versuchen verworfen (nicht lesbar)", row.ID,
                                   row.RetryCount + 1);
                } else {
                    (void)db->IncrementEventRetry(row.ID);
                }
                ++failed;
                continue;
            }
            if (auto st = writeEvent(ctx, row.EntityType, row.EventType, payload); !st) {
                log::linef("❌ [flushBufferedEvents] Fehler beim Senden von Event {}: {}", row.ID, st.error());
                (void)db->IncrementEventRetry(row.ID);
                ++failed;
                writeFailed = true;
                continue;
            }
            if (auto st = db->MarkEventAsSent(row.ID); !st)
                log::linef("⚠️  [flushBufferedEvents] Fehler beim Markieren als gesendet (Event {}): {}", row.ID,
                           st.error());
            ++sent;
        }
        log::linef("✅ [flushBufferedEvents] {}/{} Events erfolgreich gesendet", sent, batch.size());
        if (failed > 0) log::linef("⚠️  [flushBufferedEvents] {} Events fehlgeschlagen (werden später retry)", failed);
        if (writeFailed) return ok();
    }
    return ok();
}

}  // namespace korvane::websocket
