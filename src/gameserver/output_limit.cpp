#include "gameserver/output_limit.hpp"

namespace korvane::gameserver {

std::string kuerze(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t n = maxBytes;
    // Not inside a character: back to the first byte of the one cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string out(text.substr(0, n));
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
