#pragma once
// Console reader, statistics reader, heartbeat loop and re-attach (the
// Server members are defined in console.cpp).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::gameserver {

class ConsoleThrottle;
class Server;

// How the followers of a container (exit watch, console reader, statistics
// reader) wait for the engine after their wait or stream ended while the
// container may still run, as when the engine's connection breaks: a pause
// that doubles from `first` up to `most`, then one look at the container
// that must be answered within `attempt`, again until the engine answers.
// The defaults are the daemon's.
struct EngineRetry {
    std::chrono::nanoseconds first = std::chrono::milliseconds(500);
    std::chrono::nanoseconds most = std::chrono::seconds(15);
    std::chrono::nanoseconds attempt = std::chrono::seconds(10);
};
// Tests shorten them; the daemon never calls this.
void SetEngineRetryForTesting(EngineRetry r);
EngineRetry engineRetry();

// The pauses of one follower: each doubles the next, up to the most; a
// follower whose wait or stream worked again starts from the first.
class RetryPause {
public:
    explicit RetryPause(EngineRetry r = engineRetry()) : r_(r), next_(r.first) {}
    std::chrono::nanoseconds Next() {
        auto d = next_;
        next_ = std::min(next_ * 2, r_.most);
        return d;
    }
    void Reset() { next_ = r_.first; }
    std::chrono::nanoseconds Attempt() const { return r_.attempt; }
    std::chrono::nanoseconds Most() const { return r_.most; }

private:
    EngineRetry r_;
    std::chrono::nanoseconds next_;
};

// What the engine says about a followed container once it answers again.
struct Rejoin {
    enum Kind {
        running,  // it still runs: follow it again
        ended,    // it ended meanwhile, with exitCode
        gone,     // it no longer exists
        left,     // the server's context ended, or its container is no longer this one
    } kind = left;
    std::int64_t exitCode = -1;
};
// Waits with the pauses until the engine answers about container cid of
// server s (never on the first failure alone: a pause comes first). Ends
// early, with `left`, when the server's context ends or the server has
// moved on from cid (stopped, removed, started anew). who names the
// follower in the log.
Rejoin awaitContainer(Server& s, const std::string& cid, RetryPause& pause, std::string_view who);

// A console line with its line end takes at most this many bytes; a longer
// line is cut to its first kMaxConsoleLine - 1 bytes, the rest up to the next
// line feed is dropped, and reading goes on.
inline constexpr std::size_t kMaxConsoleLine = 65536;

// Intervals of the heartbeat loop; the defaults are the daemon's.
struct HeartbeatTimings {
    std::chrono::nanoseconds interval = std::chrono::seconds(30);
    std::chrono::nanoseconds startingPoll = std::chrono::milliseconds(500);
};
// Tests shorten them; the daemon never calls this.
void SetHeartbeatTimingsForTesting(HeartbeatTimings t);
HeartbeatTimings heartbeatTimings();

// What a console sends to the bus in bytes, beside the line throttle: lines
// worth at most `bytes` of JSON text per window (a single larger line passes
// in a window of its own). The defaults are the daemon's.
struct ConsoleByteBudget {
    std::size_t bytes = std::size_t{1} << 20;
    std::chrono::nanoseconds window = std::chrono::seconds(1);
};
// Tests shorten them; the daemon never calls this.
void SetConsoleByteBudgetForTesting(ConsoleByteBudget b);
ConsoleByteBudget consoleByteBudget();

// The bytes a text takes inside a JSON string as the frames are written
// (raw UTF-8, not escaped to ASCII): a quote or a backslash two, a control
// byte its escape (two or six), a valid UTF-8 character its own bytes. A byte
// that is not valid UTF-8 counts as the replacement character that
// sanitize_utf8 makes of it, three (at least what the frame writer makes).
std::size_t jsonTextBytes(std::string_view s);

// The byte budget of one console stream; it alone calls it. The window opens
// with the first line after the last one ended.
class ConsoleByteMeter {
public:
    using Clock = std::chrono::steady_clock;
    explicit ConsoleByteMeter(ConsoleByteBudget b = consoleByteBudget()) : budget_(b) {}
    // Whether a line of that many bytes may be published; counts it when so.
    bool Allow(std::size_t bytes, Clock::time_point now = Clock::now());
    // Whether this window's warning was already given; marks it given.
    bool Warned();

private:
    ConsoleByteBudget budget_;
    std::size_t used_ = 0;
    Clock::time_point windowEnd_{};
    bool warned_ = false;
};

// The two bounds of every console stream towards the dashboard, in this
// order: the line throttle (the server's, or one of the stream's own), then
// the stream's byte budget. A held line does not go out to the viewers; the
// first one held in a window is said, once, with a notice line.
class ConsoleGate {
public:
    explicit ConsoleGate(ConsoleThrottle& lines, ConsoleByteBudget b = consoleByteBudget()) : lines_(lines), bytes_(b) {}
    struct Verdict {
        bool pass = true;
        // Set for the first held line of a window: the line for the viewers
        // and the reason for the log.
        std::string_view notice;
        std::string_view reason;
    };
    // line as it goes out (valid UTF-8).
    Verdict Check(std::string_view line, ConsoleByteMeter::Clock::time_point now = ConsoleByteMeter::Clock::now());

private:
    ConsoleThrottle& lines_;
    ConsoleByteMeter bytes_;
};

// The log of one console's held lines. The first line held after a quiet
// interval is logged at once; the lines held after it are counted, and their
// number is logged once per interval (at the next line after it ends, and at
// the stream's end): a flood writes one log line per interval, not one per
// throttle window.
class HeldLineLog {
public:
    using Clock = std::chrono::steady_clock;
    explicit HeldLineLog(std::string serverID, std::chrono::nanoseconds interval = std::chrono::seconds(10))
        : serverID_(std::move(serverID)), interval_(interval) {}
    // One held line; reason is the gate's when it gives one.
    void Held(std::string_view reason, Clock::time_point now = Clock::now());
    // Any line: logs the count once the interval has ended.
    void Tick(Clock::time_point now = Clock::now());
    // The stream ended: logs the count not yet logged.
    void Finish(Clock::time_point now = Clock::now());

private:
    void sayCount(Clock::time_point now);
    const std::string serverID_;
    const std::chrono::nanoseconds interval_;
    std::optional<Clock::time_point> intervalEnd_;  // set while an interval runs
    Clock::time_point counted_{};                   // the count runs from here
    std::uint64_t held_ = 0;
    std::string reason_;
};

// The line text of a reply built from the console history stays below this
// (a frame may carry 64 MiB; a console view needs far less).
inline constexpr std::size_t kMaxHistoryReplyBytes = std::size_t{4} << 20;

// The newest lines whose JSON text fits into maxBytes, oldest first, each cut
// to a console line's length. When older lines had to go, the first line says
// how many, so the cut shows where the lines are read.
std::vector<std::string> boundHistory(std::vector<std::string> lines, std::size_t maxBytes = kMaxHistoryReplyBytes);

// Splits a console byte stream into lines: a line feed ends a line, one
// carriage return before it is dropped, an over-long line is cut.
class ConsoleLineSplitter {
public:
    // Calls emit(line, cut) for every complete line in data.
    template <class F>
    void Feed(std::string_view data, F&& emit) {
        for (char c : data) {
            if (c == '\n') {
                if (!skipping_) finish(emit, false);
                skipping_ = false;
                line_.clear();
                continue;
            }
            if (skipping_) continue;
            line_ += c;
            if (line_.size() >= kMaxConsoleLine) {
                // No line feed within the limit: cut, drop the rest of this line.
                line_.resize(kMaxConsoleLine - 1);
                finish(emit, true);
                line_.clear();
                skipping_ = true;
            }
        }
    }
    // The last bytes without a line feed.
    template <class F>
    void Finish(F&& emit) {
        if (!skipping_ && !line_.empty()) finish(emit, false);
        line_.clear();
        skipping_ = false;
    }

private:
    template <class F>
    void finish(F& emit, bool cut) {
        if (!cut && !line_.empty() && line_.back() == '\r') line_.pop_back();
        emit(line_, cut);
    }
    std::string line_;
    bool skipping_ = false;
};

}  // namespace korvane::gameserver
