#pragma once
// What backups and migration archives share: the serverfiles folder of a
// server, the runtime owner, the host's tar through the process helper, the
// member check of an archive and the restore that swaps a fully unpacked
// tree in place of the old one.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"

namespace korvane::gameserver {

class Manager;

// <volume base>/<id>/serverfiles, else <filesystem.base_directory>/<id>/serverfiles,
// else "weder volumeManager noch config gesetzt".
Result<std::string> serverFilesDir(const Manager& m, const std::string& id);

// filesystem.base_directory, else the runtime volume base; empty when neither.
std::string baseDirectory(const Manager& m);

// system.uid/system.gid, 1000:1000 without a configuration or with a uid of 0 or less.
struct Owner {
    uid_t uid = 1000;
    gid_t gid = 1000;
};
Owner runtimeOwner(const Manager& m);

// Runs "tar -czf - -C dir ." with its output written into out_fd; tar's
// messages go to the daemon's standard error. A tar that could not start is
// the error; its exit status is in the result.
Result<ProcessResult> PackTree(const Context& ctx, const std::string& dir, int out_fd);

// "exit status 2" / "signal: killed": how a failed tar is reported.
Error tarFailure(const ProcessResult& r);

// PackTree into the file name of the folder dirfd, through a temporary file
// beside it that is renamed over name once tar ended well and removed on every
// failure ("tar fehlgeschlagen: %w"). With onWarning set, tar's exit 1 (a file
// changed while it was read) still gives the archive after onWarning ran.
// Returns the archive, open for reading.
Result<UniqueFd> PackTreeInto(const Context& ctx, const std::string& src, int dirfd, const std::string& name,
                              const std::function<void()>& onWarning = {});

// Reads the gzip-compressed tar on fd from its start to its end and checks
// every member before anything is unpacked: the stream must be whole (gzip
// trailer, end-of-archive blocks, header checksums) and every member must be
// a regular file, folder, symbolic or hard link whose name (and link target)
// stays inside the tree: no absolute names, no "..", no links out, no device
// nodes or FIFOs.
Status CheckArchive(int fd);

// Tags of the log lines of a restore ("Restore", "Migration-Restore").
struct RestoreLog {
    std::string tag;
};

// Unpacks the archive on fd beside serverfiles, checking it as CheckArchive
// does while tar unpacks it (without owners); strips setuid/setgid modes,
// hands the tree to owner and only then swaps it in place of serverfiles
// (keeping the old folder's owner and mode on the top folder). Any failure
// before the swap leaves serverfiles as it was ("backup-archiv ungültig: %w"
// for an archive that fails the check).
Status UnpackReplacing(const Context& ctx, int archive_fd, const std::string& serverfiles, Owner owner,
                       const RestoreLog& log);

// Elapsed time rounded to the millisecond, in duration notation.
std::string elapsedText(std::chrono::steady_clock::time_point start);

}  // namespace korvane::gameserver
