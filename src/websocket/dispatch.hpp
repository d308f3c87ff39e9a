#pragma once
// The command dispatch table: exact command name -> handler.
//
// How a handler joins the table: each handlers_<feature>.cpp defines its
// Client::handleXxx operations and, at file scope, one registrar object:
//
//     namespace {
//     const korvane::websocket::CommandRegistrar registrar{
//         {"gameserver.stop", &korvane::websocket::Client::handleGameserverStop},
//         {"gameserver.restart", &korvane::websocket::Client::handleGameserverRestart},
//     };
//     }
//
// The registrar fills a process-wide registry during static initialisation;
// nothing else in this folder needs to change. A name of the table without a
// registered handler goes to the fallback (plain action on a game server, or
// the unknown-action answer). The library korvane_websocket is linked
// whole-archive (its CMakeLists wraps the archive), so a handlers file whose
// symbols nobody references is still linked in and its registrar runs.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "websocket/client.hpp"

namespace korvane::websocket {

// A command handler: answers the command by itself.
using CommandHandler = std::function<void(Client&, const Context& ctx, const std::string& id,
                                          const nlohmann::json& payload)>;
using HandlerMember = void (Client::*)(const Context&, const std::string&, const nlohmann::json&);
using HandlerMemberNoPayload = void (Client::*)(const Context&, const std::string&);

struct CommandRegistration {
    CommandRegistration(std::string_view name, HandlerMember m);
    CommandRegistration(std::string_view name, HandlerMemberNoPayload m);
    CommandRegistration(std::string_view name, CommandHandler fn);
    std::string_view name;
    CommandHandler fn;
};

// Registers handlers for names of the table (a name outside the table is
// refused with a line on standard error; a second handler for a name
// replaces the first).
class CommandRegistrar {
public:
    CommandRegistrar(std::initializer_list<CommandRegistration> regs);
};

// The 41 command names of the table, in table order.
const std::vector<std::string_view>& CommandNames();

// The registered handler of an exact name, or null.
const CommandHandler* FindCommandHandler(std::string_view name);

}  // namespace korvane::websocket
