// The four reply writers: one "command_response" frame each.
#include "common/log.hpp"
#include "common/text.hpp"
#include "websocket/client_impl.hpp"

namespace korvane::websocket {

using nlohmann::json;

namespace {

json base_payload(const std::string& action, const std::string& serverID, bool success, const std::string& errorText) {
    return json{{"action", action},
                {"server_id", serverID},
                {"success", success},
                {"error", errorText},
                {"timestamp", unix_seconds()}};
}

json response_frame(const std::string& id, json payload) {
    return json{{"type", "command_response"}, {"id", id}, {"payload", std::move(payload)}};
}

}  // namespace

std::string Client::commandResponseText(const std::string& id, const std::string& action, const std::string& serverID,
                                        bool success, const std::string& errorText, const json& data) const {
    json payload = base_payload(action, serverID, success, errorText);
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) payload[it.key()] = it.value();  // data keys win
    return protocol::EncodeFrame(response_frame(id, std::move(payload)));
}

void Client::sendCommandResponseWithData(const Context& ctx, const std::string& id, const std::string& action,
                                         const std::string& serverID, bool success, const std::string& errorText,
                                         const json& data) {
    sendCommandResponseText(ctx, id, commandResponseText(id, action, serverID, success, errorText, data));
}

void Client::sendCommandResponseText(const Context& ctx, const std::string& id, std::string text) {
    if (auto st = WriteFrameText(ctx, std::move(text)); !st)
        log::linef("❌ Fehler beim Senden der Response: {}", st.error());
    else
        log::linef("✅ Command Response gesendet (ID: {})", id);
}

void Client::sendGameserverResponse(const Context& ctx, const std::string& id, const std::string& action,
                                    const std::string& serverID, bool success, const std::string& errorText) {
    if (auto st = WriteFrame(ctx, response_frame(id, base_payload(action, serverID, success, errorText))); !st)
        log::linef("❌ Fehler beim Senden der Gameserver Response: {}", st.error());
    else
        log::linef("✅ Gameserver Response gesendet (ID: {})", id);
}

void Client::sendVirtualResponse(const Context& ctx, const std::string& id, const std::string& action,
                                 const std::string& serverID, bool success, const std::string& errorText,
                                 const std::string& serverPath) {
    json payload = base_payload(action, serverID, success, errorText);
    payload["server_path"] = serverPath;
    if (auto st = WriteFrame(ctx, response_frame(id, std::move(payload))); !st)
        log::linef("❌ Fehler beim Senden der Virtual Server Response: {}", st.error());
    else
        log::linef("✅ Virtual Server Response gesendet (ID: {})", id);
}

void Client::sendGameserverTaskResponse(const Context& ctx, const std::string& id, const std::string& action,
                                        const std::string& serverID, const std::string& taskID,
                                        const std::string& taskStatus, const std::string& message) {
    json payload{{"action", action},
                 {"server_id", serverID},
                 {"success", true},
                 {"task_id", taskID},
                 {"task_status", taskStatus},
                 {"message", message},
                 {"timestamp", unix_seconds()}};
    if (auto st = WriteFrame(ctx, response_frame(id, std::move(payload))); !st)
        log::linef("❌ Fehler beim Senden der Gameserver Task Response: {}", st.error());
    else
        log::linef("✅ Gameserver Task Response gesendet (ID: {}, Task: {})", id, taskID);
}

}  // namespace korvane::websocket
