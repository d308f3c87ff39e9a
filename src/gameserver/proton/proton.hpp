#pragma once
// Whether a platform label names a Windows game run through Proton.
#include <string_view>

namespace korvane::gameserver::proton {

// True for "windows", "win32", "win64" or "proton", trimmed and in any case.
bool IsWindows(std::string_view platform);

}  // namespace korvane::gameserver::proton
