// The bound of a container's output stream: texts cut on a character
// boundary with the cut said, a rate whose dropped items are counted and
// said once, and an install's output events within it.
#include "gameserver/output_limit.hpp"

#include <gtest/gtest.h>

#include "gameserver/install.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

TEST(Kuerze, CutsOnACharacterBoundaryAndSaysIt) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    const std::string said(kGekuerzt);
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc" + said},
        {"", 0, ""},
        {"aä", 2, "a" + said},          // inside the two bytes of "ä"
        {"aä", 3, "aä"},
        {"a€b", 3, "a" + said},         // inside the three bytes of "€"
        {"a€b", 4, "a€" + said},
        {"\xff\xfe\xfd", 2, "\xff\xfe" + said},  // not UTF-8: cut where it is
    };
    for (const auto& c : cases) EXPECT_EQ(kuerze(c.text, c.max), c.want) << c.text << " / " << c.max;
}

TEST(AusgabeGrenze, DroppedItemsAreSaidOnceWithTheNextLetThrough) {
    auto now = std::chrono::steady_clock::now();
    AusgabeGrenze g({.proFenster = 2, .fenster = 1s, .maxBytes = 8}, [&] { return now; });
    auto urteile = [&](int n) {
        std::vector<std::pair<bool, std::int64_t>> out;
        for (int i = 0; i < n; ++i) {
            auto u = g.Naechste();
            out.emplace_back(u.durch, u.verworfen);
        }
        return out;
    };
    using V = std::vector<std::pair<bool, std::int64_t>>;
    EXPECT_EQ(urteile(5), (V{{true, 0}, {true, 0}, {false, 0}, {false, 0}, {false, 0}}));
    // A forced item goes out over the rate and says the count first.
    auto u = g.Erzwinge();
    EXPECT_TRUE(u.durch);
    EXPECT_EQ(u.verworfen, 3);
    EXPECT_EQ(urteile(1), (V{{false, 0}}));
    now += 1100ms;  // a new window
    EXPECT_EQ(urteile(3), (V{{true, 1}, {true, 0}, {false, 0}}));
    EXPECT_EQ(g.Rest(), 1);
    EXPECT_EQ(g.Rest(), 0);
}

// The events a manager sends, recorded.
struct Gesendet {
    std::mutex mu;
    std::vector<nlohmann::json> payloads;
    void bind(Manager& m) {
        m.services().events->Bind([this](const Context&, const std::string& ns, const std::string& action,
                                         const nlohmann::json& p) {
            std::lock_guard l(mu);
            payloads.push_back(nlohmann::json{{"what", ns + "." + action}, {"p", p}});
            return ok();
        });
    }
};

// Over the rate an install's lines are neither sent nor logged; their number
// goes out as a line before the next one let through and at the end; status
// reports are not bounded; long lines are cut.
TEST(InstallAusgabe, LinesWithinRateAndSize) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    Gesendet gesendet;
    gesendet.bind(m);
    {
        InstallAusgabe ausgabe(m, "5", {.proFenster = 2, .fenster = 1h, .maxBytes = 10});
        auto melde = melderFuer(m, Context::background(), "5", ausgabe);
        melde({.Zeile = "erste Zeile, lang genug", .Prozent = 10});
        melde({.Zeile = "zwei", .Befund = "befund"});
        for (int i = 0; i < 5; ++i) melde({.Zeile = "weg"});
        melde({.Schritt = 2, .Von = 3, .Typ = "steamcmd", .Was = "Spiel"});
    }
    std::vector<nlohmann::json> want = {
        {{"what", "install.output"}, {"p", {{"server_id", "5"}, {"line", "erste Zeil … [gekürzt]"}, {"percent", 10.0}}}},
        {{"what", "install.output"}, {"p", {{"server_id", "5"}, {"line", "zwei"}, {"finding", "befund"}}}},
        {{"what", "install.status"},
         {"p",
          {{"server_id", "5"},
           {"phase", "installing_game"},
           {"step", 2},
           {"steps", 3},
           {"step_type", "steamcmd"},
           {"message", "Schritt 2/3: Spiel"}}}},
        {{"what", "install.output"},
         {"p", {{"server_id", "5"}, {"line", "[KorvDaemon] Install-Output gedrosselt — 5 Zeilen verworfen"}}}},
    };
    EXPECT_EQ(gesendet.payloads, want);
}

}  // namespace
