#include <algorithm>
#include <cstdio>
#include <map>

#include "websocket/dispatch.hpp"

namespace korvane::websocket {

namespace {

// Filled during static initialisation by the registrars of the handlers
// files, read afterwards only; a function-local static, so the order in which
// translation units initialise does not matter.
std::map<std::string, CommandHandler, std::less<>>& registry() {
    static std::map<std::string, CommandHandler, std::less<>> handlers;
    return handlers;
}

}  // namespace

const std::vector<std::string_view>& CommandNames() {
    static const std::vector<std::string_view> names{
        "daemon.update",
        "virtual.create",
        "virtual.delete",
        "gameserver.install",
        "gameserver.update",
        "gameserver.start",
        "gameserver.stop",
        "gameserver.restart",
        "gameserver.logs",
        "gameserver.backup",
        "gameserver.restore",
        "gameserver.backup_delete",
        "gameserver.migrate.backup",
        "gameserver.migrate.download",
        "gameserver.migrate.upload",
        "gameserver.migrate.restore",
        "gameserver.migrate.cleanup",
        "gameserver.migrate.upload_http",
        "gameserver.migrate.download_http",
        "rootserver.delete_user",
        "gameserver.uninstall",
        "task:get",
        "task:list",
        "task:cancel",
        "console:attach",
        "console:detach",
        "gameserver.files.list",
        "gameserver.files.read",
        "gameserver.files.write",
        "gameserver.files.delete",
        "gameserver.files.mkdir",
        "gameserver.files.rename",
        "gameserver.files.rmdir",
        "gameserver.files.mv",
        "console:send",
        "gameserver.cleanup_orphaned",
        "sftp.user.sync",
        "sftp.users.replace",
        "gameserver.rcon",
        "gameserver.rcon_status",
        "gameserver.apply_config",
    };
    return names;
}

CommandRegistration::CommandRegistration(std::string_view n, HandlerMember m)
    : name(n), fn([m](Client& c, const Context& ctx, const std::string& id, const nlohmann::json& payload) {
          (c.*m)(ctx, id, payload);
      }) {}

CommandRegistration::CommandRegistration(std::string_view n, HandlerMemberNoPayload m)
    : name(n), fn([m](Client& c, const Context& ctx, const std::string& id, const nlohmann::json&) {
          (c.*m)(ctx, id);
      }) {}

CommandRegistration::CommandRegistration(std::string_view n, CommandHandler f) : name(n), fn(std::move(f)) {}

CommandRegistrar::CommandRegistrar(std::initializer_list<CommandRegistration> regs) {
    const auto& names = CommandNames();
    for (const auto& r : regs) {
        if (std::find(names.begin(), names.end(), r.name) == names.end()) {
            // A programming error; reported where it can be seen even before
            // logging is set up.
            std::fprintf(stderr, "dispatch: %.*s is no command of the table\n", static_cast<int>(r.name.size()),
                         r.name.data());
            continue;
        }
        registry().insert_or_assign(std::string(r.name), r.fn);
    }
}

const CommandHandler* FindCommandHandler(std::string_view name) {
    auto& reg = registry();
    auto it = reg.find(name);
    return it == reg.end() ? nullptr : &it->second;
}

}  // namespace korvane::websocket
