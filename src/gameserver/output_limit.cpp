/*
 * Combines a rate limiter with a count of dropped items. The limiter answers before the count's
 * lock is taken; the next item let through, or Rest at the end, hands out the count and sets it to
 * zero.
 */
#include "gameserver/output_limit.hpp"

#include "common/text.hpp"

namespace korvane::gameserver {

std::string kuerze(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::string out(utf8_prefix(text, maxBytes));
    // The marker comes on top of maxBytes.
    out += kGekuerzt;
    return out;
}

AusgabeGrenze::AusgabeGrenze(Werte w, ConsoleThrottle::NowFunc now)
    : werte_(w), drossel_(w.proFenster, w.fenster, std::move(now)) {}

AusgabeGrenze::Urteil AusgabeGrenze::urteil(bool durch) {
    std::lock_guard lk(verworfenMu);
    if (!durch) {
        ++verworfen_;
        return {};
    }
    // After three drops the next item let through gets {true, 3}, the one after it {true, 0}.
    return {true, std::exchange(verworfen_, 0)};
}

AusgabeGrenze::Urteil AusgabeGrenze::Naechste() { return urteil(drossel_.Allow()); }

AusgabeGrenze::Urteil AusgabeGrenze::Erzwinge() {
    (void)drossel_.Allow();
    return urteil(true);
}

std::int64_t AusgabeGrenze::Rest() {
    std::lock_guard lk(verworfenMu);
    return std::exchange(verworfen_, 0);
}

}  // namespace korvane::gameserver
