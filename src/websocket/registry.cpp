#include <algorithm>
#include <stdexcept>
#include <string>

#include "websocket/dispatch.hpp"

namespace korvane::websocket {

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

void Router::Add(std::string_view name, CommandHandler fn) {
    const auto& names = CommandNames();
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw std::logic_error("dispatch: " + std::string(name) + " is no command of the table");
    if (!fn) throw std::logic_error("dispatch: empty handler for " + std::string(name));
    if (!handlers_.emplace(std::string(name), std::move(fn)).second)
        throw std::logic_error("dispatch: second handler for " + std::string(name));
}

const CommandHandler* Router::Find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace korvane::websocket
