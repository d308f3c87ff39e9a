// Removals of whole trees through the daemon binary: they run off the message
// loop, so a command for another server is answered while a large tree is
// still being removed; the server being emptied takes no other change
// meanwhile, and is free again once the removal has answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// A tree of folders * files empty files below dir.
void makeWideTree(const fs::path& dir, int folders, int files) {
    fs::create_directories(dir);
    korvane::UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top) << dir;
    for (int d = 0; d < folders; ++d) {
        const std::string name = "d" + std::to_string(d);
        ASSERT_EQ(::mkdirat(top.get(), name.c_str(), 0755), 0) << name;
        korvane::UniqueFd sub(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(sub) << name;
        for (int f = 0; f < files; ++f) {
            int fd = ::openat(sub.get(), std::to_string(f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0) << name << "/" << f;
            ::close(fd);
        }
    }
}

// The ids of the command replies in the order they arrived.
std::vector<std::string> replyOrder(const ktest::FakeDashboard& fake) {
    std::vector<std::string> ids;
    for (const auto& f : fake.frames_of_type("command_response")) ids.push_back(f.value("id", ""));
    return ids;
}

std::ptrdiff_t position(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) - ids.begin();
}

using TreeRemovalE2E = ktest::DaemonTest<>;

TEST_F(TreeRemovalE2E, LargeTreesGoOffTheLoopAndHoldOnlyTheirServer) {
    ktest::FilesDaemon d("95");
    const std::string& sid = d.sid;
    const fs::path base = d.dir.path() / "volumes";
    ASSERT_TRUE(d.start()) << d.daemon->output();
    // Another server, laid out after the reconciliation (which keeps only registered ones).
    const std::string other = ktest::pidName("96");
    d.dir.write("volumes/" + other + "/serverfiles/server.cfg", "x");

    const std::string busy = "auf Server " + sid + " läuft bereits eine Löschung — später erneut versuchen";
    struct Case {
        const char* name;
        const char* command;
        fs::path tree;  // what the command removes
        json payload;
    } cases[] = {
        {"rmdir", "gameserver.files.rmdir", d.root / "world", {{"server_id", sid}, {"path", "world"}}},
        {"delete of a folder", "gameserver.files.delete", d.root / "world", {{"server_id", sid}, {"path", "/world"}}},
        {"virtual.delete", "virtual.delete", base / sid, {{"daemon_id", sid}, {"rootserver_id", 7}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeWideTree(c.tree / "big", 100, 600);  // 60,000 files
        d.dir.write("volumes/" + sid + "/serverfiles/keep.txt", "k");

        const std::string removal = d.send(c.command, c.payload);
        const std::string cheap = d.send("gameserver.files.list", {{"server_id", other}});
        const std::string again = d.send(c.command, c.payload);
        const std::string write =
            d.send("gameserver.files.write", {{"server_id", sid}, {"path", "keep.txt"}, {"content", "eA=="}});

        auto listed = d.wait(cheap);
        EXPECT_EQ(listed["success"], true) << listed;
        // The removal is still running: a second one and a change of the same server are refused.
        for (const auto& id : {again, write}) {
            auto refused = d.wait(id);
            EXPECT_EQ(refused["success"], false) << id << " " << refused;
            EXPECT_EQ(refused["error"], busy) << id;
            EXPECT_EQ(refused["server_id"], sid) << id;
        }
        const bool wholeServer = c.tree == base / sid;
        if (!wholeServer) {
            EXPECT_EQ(korvane::read_file(d.root / "keep.txt").value_or(""), "k");
        }

        auto done = d.wait(removal, 120s);
        ASSERT_EQ(done["success"], true) << done << "\n" << d.daemon->output();
        EXPECT_EQ(done["error"], "");
        EXPECT_FALSE(fs::exists(c.tree));
        const auto order = replyOrder(d.fake);
        EXPECT_LT(position(order, cheap), position(order, removal));

        // Free again the moment the removal has answered.
        if (!wholeServer) {
            auto wrote =
                d.call("gameserver.files.write", {{"server_id", sid}, {"path", "keep.txt"}, {"content", "eQ=="}});
            EXPECT_EQ(wrote["success"], true) << wrote;
            EXPECT_EQ(korvane::read_file(d.root / "keep.txt").value_or(""), "y");
        }
        d.fake.clear_frames();
    }

    // A delete of a file stays a plain delete, and a missing folder is still
    // refused with the text it always had.
    d.dir.write("volumes/" + other + "/serverfiles/old.log", "o");
    EXPECT_EQ(d.call("gameserver.files.delete", {{"server_id", other}, {"path", "old.log"}})["success"], true);
    EXPECT_FALSE(fs::exists(base / other / "serverfiles/old.log"));
    auto missing = d.call("gameserver.files.rmdir", {{"server_id", other}, {"path", "nope"}});
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["error"], "verzeichnis existiert nicht: nope");
}

TEST_F(TreeRemovalE2E, UninstallOfALargeServerLetsOthersBeAnswered) {
    ktest::FilesDaemon d("97");
    const std::string& sid = d.sid;
    makeWideTree(d.root / "world", 100, 600);
    ASSERT_TRUE(d.start()) << d.daemon->output();
    const std::string other = ktest::pidName("98");
    d.dir.write("volumes/" + other + "/serverfiles/server.cfg", "x");

    const json payload{{"server_id", sid}, {"rootserver_id", 1}, {"addon_slug", "game"}};
    const std::string removal = d.send("gameserver.uninstall", payload);
    const std::string cheap = d.send("gameserver.files.list", {{"server_id", other}});
    const std::string again = d.send("gameserver.uninstall", payload);

    EXPECT_EQ(d.wait(cheap)["success"], true);
    auto refused = d.wait(again);
    EXPECT_EQ(refused["success"], false) << refused;
    EXPECT_EQ(refused["error"], "auf Server " + sid + " läuft bereits eine Löschung — später erneut versuchen");

    auto done = d.wait(removal, 120s);
    if (done["success"] != true && done.value("error", "").find("container liste fehlgeschlagen") != std::string::npos)
        GTEST_SKIP() << "*** ÜBERSPRUNGEN: Docker-Engine antwortet nicht: " << done.dump();
    ASSERT_EQ(done["success"], true) << done << "\n" << d.daemon->output();
    EXPECT_FALSE(fs::exists(d.dir.path() / "volumes" / sid));
    const auto order = replyOrder(d.fake);
    EXPECT_LT(position(order, cheap), position(order, removal));
}

}  // namespace
