#pragma once
// The request of the apply command: which server, which files, and the
// variables its placeholders take from the environment, ports and bind address.
#include <string>

#include <nlohmann/json.hpp>

#include "parser/patcher.hpp"

namespace korvane::parser {

struct ApplyConfigRequest {
    std::string ServerID;       // empty when missing or not a text
    nlohmann::json ConfigFiles;  // the configuration-file object; null when not an object
    Variables Vars;
    std::size_t FileCount() const { return ConfigFiles.is_object() ? ConfigFiles.size() : 0; }

    static ApplyConfigRequest Decode(const nlohmann::json& payload);
};

}  // namespace korvane::parser
