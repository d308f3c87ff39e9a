// The bound of a container's output stream: texts cut on a character
// boundary with the cut said, a rate whose dropped items are counted and
// said once, and an install's output events within it.
#include "gameserver/output_limit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gameserver/install.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/runtime.hpp"
#include "support/log_capture.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using namespace std::chrono_literals;

namespace {

// How often s stands in text.
int vorkommen(std::string_view text, std::string_view s) {
    int n = 0;
    for (auto i = text.find(s); i != std::string_view::npos; i = text.find(s, i + 1)) ++n;
    return n;
}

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

// Over the rate an install's lines are neither sent nor logged as they come,
// but a step's last lines go out when it ends (with the percent still new)
// and a line with a new finding goes out after the kept lines before it;
// only the lines that left the tail unsent are counted, said before the next
// line let through and at a step's end; status reports are not bounded; long
// lines are cut.
TEST(InstallAusgabe, RateTailAndFindings) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager m{rt};
    Gesendet gesendet;
    gesendet.bind(m);
    ktest::LogCapture logs;
    {
        InstallAusgabe ausgabe(m, "5", {.proFenster = 2, .fenster = 1h, .maxBytes = 10}, 3);
        auto melde = melderFuer(m, Context::background(), "5", ausgabe);
        melde({.Zeile = "erste Zeile, lang genug", .Prozent = 10});
        melde({.Zeile = "zwei"});
        for (int i = 1; i <= 4; ++i) melde({.Zeile = "weg" + std::to_string(i)});
        melde({.Zeile = "drei", .Befund = "befund"});
        melde({.Zeile = "weg5", .Prozent = 10});
        melde({.Zeile = "weg6", .Prozent = 20});
        melde({.Zeile = "letzte"});
        melde({.Schritt = 2, .Von = 3, .Typ = "steamcmd", .Was = "Spiel"});
        melde({.Zeile = "neu", .Prozent = 20});
    }
    auto line = [](std::string l) { return nlohmann::json{{"what", "install.output"}, {"p", {{"server_id", "5"}, {"line", l}}}}; };
    auto dropped = [&](int n) {
        return line(fmt::format("[KorvDaemon] Install-Output gedrosselt — {} Zeilen verworfen", n));
    };
    auto with = [](nlohmann::json j, const char* key, nlohmann::json v) {
        j["p"][key] = std::move(v);
        return j;
    };
    std::vector<nlohmann::json> want = {
        with(line("erste Zeil … [gekürzt]"), "percent", 10.0),
        line("zwei"),
        dropped(1),  // weg1 has left the tail
        line("weg2"),  // the kept lines before the finding, in order
        line("weg3"),
        line("weg4"),
        with(line("drei"), "finding", "befund"),
        line("weg5"),  // the step's tail; its percent is the last one sent
        with(line("weg6"), "percent", 20.0),
        line("letzte"),
        {{"what", "install.status"},
         {"p",
          {{"server_id", "5"},
           {"phase", "installing_game"},
           {"step", 2},
           {"steps", 3},
           {"step_type", "steamcmd"},
           {"message", "Schritt 2/3: Spiel"}}}},
        with(line("neu"), "percent", 20.0),  // a new step's first percent
    };
    EXPECT_EQ(gesendet.payloads, want);
    // The package road logs a step's tail and its findings, nothing else.
    const std::string log = logs.text();
    for (const char* in : {"   [install] weg5", "   [install] letzte", "   [install] neu",
                           "🔎 [PaketInstall] Befund: befund | drei", "1 Ausgabezeilen verworfen"})
        EXPECT_NE(log.find(in), std::string::npos) << in << "\n" << log;
    for (const char* out : {"erste", "zwei", "weg4"}) EXPECT_EQ(log.find(out), std::string::npos) << out << "\n" << log;
}

// A finding passes the rate once per step: its repeats are ordinary lines,
// kept in the tail and counted when they leave it unsent, so a script that
// prints it without end sends no more than the rate; a new finding still
// passes, after the kept lines printed before it; a new step says each
// finding anew.
TEST(InstallAusgabe, AFindingPassesOncePerStep) {
    std::vector<std::string> sent;
    ktest::LogCapture logs;
    {
        InstallAusgabe ausgabe("5",
                               [&](const nlohmann::json& p) {
                                   sent.push_back(p["line"].get<std::string>() +
                                                  (p.contains("finding") ? "{" + p["finding"].get<std::string>() + "}"
                                                                         : ""));
                               },
                               {.proFenster = 1, .fenster = 1h, .maxBytes = 100}, 3);
        auto gib = [&](std::string_view text, std::string_view befund = {}) {
            ausgabe.Gib({.text = text, .befund = befund});
        };
        gib("a");
        gib("b");
        gib("apt-get 1", "H");
        gib("apt-get 2", "H");
        gib("c");
        gib("steam lost", "K");
        for (int i = 0; i < 1000; ++i) gib("apt-get loop " + std::to_string(i), "H");
        ausgabe.SchrittEnde();
        gib("apt-get again", "H");
        gib("apt-get more", "H");
    }
    const std::string dropped = "[KorvDaemon] Install-Output gedrosselt — ";
    EXPECT_EQ(sent, (std::vector<std::string>{
                        "a", "b", "apt-get 1{H}",         // b was kept, over the rate
                        "apt-get 2", "c", "steam lost{K}",  // the repeat went out as an ordinary line
                        dropped + "997 Zeilen verworfen",   // the loop but its last three lines
                        "apt-get loop 997", "apt-get loop 998", "apt-get loop 999",
                        "apt-get again{H}",  // a new step
                        "apt-get more",      // at the end of the last step
                    }));
    const std::string log = logs.text();
    auto count = [&](std::string_view s) { return vorkommen(log, s); };
    EXPECT_EQ(count("Befund: H | "), 2) << log;
    EXPECT_EQ(count("Befund: K | steam lost"), 1) << log;
    // What was dropped reaches the log as its count, not line by line.
    EXPECT_EQ(count("apt-get loop"), 3) << log;
    EXPECT_EQ(count("997 Ausgabezeilen verworfen"), 1) << log;
}

// A line that went out and into the log is neither sent nor logged again
// with the tail; one that went out unlogged is logged with it.
TEST(InstallAusgabe, TheTailRepeatsNothing) {
    std::vector<std::string> sent;
    ktest::LogCapture logs;
    {
        InstallAusgabe ausgabe("5", [&](const nlohmann::json& p) { sent.push_back(p["line"].get<std::string>()); },
                               {.proFenster = 2, .fenster = 1h, .maxBytes = 100}, 4);
        ausgabe.Gib({.text = "geloggt-a"});
        ausgabe.Gib({.text = "stumm-b", .vor = "[pull] ", .logVor = "   ↳ ", .loggen = false});
        ausgabe.Gib({.text = "spaet-c", .logVor = "   [update] "});
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"geloggt-a", "[pull] stumm-b", "spaet-c"}));
    const std::string log = logs.text();
    auto count = [&](std::string_view s) { return vorkommen(log, s); };
    EXPECT_EQ(count("   [install] geloggt-a"), 1) << log;
    EXPECT_EQ(count("   ↳ stumm-b"), 1) << log;
    EXPECT_EQ(count("   [update] spaet-c"), 1) << log;
}

}  // namespace
