#pragma once
// The configuration-file patcher: resolves placeholders, flattens the wanted
// settings to dotted keys and hands each listed file to its format writer.
// Every file is reached through a descriptor below the server's folder and
// replaced through a temporary file in its own folder.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "parser/config_files.hpp"

namespace korvane::parser {

using Variables = std::map<std::string, std::string>;
// Dotted key -> value text. Ordered, so that a patch always runs the same way.
using FlatKeys = std::map<std::string, std::string>;

// {{NAME}} placeholders replaced from vars (exact name first, then the name
// compared in upper case); unknown ones stay as they are.
std::string ResolveVariables(std::string_view text, const Variables& vars);

// Adds the flat keys of obj under prefix: nested objects give dotted keys,
// texts get their placeholders resolved, other values their text form.
void flattenAndResolve(const nlohmann::json& obj, const std::string& prefix, const Variables& vars, FlatKeys& out);

// One file to patch: the descriptor it is read from (or why it could not be
// opened), the folder that really holds it, its name in that folder, the
// path shown in messages and the state of the file as read (filled when it
// is read).
struct PatchTarget {
    UniqueFd src;
    Error openError;
    UniqueFd dir;
    std::string name;
    std::string path;
    struct stat old{};
    // Set when the write-back was left out because the file in the folder
    // is no longer the one that was read (someone else wrote it meanwhile).
    bool changed = false;
};

// Largest text the patcher reads, counted as the writers count what they
// write back: without the first kFreeIndent blanks of each line's
// indentation (writers.hpp), which a tree never holds. A writer never gives
// back more than this, so whatever the daemon wrote it reads and patches
// again: a minified file written back in the writers' layout stays
// patchable. Every writer holds the whole text and the new text in memory at
// once; no game configuration comes near this.
inline constexpr std::int64_t kMaxConfigFileBytes = 10 * 1024 * 1024;
// Largest file in bytes as stored (indentation, carriage returns, UTF-16 or
// UTF-32 included): the counted text may take twice its count in blanks,
// and a larger (or sparse) file is refused before anything is read.
inline constexpr std::int64_t kMaxConfigFileRawBytes = 2 * kMaxConfigFileBytes;

// How often one file is read and patched when another writer (the file
// manager, the start's patch step, the game) keeps replacing it between the
// patch's read and its write-back; then the file is reported as not patched.
inline constexpr int kPatchAttempts = 5;

// Replaces the target's file by way of a temporary file with a random name
// in the same folder (O_EXCL|O_NOFOLLOW), with the old file's mode, owner and
// group, synced and renamed into place, but only while the name still holds
// the file that was read (same device, inode, size, change and modification
// time to the nanosecond); otherwise nothing is replaced and target.changed
// is set. A failed owner change is logged and does not fail the write.
Status writeFileSafe(PatchTarget& target, std::string_view data);

// A format writer (writers.hpp): the file's text and the keys give the new
// text. The step between the patch's read and its write-back.
using FormatWriter =
    std::function<Result<std::string>(std::string_view text, const FlatKeys& keys, const std::string& path)>;

// Runs the writer that the parser name selects over the target: an unknown
// name fails before anything is read. The patch charges what it can cost to
// the process's budget (budget.hpp) first, waiting under ctx; ctx is looked
// at again between its steps (read, change, write back).
Status schreibe(const Context& ctx, const std::string& parser, PatchTarget& target, const FlatKeys& keys);

struct ConfigurationFile {
    std::string FileName;  // placeholders not resolved yet
    std::string Parser;    // "file" when the entry named none
    nlohmann::json Find;

    // Patches the one file below base. A missing file is a warning, not an
    // error. A file that someone else replaced or changed between the read
    // and the write-back is found and read again, up to kPatchAttempts times,
    // so neither write is lost (but for the window writeFileSafe names).
    Status Parse(const Context& ctx, const std::string& base, const Variables& vars) const;
    // The same with writer in place of the one that Parser names.
    Status Parse(const Context& ctx, const std::string& base, const Variables& vars, const FormatWriter& writer) const;
};

// Patches every file of the configuration-file object below base; each
// file's problem is logged, the others are still patched. Gives the names
// (as the object has them) of the files that failed; a missing file and a
// skipped entry are not among them. Once ctx ends (a stop, the shutdown)
// no further file is begun: the one it ended and those not begun are among
// the failed ones.
std::vector<std::string> ParseConfigFiles(const Context& ctx, const nlohmann::json& files, const std::string& base,
                                          const Variables& vars);
// The same, each failed file with its reason.
std::vector<NotPatched> PatchConfigFiles(const Context& ctx, const nlohmann::json& files, const std::string& base,
                                         const Variables& vars);

// The slot object of the container start.
class Patcher final : public ConfigFilePatcher {
public:
    std::vector<NotPatched> ParseConfigFiles(const Context& ctx, const nlohmann::json& files,
                                             const std::string& server_dir,
                                             const std::map<std::string, std::string>& env) override {
        return PatchConfigFiles(ctx, files, server_dir, env);
    }
};

}  // namespace korvane::parser
