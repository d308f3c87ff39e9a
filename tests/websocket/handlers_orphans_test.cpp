/*
 * Sends "gameserver.cleanup_orphaned" through the fake dashboard and checks how the list of valid
 * IDs is read and which systemd services count as orphaned. A shell script takes the place of
 * systemctl, so the host's services stay out of the mixed-ID test. The systemd options are set
 * through free functions and outlive a fixture, so each test saves them at the start and puts them
 * back at the end.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "gameserver/orphans.hpp"
#include "harness.hpp"

using namespace korvane;
using namespace wstest;
namespace gs = korvane::gameserver;

namespace {

class Orphans : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first step that can fail, because TearDown runs even after a failed
        // assertion in SetUp and writes this value back.
        saved = gs::GetSystemdOptions();
        h.start();
        ASSERT_TRUE(h.wait_connected());
    }
    void TearDown() override { gs::SetSystemdOptions(saved); }

    json command(const json& payload) {
        const std::string id = fmt::format("o{}", ++serial);
        EXPECT_TRUE(h.fake.send_command(id, "gameserver.cleanup_orphaned", payload));
        auto r = h.fake.wait_frame([&](const json& f) { return f.value("id", "") == id; }, kWait);
        EXPECT_TRUE(r);
        return r.value_or(json::object());
    }
    // A systemctl that lists the given units and records its calls.
    void fakeSystemctl(const std::string& listing) {
        h.tmp.write("listing", listing);
        // Each call appends its arguments to "calls", and only list-units prints the listing. The
        // closing exit 0 matters: for other verbs the bracket test is false and would otherwise
        // leave the script with status 1.
        h.tmp.write("systemctl", "#!/bin/sh\necho \"$*\" >> '" + (h.tmp / "calls").string() +
                                     "'\n[ \"$1\" = list-units ] && cat '" + (h.tmp / "listing").string() +
                                     "'\nexit 0\n");
        ::chmod((h.tmp / "systemctl").c_str(), 0755);
        std::filesystem::create_directories(h.tmp / "units");
        gs::SystemdOptions o;
        o.systemctl = (h.tmp / "systemctl").string();
        o.unitDir = h.tmp / "units";
        gs::SetSystemdOptions(o);
    }

    Harness h;
    gs::SystemdOptions saved;
    int serial = 0;
};

TEST_F(Orphans, MalformedIDsAreRefused) {
    // Text, an object and null are refused, while the empty array in the last test is accepted:
    // the type decides, not the number of IDs.
    for (const json& ids : {json("12"), json::object(), json(nullptr)}) {
        auto r = command({{"valid_mysql_ids", ids}});
        EXPECT_EQ(r["type"], "command_response");
        EXPECT_EQ(r["payload"]["action"], "gameserver.cleanup_orphaned");
        EXPECT_EQ(r["payload"]["success"], false);
        EXPECT_EQ(r["payload"]["error"], "valid_mysql_ids fehlt");
    }
}

TEST_F(Orphans, IDsOfMixedKinds) {
    fakeSystemctl("gameserver-12.service a b c\ngameserver-13.service\ngameserver-14.service\n"
                  "gameserver-0.service\ngameserver-7.service\n");
    // 12, 13.9 -> 13, "14", the number 0; the text "0", "abc" and true give nothing.
    auto r = command({{"valid_mysql_ids", {12, 13.9, "14", "0", "abc", true, 0}}, {"remove_files", "yes"}});
    // An accepted cleanup answers as "response" with success and data at the top level; the
    // refusals above use "command_response" with a payload.
    EXPECT_EQ(r["type"], "response");
    EXPECT_EQ(r["success"], true);
    EXPECT_TRUE(r["timestamp"].is_number_integer());
    // Five units are listed; 12, 13, 14 and 0 are in the valid list, so only 7 is removed.
    EXPECT_EQ(r["data"], (json{{"checked_sqlite", 0},
                               {"removed_sqlite", 0},
                               {"checked_systemd", 5},
                               {"removed_systemd", 1},
                               {"removed_directories", 0},
                               {"errors", json::array()}}));
    // The text "yes" is not taken as a boolean, so remove_files stays false.
    EXPECT_NE(h.logs->text().find("🧹 Cleanup-Parameter: 4 gültige MySQL-IDs, remove_files=false"), std::string::npos);
    EXPECT_NE(h.logs->text().find("Verwaister systemd-Service gefunden: gameserver-7.service (mysql_id=7)"),
              std::string::npos);
}

TEST_F(Orphans, NoSystemdIsReportedAndNothingElseFails) {
    gs::SystemdOptions o;
    // A name that cannot be found makes the listing itself fail; that lands in "errors" while the
    // command still succeeds.
    o.systemctl = "korvane-no-such-systemctl";
    gs::SetSystemdOptions(o);
    auto r = command({{"valid_mysql_ids", json::array()}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["data"]["checked_systemd"], 0);
    ASSERT_EQ(r["data"]["errors"].size(), 1u);
    EXPECT_TRUE(r["data"]["errors"][0].get<std::string>().starts_with(
        "Fehler beim Auflisten der systemd-Services: systemctl list-units failed: "));
    // The connection goes on serving commands.
    auto again = command({{"valid_mysql_ids", json::array()}});
    EXPECT_EQ(again["success"], true);
}

}  // namespace
