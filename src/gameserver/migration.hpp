#pragma once
// Migration archives: packed to a path the dashboard names (below the base
// directory), read and written as Base64 for WebSocket frames (in pieces,
// never the whole archive beside its text), restored into a server's
// serverfiles folder, removed.
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace korvane::gameserver {

class Manager;

struct MigrationBackupResult {
    std::string FilePath;        // "file_path"
    std::int64_t SizeBytes = 0;  // "size_bytes"
    std::string Checksum;        // "checksum": SHA-256, 64 lower-case hex characters
    std::vector<std::string> Skipped;  // "skipped": FIFOs, sockets, devices left out
    std::vector<std::string> Changed;  // "changed": entries that changed or vanished while they were read
};

struct MigrationContent {
    std::string Base64;
    std::string Checksum;
};

// The largest archive that "gameserver.migrate.download" puts into one frame:
// its Base64 text and the frame around it stay below the 64 MiB message limit.
inline constexpr std::int64_t kMaxFrameArchiveBytes = 47ll * 1024 * 1024;

// An archive path from outside, resolved below the base directory: absolute,
// inside it by whole components; opened only through open_beneath.
struct ArchivePath {
    UniqueFd base;         // the base directory
    std::string rel;       // the path below it
    std::string parent;    // rel's folder ("" for the base itself)
    std::string name;      // rel's last component
    std::string shown;     // the path as given, for log lines and errors
};
Result<ArchivePath> resolveArchivePath(const Manager& m, const std::string& path);

// Opens a regular file below the base for reading (a FIFO or device is refused).
Result<UniqueFd> openArchiveForRead(const ArchivePath& p);
// Creates the parent folders (mode 0750) and opens them.
Result<UniqueFd> makeArchiveParent(const ArchivePath& p);

Result<MigrationBackupResult> CreateMigrationBackup(const Manager& m, const Context& ctx, const std::string& id,
                                                    const std::string& path);
Result<MigrationContent> ReadMigrationBackup(const Manager& m, const Context& ctx, const std::string& path,
                                             std::int64_t max_bytes = kMaxFrameArchiveBytes);
// The same in two steps, for a reply frame that takes the Base64 form as it
// is made: open and size the archive (refusing one above max_bytes), then
// append its Base64 form to out, read and encoded in pieces. Their errors
// are those of ReadMigrationBackup.
struct MigrationSource {
    UniqueFd fd;
    std::int64_t size = 0;       // at opening
    std::int64_t max_bytes = 0;  // a file that grew beyond it fails the read
    std::size_t base64Size() const { return static_cast<std::size_t>((size + 2) / 3 * 4); }
};
Result<MigrationSource> OpenMigrationBackup(const Manager& m, const std::string& path,
                                            std::int64_t max_bytes = kMaxFrameArchiveBytes);
// Returns the checksum of the bytes read.
Result<std::string> AppendMigrationBase64(MigrationSource& src, std::string& out);
Result<std::string> WriteMigrationBackup(const Manager& m, const Context& ctx, const std::string& base64,
                                         const std::string& path);
// expected_checksum: verified before anything is unpacked when not empty.
Status RestoreMigrationBackup(const Manager& m, const Context& ctx, const std::string& id, const std::string& path,
                              const std::string& expected_checksum = {});
Status CleanupMigrationBackup(const Manager& m, const Context& ctx, const std::string& path);

// SHA-256 of a file's content, streamed.
Result<std::string> calculateSHA256(int fd);

}  // namespace korvane::gameserver
