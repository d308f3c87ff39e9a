// The file commands, the configuration patch and the backups through the daemon binary:
// the handlers are wired at start-up and act on the server folder the daemon
// resolves from its own configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

TEST(FilesE2E, FileConfigAndBackupCommandsThroughTheDaemon) {
    std::string why;
    if (!ktest::ensure_korvane_user(&why)) GTEST_SKIP() << "system user korvane missing: " << why;
    ktest::FilesDaemon d("91");
    const auto& dir = d.dir;
    const std::string& sid = d.sid;
    const fs::path& root = d.root;
    dir.write("volumes/" + sid + "/serverfiles/server.properties", "# game\nserver-port=1\nmotd=hello\n");
    dir.write("outside.txt", "secret");
    fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload); };

    auto list = call("gameserver.files.list", {{"server_id", sid}});
    ASSERT_EQ(list["success"], true) << list;
    std::vector<std::string> names;
    for (const auto& f : list["data"]["files"]) names.push_back(f["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "server.properties"}));

    EXPECT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "cfg/new.txt"}, {"content", "aGk="}})["success"],
              false);  // its folder does not exist
    ASSERT_EQ(call("gameserver.files.mkdir", {{"server_id", sid}, {"path", "cfg"}})["success"], true);
    ASSERT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "cfg/new.txt"}, {"content", "aGk="}})["success"],
              true);
    EXPECT_EQ(korvane::read_file(root / "cfg" / "new.txt").value(), "hi");
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", sid}, {"path", "cfg/new.txt"}})["data"]["content"], "aGk=");

    // Nothing outside the server's files is read or written.
    EXPECT_EQ(call("gameserver.files.read", {{"server_id", sid}, {"path", "link.txt"}})["success"], false);
    EXPECT_EQ(call("gameserver.files.write", {{"server_id", sid}, {"path", "link.txt"}, {"content", "eA=="}})["success"],
              false);
    EXPECT_EQ(korvane::read_file(dir.path() / "outside.txt").value(), "secret");

    auto applied = call("gameserver.apply_config",
                        {{"server_id", sid},
                         {"config_files", {{"server.properties", {{"parser", "properties"},
                                                                  {"find", {{"server-port", "{{SERVER_PORT}}"}}}}}}},
                         {"env_variables", {{"SERVER_PORT", "27015"}}}});
    EXPECT_EQ(applied["success"], true) << applied;
    EXPECT_EQ(korvane::read_file(root / "server.properties").value(), "# game\nserver-port=27015\nmotd=hello\n");

    // Deleting the link removes the link, not what it points to.
    EXPECT_EQ(call("gameserver.files.delete", {{"server_id", sid}, {"path", "link.txt"}})["success"], true);
    EXPECT_EQ(korvane::read_file(dir.path() / "outside.txt").value(), "secret");

    // Rename, move and folder removal on the daemon's own layout of the base
    // folder (its .passwd and .run folders beside the server's).
    EXPECT_TRUE(fs::is_directory(dir.path() / "volumes" / ".passwd"));
    ASSERT_EQ(call("gameserver.files.mkdir", {{"server_id", sid}, {"path", "old"}})["success"], true);
    EXPECT_EQ(call("gameserver.files.rename", {{"server_id", sid}, {"path", "old"}, {"new_name", "tmp"}})["success"], true);
    EXPECT_EQ(call("gameserver.files.mv", {{"server_id", sid}, {"source_path", "tmp"}, {"dest_path", "cfg/tmp"}})["success"],
              true);
    EXPECT_TRUE(fs::is_directory(root / "cfg" / "tmp"));
    EXPECT_EQ(call("gameserver.files.rmdir", {{"server_id", sid}, {"path", "cfg/tmp"}})["success"], true);
    EXPECT_FALSE(fs::exists(root / "cfg" / "tmp"));

    auto backup = call("gameserver.backup", {{"server_id", sid}, {"backup_name", "daily"}});
    ASSERT_EQ(backup["success"], true) << backup;
    EXPECT_TRUE(fs::exists(dir.path() / "volumes" / "backups" / sid / "daily.tar.gz"));
    EXPECT_EQ(call("gameserver.files.delete", {{"server_id", sid}, {"path", "cfg/new.txt"}})["success"], true);
    EXPECT_FALSE(fs::exists(root / "cfg" / "new.txt"));
    auto restored = call("gameserver.restore", {{"server_id", sid}, {"backup_name", "daily"}});
    ASSERT_EQ(restored["success"], true) << restored;
    EXPECT_EQ(korvane::read_file(root / "cfg" / "new.txt").value(), "hi");
    EXPECT_EQ(call("gameserver.backup_delete", {{"server_id", sid}, {"backup_name", "daily"}})["success"], true);
    EXPECT_FALSE(fs::exists(dir.path() / "volumes" / "backups" / sid / "daily.tar.gz"));
}

}  // namespace
