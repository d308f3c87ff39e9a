/*
 * Compares a trimmed, lower-cased platform label with four fixed names; an empty label gives
 * false.
 */
#include "gameserver/proton/proton.hpp"

#include "common/text.hpp"

namespace korvane::gameserver::proton {

bool IsWindows(std::string_view platform) {
    const std::string p = to_lower(trim(platform));
    return p == "windows" || p == "win32" || p == "win64" || p == "proton";
}

}  // namespace korvane::gameserver::proton
