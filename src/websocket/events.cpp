// Event delivery: written at once while connected, else kept in the store's
// event buffer and sent after the next registration.

#include "common/json_field.hpp"
#include "common/jsonlog.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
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

void Client::Impl::queueOutcome(EventOutcome o) {
    bool wake;
    {
        std::lock_guard lk(outcomesMu);
        wake = outcomes.empty();
        outcomes.push_back(std::move(o));
    }
    // One wake-up per batch: the lane takes everything queued at once.
    if (wake) outcomesCv.notify_one();
}

void Client::Impl::stopOutcomes() {
    {
        std::lock_guard lk(outcomesMu);
        outcomesEnding = true;
    }
    outcomesCv.notify_one();
    if (outcomesLane.joinable()) outcomesLane.join();
}

void Client::Impl::outcomesLoop() {
    std::vector<EventOutcome> batch;
    for (;;) {
        bool ending;
        {
            std::unique_lock lk(outcomesMu);
            auto ready = [&] { return !outcomes.empty() || outcomesEnding; };
            if (failureWindowEnd) outcomesCv.wait_until(lk, *failureWindowEnd, ready);
            else outcomesCv.wait(lk, ready);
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
    if (auto b = bufferEvent(o.ns, o.action, o.payload, quiet); !b) log::linef("❌ [SendEvent] Event verloren: {}", b.error());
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
    if (!db) return fail("database nicht verfügbar für Event-Buffering");
    auto text = protocol::PayloadToJSON(payload);
    if (!text) return fail_wrap("payload serialization failed", text.error());
    std::string entity = json_text(payload, "server_id");
    // Beyond the buffer's bound the store drops the oldest streamed output
    // (never a state or an outcome) and logs their number.
    if (auto st = db->LogEvent(action, ns, entity, *text); !st) return fail_wrap("event buffering failed", st.error());
    if (!quiet) log::linef("💾 [bufferEvent] Event gepuffert: {}.{} (server_id: {})", ns, action, entity);
    return ok();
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
