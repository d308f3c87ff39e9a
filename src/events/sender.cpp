/*
 * Builds the status payload and sends it through a plain sender or a slot, the slot form passing
 * on to the plain one.
 */
#include "events/sender.hpp"

namespace korvane::events {

nlohmann::json statusPayload(const std::string& serverID, std::string_view status, const StatusDetail& detail) {
    nlohmann::json p{{"server_id", serverID}, {"status", status}};
    // Absent details leave their key out instead of writing null.
    if (detail.error) p["error"] = *detail.error;
    if (detail.timestamp) p["timestamp"] = *detail.timestamp;
    return p;
}

Status sendStatus(const EventSender& send, const Context& ctx, const std::string& serverID, std::string_view status,
                  const StatusDetail& detail) {
    if (!send) return ok();
    try {
        return send(ctx, "gameserver", "status_changed", statusPayload(serverID, status, detail));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Status sendStatus(const SenderSlot& slot, const Context& ctx, const std::string& serverID, std::string_view status,
                  const StatusDetail& detail) {
    // This shared pointer keeps the sender alive until the call below returns.
    auto send = slot.Get();
    if (!send) return ok();
    return sendStatus(*send, ctx, serverID, status, detail);
}

}  // namespace korvane::events
