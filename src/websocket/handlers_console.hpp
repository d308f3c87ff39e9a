#pragma once
// The console commands: "console:attach" starts a live console stream of one
// server, "console:detach" is acknowledged, "console:send" types one line
// into the container's console.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "websocket/handler.hpp"

namespace korvane::websocket {

class ConsoleHandlers : public Handler {
public:
    ConsoleHandlers(Client& session, gameserver::Manager& manager) : Handler(session), manager_(manager) {}
    void Register(Router& r);

    Reply attach(const Context& ctx, const Command& cmd);
    Reply detach(const Context& ctx, const Command& cmd);
    Reply send(const Context& ctx, const Command& cmd);

    Client& session() { return session_; }
    // Removes the server's stream entry while it is still the one of serial,
    // so that a stream's clean-up never removes the entry of a later attach.
    void forget(const std::string& serverID, std::uint64_t serial);
    // Live streams.
    std::size_t streamCount();

private:
    // One live console stream per server.
    struct Stream {
        std::uint64_t serial = 0;
        std::function<void()> stop;  // ends the stream's context
    };

    gameserver::Manager& manager_;
    std::mutex streamsMu_;  // guards streams_
    std::map<std::string, Stream> streams_;
};

}  // namespace korvane::websocket
