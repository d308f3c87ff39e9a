#pragma once
// Frames exchanged with the dashboard: the event envelope `Message`, its
// construction, and the JSON text forms used on the wire and in the offline
// event buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::protocol {

using MessageType = std::string;
// Namespace of an event: "gameserver", "install" or "console".
using Namespace = std::string;

struct AuthInfo {
    std::string Token;    // "token"
    std::string GuildID;  // "guild_id"
    std::string UserID;   // "user_id"
};

// The envelope of an event frame; the keys go on the wire in field order,
// empty optional ones left out.
struct Message {
    MessageType Type;
    std::string ID;
    std::int64_t Timestamp = 0;
    protocol::Namespace Namespace;
    std::string Action;
    nlohmann::json Payload;  // null or an object; left out when it has no keys
    std::optional<AuthInfo> Auth;
    std::optional<bool> Success;
    nlohmann::json Data;  // null or an object; left out when it has no keys
    std::string Error;
};

// Decimal text of the current Unix time in nanoseconds.
std::string generateID();

// A new event: type "event", a fresh id, the time in Unix milliseconds.
Message NewEvent(protocol::Namespace ns, std::string action, nlohmann::json payload);

// The encoded message in field order (no trailing line feed).
nlohmann::ordered_json ToJSON(const Message& m);

// The wire form of a frame: the JSON text followed by one line feed. Plain
// objects (nlohmann::json) come out with their keys in ascending byte order.
// Invalid UTF-8 inside texts is replaced with U+FFFD instead of failing.
std::string EncodeFrame(const nlohmann::json& frame);
std::string EncodeFrame(const nlohmann::ordered_json& frame);
std::string EncodeFrame(const Message& m);

// Reads one incoming message as a JSON object. JSON null gives an empty
// object; anything that is not an object (or not JSON) is an error.
Result<nlohmann::json> DecodeFrame(std::string_view text);

// JSON text of a payload object; null ("absent") gives "{}".
Result<std::string> PayloadToJSON(const nlohmann::json& payload);
// Decodes JSON text into target; an empty text gives an empty object.
Status PayloadFromJSON(std::string_view text, nlohmann::json& target);


}  // namespace korvane::protocol
