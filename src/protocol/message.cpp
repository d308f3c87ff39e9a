/*
 * Builds event envelopes and turns frames and payloads into JSON text and back. An outgoing
 * Message is encoded by EncodeFrame, which writes the usual event fields straight into a string
 * and leaves messages with auth, success, data or error to ToJSON. Both ways must agree on key
 * names, key order and what is left out, because the fields that are set decide which one runs.
 * Incoming text passes through parse_json_bounded in DecodeFrame and in PayloadFromJSON.
 */
#include "protocol/message.hpp"

#include "common/text.hpp"

namespace korvane::protocol {

using nlohmann::json;
using nlohmann::ordered_json;

std::string generateID() { return std::to_string(unix_nanos()); }

Message NewEvent(protocol::Namespace ns, std::string action, json payload) {
    Message m;
    m.Type = "event";
    m.ID = generateID();
    m.Timestamp = unix_millis();
    m.Namespace = std::move(ns);
    m.Action = std::move(action);
    m.Payload = std::move(payload);
    return m;
}

namespace {
// Null, an empty object, and also an array or a plain value count as having no keys, so such a
// payload is left out of the frame.
bool has_keys(const json& j) { return j.is_object() && !j.empty(); }
}  // namespace

ordered_json ToJSON(const Message& m) {
    ordered_json o;
    // An ordered_json prints its keys in insertion order, so the order of these assignments is the
    // order on the wire.
    o["type"] = m.Type;
    o["id"] = m.ID;
    o["timestamp"] = m.Timestamp;
    if (!m.Namespace.empty()) o["namespace"] = m.Namespace;
    if (!m.Action.empty()) o["action"] = m.Action;
    // The payload keeps its own (sorted) key order inside.
    if (has_keys(m.Payload)) o["payload"] = ordered_json::parse(m.Payload.dump(-1, ' ', false, json::error_handler_t::replace));
    if (m.Auth) {
        // Starting from an explicit object makes an Auth whose three texts are empty come out as
        // {} instead of null.
        ordered_json a = ordered_json::object();
        if (!m.Auth->Token.empty()) a["token"] = m.Auth->Token;
        if (!m.Auth->GuildID.empty()) a["guild_id"] = m.Auth->GuildID;
        if (!m.Auth->UserID.empty()) a["user_id"] = m.Auth->UserID;
        o["auth"] = std::move(a);
    }
    // The test asks whether the optional is set, not for its value, so a success of false is still
    // written.
    if (m.Success) o["success"] = *m.Success;
    if (has_keys(m.Data)) o["data"] = ordered_json::parse(m.Data.dump(-1, ' ', false, json::error_handler_t::replace));
    if (!m.Error.empty()) o["error"] = m.Error;
    return o;
}

std::string EncodeFrame(const json& frame) {
    std::string s = frame.dump(-1, ' ', false, json::error_handler_t::replace);
    // A dump without indentation stays on one line and escapes line feeds inside texts, so this is
    // the only raw line feed in the frame and can mark its end.
    s.push_back('\n');
    return s;
}

std::string EncodeFrame(const ordered_json& frame) {
    std::string s = frame.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    s.push_back('\n');
    return s;
}

std::string EncodeFrame(const Message& m) {
    // Written by hand rather than through an ordered_json copy: events are
    // the bulk of the traffic (console lines), and the payload is already a
    // sorted object that can be dumped as it is.
    std::string s;
    s.reserve(128);
    s += "{\"type\":";
    s += json(m.Type).dump(-1, ' ', false, json::error_handler_t::replace);
    s += ",\"id\":";
    s += json(m.ID).dump(-1, ' ', false, json::error_handler_t::replace);
    s += ",\"timestamp\":";
    s += std::to_string(m.Timestamp);
    if (!m.Namespace.empty()) {
        s += ",\"namespace\":";
        s += json(m.Namespace).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (!m.Action.empty()) {
        s += ",\"action\":";
        s += json(m.Action).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    if (has_keys(m.Payload)) {
        s += ",\"payload\":";
        s += m.Payload.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // A Success of false counts here too. The text built so far is dropped and ToJSON starts again
    // from the envelope.
    if (m.Auth || m.Success || has_keys(m.Data) || !m.Error.empty()) {
        // Rare fields: fall back to the general encoder.
        return EncodeFrame(ToJSON(m));
    }
    // With type "event", id "5", timestamp 7 and nothing else set, the result is
    // {"type":"event","id":"5","timestamp":7} and a line feed.
    s += "}\n";
    return s;
}

Result<json> DecodeFrame(std::string_view text) {
    // Too deep a nesting counts as no JSON: nothing downstream may recurse
    // once per level of a frame from outside.
    json j = parse_json_bounded(text);
    if (j.is_discarded()) return fail("failed to unmarshal JSON", Errc::invalid);
    if (j.is_null()) return json::object();
    if (!j.is_object()) return fail("failed to unmarshal JSON", Errc::invalid);
    return j;
}

Result<std::string> PayloadToJSON(const json& payload) {
    if (payload.is_null()) return std::string("{}");
    try {
        return payload.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return fail_wrap("payload marshal error", Error(e.what()));
    }
}

Status PayloadFromJSON(std::string_view text, json& target) {
    if (text.empty()) {
        target = json::object();
        return ok();
    }
    json j = parse_json_bounded(text);
    if (j.is_discarded()) return fail_wrap("payload unmarshal error", Error("invalid JSON text"));
    if (!j.is_object() && !j.is_null()) return fail_wrap("payload unmarshal error", Error("not a JSON object"));
    // On bad input the function returns before this assignment, so target keeps its former value.
    target = j.is_null() ? json::object() : std::move(j);
    return ok();
}


}  // namespace korvane::protocol
