// Event delivery: written at once while connected, else kept in the store's
// event buffer and sent after the next registration.
#include <set>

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

// Events per resend pass.
constexpr std::int64_t kBatch = 100;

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
                [im, ns, action, payload](const Status& st) {
                    if (st) {
                        log::linef("📤 [SendEvent] Gesendet: {}.{} (server_id: {})", ns, action, server_id_value(payload));
                        return;
                    }
                    log::linef("❌ [SendEvent] Fehler beim Senden: {}", st.error());
                    if (auto b = im->bufferEvent(ns, action, payload); !b)
                        log::linef("❌ [SendEvent] Event verloren: {}", b.error());
                });
        return ok();
    }
    log::line("⚠️  [SendEvent] Nicht verbunden - Event wird gepuffert");
    return impl_->bufferEvent(ns, action, payload);
}

Status Client::Impl::writeEvent(const Context& ctx, const protocol::Namespace& ns, const std::string& action,
                                const json& payload) {
    auto st = writeText(ctx, protocol::EncodeFrame(protocol::NewEvent(ns, action, payload)));
    if (st) log::linef("📤 [SendEvent] Gesendet: {}.{} (server_id: {})", ns, action, server_id_value(payload));
    return st;
}

Status Client::Impl::bufferEvent(const protocol::Namespace& ns, const std::string& action, const json& payload) {
    database::Database* db = self.deps_.db;
    if (!db) return fail("database nicht verfügbar für Event-Buffering");
    auto text = protocol::PayloadToJSON(payload);
    if (!text) return fail_wrap("payload serialization failed", text.error());
    std::string entity = protocol::string_field(payload, "server_id");
    if (auto st = db->LogEvent(action, ns, entity, *text); !st) return fail_wrap("event buffering failed", st.error());
    log::linef("💾 [bufferEvent] Event gepuffert: {}.{} (server_id: {})", ns, action, entity);
    return ok();
}

// Drains the buffer oldest first in passes of up to 100 rows until nothing
// new is left. Rows handled in this drain are not offered again in it (a row
// whose marking failed is not sent twice, an undecodable one does not block
// the rows behind it); a failed write ends the drain, since the connection
// is then gone, and every row left waits for the next session.
Status Client::Impl::flushBufferedEvents(const Context& ctx) {
    database::Database* db = self.deps_.db;
    if (!db) return ok();
    std::set<std::int64_t> handled;
    while (!ctx.done()) {
        auto rows = db->GetUnsentEvents(kBatch + static_cast<std::int64_t>(handled.size()));
        if (!rows) return fail_wrap("failed to fetch buffered events", rows.error());
        std::vector<database::EventLog> batch;
        for (auto& r : *rows) {
            if (handled.contains(r.ID)) continue;
            batch.push_back(std::move(r));
            if (static_cast<std::int64_t>(batch.size()) == kBatch) break;
        }
        if (batch.empty()) return ok();
        log::linef("🔄 [flushBufferedEvents] Sende {} gepufferte Events...", batch.size());
        std::size_t sent = 0, failed = 0;
        bool writeFailed = false;
        for (const auto& row : batch) {
            handled.insert(row.ID);
            if (writeFailed) {
                // The connection broke earlier in this pass.
                (void)db->IncrementEventRetry(row.ID);
                ++failed;
                continue;
            }
            json payload;
            if (auto st = protocol::PayloadFromJSON(row.DataJSON, payload); !st) {
                log::linef("⚠️  [flushBufferedEvents] Payload parse error für Event {}: {}", row.ID, st.error());
                (void)db->IncrementEventRetry(row.ID);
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
