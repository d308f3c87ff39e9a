#pragma once
// Moving data in and out of a runtime container: the attached console, logs,
// the exit wait, resource statistics; images and the registry credential.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "gameserver/docker/engine.hpp"

namespace korvane::gameserver::docker {

// Bounds of a console's input. A game that stops reading its console lets
// the engine's buffers fill; its lines then wait here, and a line that does
// not fit is refused at once instead of holding up its sender.
struct ConsoleInputLimits {
    std::size_t maxLines = 64;         // waiting lines, the one being written included
    std::size_t maxBytes = 64 * 1024;  // their bytes with line feeds; also the longest line
    std::chrono::milliseconds writeTimeout{10'000};  // for one line, once it is being written
};

class ConsoleInput;

// The attached console of a container. Reader and Writer are the same
// hijacked connection: one reader, and the console's input, which writes the
// command lines one at a time in the order they were sent.
class ConsoleStream {
public:
    ConsoleStream() = default;
    ConsoleStream(std::shared_ptr<Stream> reader, std::shared_ptr<Stream> writer, std::function<void()> close,
                  ConsoleInputLimits limits = {}, std::string name = {});

    // Hands line and one line feed, unchanged, to the console's input and
    // returns without waiting on the game: written at once when the
    // connection takes it, else queued for the console's own writer, or
    // refused (queue full, line too long, input stalled or ended). A queued
    // line whose write misses the deadline ends the input; later lines are
    // refused with that reason.
    Status SendCommand(std::string_view line) const;
    // Ends the input and closes the connection when a close operation is
    // present. Idempotent.
    void Close() const;

    std::shared_ptr<Stream> Reader;
    std::shared_ptr<Stream> Writer;

private:
    std::function<void()> close_;
    std::shared_ptr<ConsoleInput> input_;
};

struct PullProgressEvent {
    std::string Status;
    std::string Progress;
    std::string ID;
    std::string Error;
};

struct StatsSample {
    std::string ServerID;
    double CPUPercent = 0;
    std::uint64_t MemUsage = 0;
    std::uint64_t MemLimit = 0;
    std::uint64_t NetRx = 0;
    std::uint64_t NetTx = 0;
    std::uint64_t BlockRead = 0;
    std::uint64_t BlockWrite = 0;
    std::chrono::system_clock::time_point Timestamp;
};

struct Zugang {
    std::string Host;
    std::string Benutzer;
    std::string Passwort;
};

// The console stays attached until it is closed or ctx ends.
Result<ConsoleStream> AttachConsole(const Context& ctx, Engine& engine, const std::string& container_id);
// The same, but the engine must answer the attach within limit (an engine
// that takes connections without answering costs one bounded attempt); the
// console then lives with ctx as AttachConsole's does.
Result<ConsoleStream> AttachConsoleWithin(const Context& ctx, Engine& engine, const std::string& container_id,
                                          std::chrono::nanoseconds limit);

// A following log stream (tail <= 0: all lines); ends with the container's
// output or when ctx ends. The caller reads and closes it.
Result<std::unique_ptr<Stream>> StreamLogs(const Context& ctx, Engine& engine, const std::string& container_id,
                                           int tail);
// The last lines of the log, oldest first, without trailing empty entries.
Result<std::vector<std::string>> GetLogs(const Context& ctx, Engine& engine, const std::string& container_id,
                                         int tail);
// Splits log text into lines: at every line feed, trailing empty entries dropped.
std::vector<std::string> splitLogLines(std::string_view text);

struct ExitResult {
    std::int64_t code = -1;
    std::optional<Error> error;
};
// Waits for the container to stop running. Context end: -1 and the context's error.
ExitResult WaitForExit(const Context& ctx, Engine& engine, const std::string& container_id);

using StatsCallback = std::function<void(const StatsSample&)>;
// Follows the statistics stream until it ends or ctx ends (neither is an
// error). openLimit above zero: the engine must answer the stream's request
// within it.
Status StreamStats(const Context& ctx, Engine& engine, const std::string& container_id,
                   const std::string& server_id, const StatsCallback& cb,
                   std::chrono::nanoseconds openLimit = std::chrono::nanoseconds::zero());

// Turns statistics documents into samples; keeps the previous CPU counters.
class StatsCalculator {
public:
    explicit StatsCalculator(std::string server_id) : server_id_(std::move(server_id)) {}
    StatsSample Next(const nlohmann::json& doc);

private:
    std::string server_id_;
    bool have_prev_ = false;
    double prev_total_ = 0;
    double prev_system_ = 0;
};

Status EnsureImage(const Context& ctx, Engine& engine, const std::string& ref);
using PullCallback = std::function<void(const std::string& status, const std::string& progress,
                                        const std::string& id, const std::string& error)>;
Status PullImage(const Context& ctx, Engine& engine, const std::string& ref, bool force, const PullCallback& cb);
// Whether the image exists locally; the engine's not-found is false without error.
Result<bool> imageExists(const Context& ctx, Engine& engine, const std::string& ref);

// Sets (or, with nothing or an empty host or user, clears) the process-wide
// registry credential. Called once at start-up before any pull.
void SetzeRegistryZugang(std::optional<Zugang> zugang);
// The X-Registry-Auth value for a reference, or empty (anonymous pull).
std::string authFuer(const std::string& ref);
// Whether the reference lives on the given registry host.
bool gehoertZu(const std::string& ref, const std::string& host);

// Reads newline-separated JSON documents from a stream, one at a time, with
// memory bounded by one document.
class JsonDocReader {
public:
    explicit JsonDocReader(Stream& s, std::size_t max_doc = 16 << 20) : s_(s), max_(max_doc) {}
    // The next document; nothing at the end of the stream.
    Result<std::optional<nlohmann::json>> Next();

private:
    Stream& s_;
    std::size_t max_;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace korvane::gameserver::docker
