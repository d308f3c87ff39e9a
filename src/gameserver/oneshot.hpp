#pragma once
// What the one-shot containers of an install (installer container, recipe
// step containers) share: a private staging folder for the script file, the
// line splitting of a terminal stream, and following a started container to
// its end without losing its output or exit code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"
#include "gameserver/services.hpp"

namespace korvane::gameserver {

// The split function of the output scanner: a line ends at "\n", at "\r\n"
// (one end, also when the two bytes arrive in separate reads) and at a lone
// "\r". Gives the bytes consumed and the line (without its end), or nothing
// when more bytes are needed.
std::pair<std::size_t, std::optional<std::string_view>> TrenneZeilen(std::string_view data, bool atEOF);

// Splits a byte stream into lines with TrenneZeilen. A line longer than
// maxLine bytes is cut to its first maxLine bytes and the rest of it is
// skipped up to its line end, so reading goes on. Empty lines are dropped.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLine) : max_(maxLine) {}
    void Feed(std::string_view data, const LineCallback& emit);
    // End of the stream: the last line without its end.
    void Finish(const LineCallback& emit);

private:
    void drain(bool atEOF, const LineCallback& emit);
    std::size_t max_;
    std::string buf_;
    bool skipping_ = false;  // inside the rest of a cut line
};

// The script file of one run in a folder that only this process can reach:
// <staging>/<area> is created (mode 0700) or checked to be a real folder of
// this user with no access for others, and the run gets a fresh mkdtemp
// folder in it. <staging> is the daemon's own folder (PrepareStaging, at
// every start), not a fixed name in a folder every host user may write to;
// TMPDIR only where nothing set it (a test of its own). The destructor removes the
// file and the folder it made, nothing else. A secret (a login file) is
// staged the same way under its own name, mode 0600.
class StagedScript {
public:
    StagedScript() = default;
    StagedScript(StagedScript&&) noexcept;
    StagedScript& operator=(StagedScript&&) = delete;
    ~StagedScript();
    const std::string& Path() const { return file_; }

    // stage fails in the folder step (err.second false) or the write (true).
    struct Failure {
        Error error;
        bool writing = false;
    };
    static std::expected<StagedScript, Failure> Stage(std::string_view area, const std::string& serverID,
                                                      std::string_view content, const char* fileName = "install.sh",
                                                      unsigned mode = 0644);

private:
    std::string dir_;
    std::string file_;
};

// TMPDIR, or "/tmp" when it is unset or empty.
std::string tempRoot();

// Makes dir (mode 0700) the root of every staged file from here on, after
// removing what a run that was killed left there, and what older versions
// left at fixed names in TMPDIR (korvane-steamlogin, korvane-install,
// korvane-schritt, when they are this user's own folders). An empty dir
// goes back to TMPDIR.
Status PrepareStaging(const std::string& dir);

// Where following a container failed.
struct FollowResult {
    std::int64_t exitCode = -1;
    enum class Fail { none, wait } failed = Fail::none;
    std::optional<Error> error;
};

// The output of a created, not yet started container: its own output
// streams, attached before the start so that nothing it prints is missed.
// Not the engine's followed log: once its bounded files rotate, a follow
// repeats lines it has already given. A stream that cannot be opened ends
// the container at once.
Result<std::shared_ptr<docker::Stream>> attachOutput(const Context& ctx, docker::Engine& engine,
                                                     const std::string& containerID);

// Reads the attached output of the started container on a reader task, waits
// for its exit and then for the reader, so no line callback runs after the
// return. The container is not auto-removed: the exit code is read from the
// stopped container, which is removed afterwards (also when ctx ended, which
// kills it).
FollowResult followAndWait(const Context& ctx, docker::Engine& engine, const std::string& containerID,
                           std::shared_ptr<docker::Stream> output, const LineCallback& onLine,
                           std::size_t maxLine);

// The create-body keys every one-shot container of an install shares: its
// labels, no terminal and no standard input (a script that asks reads
// end-of-file instead of waiting for ever), both output channels attached
// (they come back merged, in order, through the attached stream), and a
// HostConfig with the mounts and network that is not auto-removed (we remove
// it once its exit code and output are read), runs with no-new-privileges
// and drops every capability an install does not need (mknod among them), with
// logConfig as its LogConfig (docker::hostLogConfig; none: the engine's own,
// the output is read from the attached streams whatever the driver). The
// caller adds Image, Entrypoint, Cmd, Env and what else it needs.
nlohmann::json oneShotBody(const std::string& serverID, const std::string& guildID, nlohmann::json mounts,
                           const std::string& network, const std::optional<nlohmann::json>& logConfig);

// Force-removes a container with a short context of its own; errors ignored.
void removeContainerQuietly(docker::Engine& engine, const std::string& nameOrID);

}  // namespace korvane::gameserver
