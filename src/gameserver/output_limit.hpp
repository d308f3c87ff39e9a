#pragma once
// The bound of an output stream that a container decides and that becomes
// dashboard events and log lines (the init's messages, an install's lines):
// a rate, with the dropped items counted and said, and a size per text.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "gameserver/server.hpp"

namespace korvane::gameserver {

// The marker of a cut text.
inline constexpr std::string_view kGekuerzt = " … [gekürzt]";

// text within maxBytes bytes: cut on a UTF-8 character boundary, the cut
// said by kGekuerzt behind it. A text within the bound stays as it is.
std::string kuerze(std::string_view text, std::size_t maxBytes);

// At most perWindow items per window, counted like the console's lines
// (ConsoleThrottle); what is dropped is counted until it is said, with the
// next item let through or at the stream's end. One per stream; callable
// from any thread.
class AusgabeGrenze {
public:
    struct Werte {
        int proFenster = 20;
        std::chrono::nanoseconds fenster = std::chrono::seconds(1);
        std::size_t maxBytes = 4096;  // per text
    };
    explicit AusgabeGrenze(Werte w, ConsoleThrottle::NowFunc now = {});

    struct Urteil {
        bool durch = false;
        std::int64_t verworfen = 0;  // dropped before this item, to be said first (when durch)
    };
    Urteil Naechste();
    // An item that goes out whatever the rate (it counts all the same).
    Urteil Erzwinge();
    // The rate's answer alone, nothing counted: for a stream that keeps
    // what is over the rate for later and counts what it finally drops.
    bool Frei() { return drossel_.Allow(); }
    // Dropped items not said yet; they count as said afterwards.
    std::int64_t Rest();

    std::string Kuerze(std::string_view text) const { return kuerze(text, werte_.maxBytes); }
    const Werte& werte() const { return werte_; }

private:
    Urteil urteil(bool durch);
    const Werte werte_;
    ConsoleThrottle drossel_;
    std::mutex verworfenMu;  // guards verworfen_
    std::int64_t verworfen_ = 0;
};

}  // namespace korvane::gameserver
