#pragma once
// The patcher of a game's configuration files, run before every container
// start. Not built yet: the game-server Manager holds a
// std::shared_ptr<ConfigFilePatcher> that stays null, and the container start
// leaves the patch step out while it is null.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace korvane::parser {

class ConfigFilePatcher {
public:
    virtual ~ConfigFilePatcher() = default;
    // files: file name -> {"parser", "file", "find"}; placeholders "{{NAME}}" in
    // names and values come from env. Each file's failure is logged and the
    // next one treated; nothing is reported to the caller.
    virtual void ParseConfigFiles(const nlohmann::json& files, const std::string& server_dir,
                                  const std::map<std::string, std::string>& env) = 0;
};

}  // namespace korvane::parser
