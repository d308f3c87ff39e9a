#pragma once
// The file manager: list, read, write, delete, create folders, rename,
// remove folder trees and move entries, each confined to a server's file
// root. Every step acts through descriptors opened below the root, so no
// path, link or rename leads outside it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace korvane::gameserver {

class Manager;

struct FileInfo {
    std::string Name;
    std::int64_t Size = 0;
    bool IsDir = false;
    std::string Mode;     // "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx"
    std::string ModTime;  // RFC 3339, local time, fraction without trailing zeros
};
nlohmann::ordered_json to_json(const FileInfo& f);

// A read returns files up to this size.
inline constexpr std::int64_t kMaxReadBytes = 10485760;

// The type and permission text of a mode.
std::string modeText(unsigned mode);
// Is the last component of a path one of the protected names?
bool isProtectedFile(const std::string& path);

// Nothing when the folder yields no entry.
Result<std::optional<std::vector<FileInfo>>> HandleFileList(const Manager& m, const std::string& id,
                                                             const std::string& path);
Result<std::string> HandleFileRead(const Manager& m, const std::string& id, const std::string& path);  // Base64
Status HandleFileWrite(const Manager& m, const std::string& id, const std::string& path, const std::string& content);
Status HandleFileDelete(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileCreateDir(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileRename(const Manager& m, const std::string& id, const std::string& path, const std::string& newName);
Status HandleFileRemoveDir(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileMove(const Manager& m, const std::string& id, const std::string& source, const std::string& dest);

}  // namespace korvane::gameserver
