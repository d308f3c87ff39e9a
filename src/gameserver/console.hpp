#pragma once
// Console reader, statistics reader, heartbeat loop and re-attach (the
// Server members are defined in console.cpp).
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::gameserver {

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
