// A config apply on files a game nested deep, through the daemon binary:
// written back, they would grow to hundreds of MiB. They stay as they were,
// the reply names them, the daemon's memory stays small, and the message
// loop answers another server's listing meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/nested_config.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using ConfigBoundsE2E = ktest::DaemonTest<>;

TEST_F(ConfigBoundsE2E, DeepFilesStayAsTheyWereAndTheLoopAnswersMeanwhile) {
    ktest::FilesDaemon d("93");
    ASSERT_TRUE(d.start()) << d.daemon->output();
    // Another server, laid out after the reconciliation (which keeps only registered ones).
    const std::string other = ktest::pidName("94");
    d.dir.write("volumes/" + other + "/serverfiles/server.cfg", "x");

    // About 1.2 MiB and 600 KB; written back whole, some 300 MiB each.
    const std::string yaml = ktest::nestedYaml(2400), jsonText = ktest::nestedJson(1200);
    d.dir.write("volumes/" + d.sid + "/serverfiles/deep.yml", yaml);
    d.dir.write("volumes/" + d.sid + "/serverfiles/deep.json", jsonText);
    d.dir.write("volumes/" + d.sid + "/serverfiles/server.properties", "port=1\n");

    const std::string apply =
        d.send("gameserver.apply_config",
               {{"server_id", d.sid},
                {"config_files",
                 {{"deep.yml", {{"parser", "yaml"}, {"find", {{"name", "x"}}}}},
                  {"deep.json", {{"parser", "json"}, {"find", {{"name", "x"}}}}},
                  {"server.properties", {{"parser", "properties"}, {"find", {{"port", 27015}}}}}}}});
    // Taken after the apply, which works for far longer than a listing of
    // one file takes: answered first, it did not wait for the apply.
    const std::string list = d.send("gameserver.files.list", {{"server_id", other}});
    auto listed = d.wait(list, 120s);
    EXPECT_EQ(listed["success"], true) << listed;
    std::vector<std::string> order;
    for (const auto& f : d.fake.frames_of_type("command_response"))
        if (const std::string id = f.value("id", ""); id == apply || id == list) order.push_back(id);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), list) << "the listing was answered after the apply";

    auto applied = d.wait(apply, 120s);
    EXPECT_EQ(applied["success"], false) << applied;
    // The names first, then each file with its reason.
    EXPECT_TRUE(applied["error"].get<std::string>().starts_with("Config-Patch Fehler: nicht gepatcht: \"deep.json\", \"deep.yml\"" " — ")) << applied;
    EXPECT_EQ(applied["server_id"], d.sid);
    EXPECT_EQ(korvane::read_file(d.root / "deep.yml").value_or(""), yaml);
    EXPECT_EQ(korvane::read_file(d.root / "deep.json").value_or(""), jsonText);
    EXPECT_LE(fs::file_size(d.root / "deep.yml"), 10u << 20);
    EXPECT_EQ(korvane::read_file(d.root / "server.properties").value_or(""), "port=27015\n");
    const std::string out = d.daemon->output();
    // The limit of a file this size: four times it (its own text and the key's).
    EXPECT_NE(out.find(fmt::format("Fehler bei deep.yml: yaml serialisieren fehlgeschlagen: der neue Inhalt wäre "
                                   "größer als {} Bytes, die Datei bleibt unverändert",
                                   4 * (yaml.size() + 5))),
              std::string::npos)
        << out;

    const long hwm = ktest::proc_status_kb(d.daemon->pid(), "VmHWM");
    EXPECT_GT(hwm, 0);
    EXPECT_LT(hwm, 500L * 1024) << "kB peak of the daemon";

    // With nothing to refuse, the reply is the plain success.
    auto fine = d.call("gameserver.apply_config",
                       {{"server_id", d.sid},
                        {"config_files", {{"server.properties", {{"parser", "properties"}, {"find", {{"port", 2}}}}},
                                          {"missing.yml", {{"parser", "yaml"}, {"find", {{"a", 1}}}}}}}});
    EXPECT_EQ(fine["success"], true) << fine;
    EXPECT_EQ(fine["error"], "Config-Dateien erfolgreich gepatcht");
}

}  // namespace
