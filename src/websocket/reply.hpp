#pragma once
// A command as the message loop decodes it, and the reply its handler
// returns. One writer (Client::Answer) turns every reply into its frame, so
// the layouts of all reply frames live in replies.cpp alone.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::websocket {

// One command of the dashboard, decoded once by the message loop.
struct Command {
    std::string id;                 // the frame's "id" when it is text, else empty
    std::string name;               // "command", else the payload's "action"
    const nlohmann::json& payload;  // always an object; lives while the handler runs
    std::string serverID;           // the payload's "server_id" when it is text, else empty
};

// The answer to one command: a reply frame for the writer, or the word that
// the handler's own task writes it (later, or already) through the writer.
class Reply {
public:
    // What the writer logs for a frame that a handler shapes: a failed write
    // as "<failed>: <error>", a good one as sent (nothing when empty).
    struct Log {
        std::string failed;
        std::string sent;
    };
    // Whether a "timestamp" (Unix seconds at the moment of writing) joins the
    // keys; a key of that name already there stays.
    enum class Stamp { none, now };

    // The general reply: "action", "server_id", "success", "error" and
    // "timestamp", then every key of data (an object, else nothing) over them.
    static Reply Response(std::string action, std::string serverID, bool success, std::string error,
                          nlohmann::json data = nullptr);
    // The base keys only.
    static Reply Gameserver(std::string action, std::string serverID, bool success, std::string error);
    // The base keys and "server_path".
    static Reply Virtual(std::string action, std::string serverID, bool success, std::string error,
                         std::string serverPath);
    // A command turned into a queued task: "success" true, "task_id",
    // "task_status" and "message", no "error".
    static Reply Task(std::string action, std::string serverID, std::string taskID, std::string taskStatus,
                      std::string message);

    // Frames that a handler shapes:
    // {"id", "payload", "type": "command_response"}, keys sorted.
    static Reply Payload(nlohmann::json payload, Stamp stamp, Log log);
    // {"id", "type", the keys}, keys sorted; type "command_response" or "response".
    static Reply Flat(std::string type, nlohmann::json keys, Stamp stamp, Log log);
    // {"type": "command_response", "id", "payload"} in this order, the
    // payload in its own order (a stamp goes last).
    static Reply Ordered(nlohmann::ordered_json payload, Stamp stamp, Log log);
    // A whole frame already written as text, in pieces, by a handler that
    // fills a large value into it: its layout comes from frame() of another
    // reply or from OrderedHead. Logged as log says.
    static Reply Text(std::string frame, Log log);
    // The same, logged as the general reply.
    static Reply ResponseText(std::string frame);

    // The handler's own task writes the answer, later or already.
    static Reply Later();

    // What the handler does once the reply was written (or failed to be):
    // the work that must not come before its reply, on the message loop.
    Reply then(std::function<void(const Status& written)> next) &&;

    bool later() const { return layout_ == Layout::later; }
    // True when the reply says its command failed ("success" false).
    bool failed() const;

    // Names the command a text reply answers (its action and server), for
    // standIn; the other layouts carry them in their keys.
    Reply about(std::string action, std::string serverID) &&;
    // The short general reply that goes out in place of this one when it
    // cannot be kept whole for a later session: its action and server,
    // success false, error why.
    Reply standIn(std::string why) const;

    // The frame's text (with its line feed) for the command id; stamps are now.
    std::string frame(const std::string& id, std::int64_t now) const&;
    std::string frame(const std::string& id, std::int64_t now) &&;
    // The ordered layout's text up to its payload, and after it.
    static std::string OrderedHead(const std::string& id);
    static constexpr std::string_view kOrderedTail = "}\n";

    // The writer's log lines for this reply, and the step after it.
    std::string sentLine(const std::string& id) const;
    std::string failedLine() const;
    // What the reply says, for the log when it cannot go out: its success
    // and error, else its size.
    std::string outcome() const;
    const std::function<void(const Status&)>& next() const { return next_; }

private:
    // Who the log lines speak of: one of the four plain replies, or a handler's frame.
    enum class Kind { response, gameserver, virtualServer, task, handler };
    enum class Layout { payload, flat, ordered, text, later };

    Reply(Kind kind, Layout layout) : kind_(kind), layout_(layout) {}
    static Reply Base(Kind kind, std::string action, std::string serverID, bool success, std::string error);
    static Reply Shaped(Layout layout, Stamp stamp, Log log, nlohmann::json body = nullptr);

    Kind kind_;
    Layout layout_;
    bool stamp_ = false;
    std::string type_;              // flat only
    nlohmann::json body_;           // the payload (payload), the keys (flat)
    nlohmann::ordered_json ordered_;
    std::string text_;
    std::string aboutAction_, aboutServer_;  // text only
    Log log_;                       // handler only
    std::function<void(const Status&)> next_;
};

}  // namespace korvane::websocket
