#pragma once
// The file manager: list, read, write, delete, create folders, rename,
// remove folder trees and move entries, each confined to a server's file
// root. Every step acts through descriptors opened below the root, so no
// path, link or rename leads outside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace korvane::gameserver {

class Manager;

struct FileInfo {
    std::string Name;
    std::int64_t Size = 0;
    bool IsDir = false;
    std::string Mode;     // "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx"
    std::string ModTime;  // RFC 3339, local time, fraction without trailing zeros
};

// A read returns files up to this size.
inline constexpr std::int64_t kMaxReadBytes = 10485760;
// The ".bak" copy is made in memory and then written like any file, so a
// full disk never leaves half a copy; files above this size (more than the
// largest write the dashboard connection carries) get no copy.
inline constexpr std::int64_t kMaxBackupBytes = 64ll << 20;

// A listed folder: its names are read and sorted at once, the details of
// each entry only when it is visited, so a caller that writes the entries
// out as it goes holds no second copy of them.
class FileListing {
public:
    // Names read (an entry that vanishes before its visit is skipped).
    std::size_t size() const { return names_.size(); }
    // Their bytes together.
    std::size_t nameBytes() const { return nameBytes_; }
    // Calls fn for each entry whose details can be read, in name order;
    // returns how many it got.
    std::size_t forEach(const std::function<void(const FileInfo&)>& fn) const;

private:
    friend Result<FileListing> ReadFolder(const Manager&, const std::string&, const std::string&);
    UniqueFd dir_;
    std::vector<std::string> names_;
    std::size_t nameBytes_ = 0;
};

// The type and permission text of a mode.
std::string modeText(unsigned mode);
// Is the last component of a path one of the protected names?
bool isProtectedFile(const std::string& path);

// The steps of a listing up to its entries (the path rule, the look-up, the
// folder read); HandleFileList collects them.
Result<FileListing> ReadFolder(const Manager& m, const std::string& id, const std::string& path);
// Nothing when the folder yields no entry.
Result<std::optional<std::vector<FileInfo>>> HandleFileList(const Manager& m, const std::string& id,
                                                             const std::string& path);
Result<std::string> HandleFileRead(const Manager& m, const std::string& id, const std::string& path);  // Base64
Status HandleFileWrite(const Manager& m, const std::string& id, const std::string& path, const std::string& content);
Status HandleFileDelete(const Manager& m, const std::string& id, const std::string& path);
// HandleFileDelete as far as it never walks a tree: false, and nothing
// changed, when path is a folder (which HandleFileDelete then removes).
Result<bool> DeleteUnlessFolder(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileCreateDir(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileRename(const Manager& m, const std::string& id, const std::string& path, const std::string& newName);
Status HandleFileRemoveDir(const Manager& m, const std::string& id, const std::string& path);
Status HandleFileMove(const Manager& m, const std::string& id, const std::string& source, const std::string& dest);

}  // namespace korvane::gameserver
