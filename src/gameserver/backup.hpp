#pragma once
// Named backup archives of a server's serverfiles folder, kept below
// <base>/backups/<server id>: make, restore, delete.
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace korvane::gameserver {

class Manager;

struct BackupResult {
    std::string BackupName;  // "backup_name"
    std::string FilePath;    // "file_path" (never sent)
    std::int64_t SizeBytes = 0;  // "size_bytes"
    std::string Duration;    // "duration", rounded to the millisecond
    std::vector<std::string> Skipped;  // "skipped": FIFOs, sockets, devices left out ("./p (FIFO)")
};

// <filesystem.base_directory>/backups/<id>.
std::string backupDir(const Manager& m, const std::string& id);

// Packs the serverfiles folder into <backupDir>/<name>.tar.gz; the archive is
// written under a temporary name and moved into place only when tar ended
// well, so a failed backup leaves an earlier archive of that name intact.
Result<BackupResult> BackupGameserver(const Manager& m, const Context& ctx, const std::string& id,
                                      const std::string& name);
// Refused while the server's container runs; unpacks the archive into a copy
// in the server's folder and swaps it in; a failure leaves the server's files
// as they were.
Status RestoreGameserver(const Manager& m, const Context& ctx, const std::string& id, const std::string& name);
// A missing archive counts as deleted.
Status DeleteBackupArchive(const Manager& m, const std::string& id, const std::string& name);

}  // namespace korvane::gameserver
