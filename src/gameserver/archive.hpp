#pragma once
// What backups and migration archives share: the serverfiles folder of a
// server, the runtime owner, the packer (a descriptor walk that feeds
// libarchive's tar writer) and the restore, in which libarchive reads the
// archive and every entry is made by this code beneath a fresh copy that is
// swapped in place of the old tree only when it is whole.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace korvane::gameserver {

class Manager;
struct Runtime;
namespace docker {
class RuntimeClient;
}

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
Owner runtimeOwner(const Runtime& rt);

// What a packing run wrote, and what it left out.
struct Packed {
    UniqueFd archive;                  // open for reading, at its end
    std::vector<std::string> skipped;  // "./path (FIFO)", ...: entries no restore could make
    // "./path (geändert)", "(verkürzt)", "(verschwunden)": entries that changed
    // or vanished while they were read (only with ChangedFiles::named).
    std::vector<std::string> changed;
};

// What an entry that changes or vanishes while it is read does to a packing run.
enum class ChangedFiles { fail, named };

// The most the regular files of one packed (or unpacked) tree may add up to by
// their sizes, holes included (hard links counted once). Far above any game's real data;
// beyond it only sparse files remain, which pack to nothing yet would keep a
// backup slot busy and expand on any host that unpacks them without holes.
inline constexpr std::int64_t kMaxApparentBytes = std::int64_t{4} << 40;  // 4 TiB

// Packs the folder src into the file name of the folder dirfd as a
// gzip-compressed tar whose members are named "./..." like tar -C src . names
// them: regular files (holes kept as holes: only the file's data regions are
// read), folders, symbolic links (as they are, whatever they point at) and
// hard links. FIFOs, sockets and device nodes are left out and named in
// skipped. The walk goes through descriptors only, never follows a link and
// reaches any depth with a bounded number of open descriptors; the context is
// looked at between entries and between the pieces of one file. The archive
// is written under a temporary name beside and renamed over name only when it
// is whole; every failure removes it ("tar fehlgeschlagen: %w"), also a tree
// above kMaxApparentBytes. A regular file whose size, modification or change
// time differ after it was read from what they were before (and an entry or
// folder that vanished) fails the run at once, naming it, unless changes is
// ChangedFiles::named: then packing goes on (a file that grew is packed up to
// its earlier size, one that shrank filled with zeros), the archive is kept
// and every such entry named in changed.
Result<Packed> PackTreeInto(const Context& ctx, const std::string& src, int dirfd, const std::string& name,
                            ChangedFiles changes = ChangedFiles::fail);

// Tags of the log lines of a restore ("Restore", "Migration-Restore").
struct RestoreLog {
    std::string tag;
};

struct UnpackOptions {
    // Cap on the bytes unpacked; 0 or less: ask the file system for the hard
    // limit of the server folder's project quota (none: no cap).
    std::int64_t limit_bytes = 0;
    // Asked once more right before the swap (a server started meanwhile
    // must not get its tree replaced under it).
    std::function<Status()> may_swap;
};

// Unpacks the gzip-compressed tar on fd into a fresh folder beside
// serverfiles (in the server's own folder, carrying the project id of the
// folder it replaces, so the server's quota counts it), handing every entry
// to owner as it is made, setuid/setgid stripped; then swaps it in place of
// serverfiles (keeping the old folder's owner and mode on the top folder; a
// fresh one gets owner and the mode of the archive's top folder). Files,
// links and folders get the archive's modification times, the folders' once
// the last entry is made, whatever order the archive has. The regular files
// may add up to kMaxApparentBytes by their sizes, as a backup packs them.
// Regular files, folders and symbolic links are made; hard links only onto
// files already made; FIFOs and sockets are skipped and logged; device nodes
// and unknown types refuse the archive. Nothing is written through a link.
// Every failure before the swap removes the copy and leaves serverfiles as it
// was ("backup-archiv ungültig: %w" for an archive that does not read or
// holds a refused entry).
Status UnpackReplacing(const Context& ctx, int archive_fd, const std::string& serverfiles, Owner owner,
                       const RestoreLog& log, const UnpackOptions& opts = {});

// Refuses work on a server's files (then: "wiederherstellen", "installieren",
// "aktualisieren") while the manager holds it as starting, running or
// stopping: "server %s läuft noch (%s): erst stoppen, dann <then>".
Status refuseWhileHeld(const Manager& m, const std::string& id, std::string_view then);
// The same while its runtime container runs, as the engine says, whoever
// started it: "server %s läuft noch (container %.12s): erst stoppen, dann
// <then>". No runtime client: nothing to refuse.
Status refuseWhileContainerRuns(docker::RuntimeClient* rc, const Context& ctx, const std::string& id,
                                std::string_view then);
// Both, the manager's view first.
Status refuseWhileRunning(const Manager& m, const Context& ctx, const std::string& id,
                          std::string_view then = "wiederherstellen");

// Elapsed time rounded to the millisecond, in duration notation.
std::string elapsedText(std::chrono::steady_clock::time_point start);

}  // namespace korvane::gameserver
