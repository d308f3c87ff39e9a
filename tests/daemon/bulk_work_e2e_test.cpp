// Bulk work over many servers through the daemon binary: a nightly burst of
// backups, restores and removals for every server of a host is taken whole
// (each server waits in a place of its own) and every command gets its one
// reply with its outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files_daemon.hpp"
#include "support/daemon_test.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using BulkWorkE2E = ktest::DaemonTest<>;

TEST_F(BulkWorkE2E, ABurstOverThirtyServersIsTakenWhole) {
    ktest::FilesDaemon d("94");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    constexpr int kServers = 30;
    const fs::path base = d.dir.path() / "volumes";
    std::vector<std::string> sids;
    // Laid out after start(), as config_bounds_e2e_test.cpp does with its second server, because
    // the reconciliation keeps only registered ones.
    for (int i = 0; i < kServers; ++i) {
        sids.push_back(d.sid + "0" + std::to_string(i));
        fs::create_directories(base / sids.back() / "serverfiles");
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // any backup reads it. Each server's text differs, which would show a restore from another
        // server's archive.
        std::ofstream(base / sids.back() / "serverfiles" / "world.dat") << "world of " << sids.back();
    }

    // The order of the cases matters: restore needs the archive the backup made, and uninstall
    // removes the folder both work on. payload runs just before its command is sent, check after
    // its reply.
    struct Case {
        const char* command;
        std::function<json(const std::string& sid)> payload;
        std::function<void(const std::string& sid)> check;
    } cases[] = {
        {"gameserver.backup", [](const std::string& sid) { return json{{"server_id", sid}, {"backup_name", "nightly"}}; },
         [&](const std::string& sid) { EXPECT_TRUE(fs::exists(base / "backups" / sid / "nightly.tar.gz")) << sid; }},
        {"gameserver.restore",
         [&](const std::string& sid) {
             // Overwrites the file first, so the check passes only if the restore really put the
             // old text back.
             std::ofstream(base / sid / "serverfiles" / "world.dat") << "changed";
             return json{{"server_id", sid}, {"backup_name", "nightly"}};
         },
         [&](const std::string& sid) {
             std::ifstream f(base / sid / "serverfiles" / "world.dat");
             std::string got((std::istreambuf_iterator<char>(f)), {});
             EXPECT_EQ(got, "world of " + sid);
         }},
        {"gameserver.uninstall",
         [](const std::string& sid) { return json{{"server_id", sid}, {"rootserver_id", 1}, {"addon_slug", "game"}}; },
         [&](const std::string& sid) { EXPECT_FALSE(fs::exists(base / sid)) << sid; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> ids;
        // All 30 commands go out before the first reply is awaited, which makes the burst. The
        // next case starts only when each server has answered and been checked.
        for (const auto& sid : sids) ids.push_back(d.send(c.command, c.payload(sid)));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const json r = d.wait(ids[i], 300s);
            EXPECT_EQ(r["success"], true) << sids[i] << " " << r;
            EXPECT_EQ(r["server_id"], sids[i]);
            c.check(sids[i]);
        }
    }
    // Searches the output of all three bursts for the daemon's refusal of too much work at once.
    EXPECT_EQ(d.daemon->output().find("zu viele gleichzeitige"), std::string::npos) << d.daemon->output();
}

}  // namespace
