#pragma once
// The slot through which the container start reaches the patcher of a game's
// configuration files (parser::Patcher in patcher.hpp); the game-server
// Manager holds it and the start skips the step while it is null.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"

namespace korvane::parser {

class ConfigFilePatcher {
public:
    virtual ~ConfigFilePatcher() = default;
    // files: file name -> {"parser", "find"}; placeholders "{{NAME}}" in
    // names and values come from env. Each file's failure is logged and the
    // next one treated; nothing is reported to the caller. Ends early when
    // ctx does (the start's stop, the shutdown).
    virtual void ParseConfigFiles(const Context& ctx, const nlohmann::json& files, const std::string& server_dir,
                                  const std::map<std::string, std::string>& env) = 0;
};

}  // namespace korvane::parser
