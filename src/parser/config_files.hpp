#pragma once
// The slot through which the container start reaches the patcher of a game's
// configuration files (parser::Patcher in patcher.hpp); the game-server
// Manager holds it and the start skips the step while it is null.
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"

namespace korvane::parser {

// A file the patch left as it was, as the configuration-file object names
// it, and why.
struct NotPatched {
    std::string file;
    std::string reason;
};

class ConfigFilePatcher {
public:
    virtual ~ConfigFilePatcher() = default;
    // files: file name -> {"parser", "find"}; placeholders "{{NAME}}" in
    // names and values come from env. Each file's failure is logged and the
    // next one treated; the files that failed are given back with their
    // reasons (a missing file and a skipped entry are not among them). Ends
    // early when ctx does (the start's stop, the shutdown).
    virtual std::vector<NotPatched> ParseConfigFiles(const Context& ctx, const nlohmann::json& files,
                                                     const std::string& server_dir,
                                                     const std::map<std::string, std::string>& env) = 0;
};

}  // namespace korvane::parser
