// What a hostile game puts into its own files and console replies, through
// the daemon binary: nesting that would overflow a recursive walk, a key of
// endless parts, a sparse giant of a file and values in a key's way. The
// daemon refuses each, patches the rest and keeps answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "files_daemon.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_rcon.hpp"

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using GameInputE2E = ktest::DaemonTest<>;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST_F(GameInputE2E, DeepFilesLongKeysHugeFilesAndDeepRepliesLeaveTheDaemonAnswering) {
    ktest::FilesDaemon d("93");
    const auto& dir = d.dir;
    const std::string& sid = d.sid;
    const fs::path& root = d.root;
    const std::string deep = "{\"a\":" + nested(300000) + "}";  // 600 kB
    dir.write("volumes/" + sid + "/serverfiles/settings.json", deep);
    dir.write("volumes/" + sid + "/serverfiles/list.json", "[1,2]");
    dir.write("volumes/" + sid + "/serverfiles/keys.json", "{\"a\":\"t\"}");
    dir.write("volumes/" + sid + "/serverfiles/server.properties", "server-port=1\n");
    const fs::path big = root / "big.properties";
    {
        korvane::UniqueFd fd(::open(big.c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_EQ(::ftruncate(fd.get(), 768ll << 20), 0);
    }
    ASSERT_TRUE(d.start()) << d.daemon->output();
    auto& daemon = *d.daemon;
    auto call = [&](const std::string& name, const json& payload) { return d.call(name, payload, 60s); };

    std::string longKey = "k";
    for (int i = 1; i < 400000; ++i) longKey += ".k";
    auto applied = call("gameserver.apply_config",
                        {{"server_id", sid},
                         {"config_files",
                          {{"settings.json", {{"parser", "json"}, {"find", {{"a", 1}}}}},
                           {"list.json", {{"parser", "json"}, {"find", {{"x", 1}}}}},
                           {"keys.json", {{"parser", "json"}, {"find", {{longKey, 1}, {"a.b", 2}, {"c", 3}}}}},
                           {"big.properties", {{"parser", "properties"}, {"find", {{"a", 1}}}}},
                           {"server.properties", {{"parser", "properties"}, {"find", {{"server-port", 27015}}}}}}}});
    EXPECT_EQ(applied["success"], false) << applied;
    // The names first, then each file with its reason.
    EXPECT_TRUE(applied["error"].get<std::string>().starts_with("Config-Patch Fehler: nicht gepatcht: \"big.properties\", \"keys.json\", \"list.json\", \"settings.json\" — ")) << applied;
    EXPECT_EQ(daemon.wait(100ms), std::nullopt) << "the daemon ended";
    const std::string out = daemon.output();
    EXPECT_NE(out.find("Fehler bei settings.json: json parsen fehlgeschlagen: zu tief verschachtelt (mehr als 256 "
                       "Ebenen)"),
              std::string::npos);
    EXPECT_NE(out.find("Fehler bei big.properties: datei lesen fehlgeschlagen: " + big.string() +
                       " ist größer als 20 MiB (805306368 Bytes)"),
              std::string::npos);
    EXPECT_NE(out.find(" übersprungen: mehr als 64 Teile (400000)"), std::string::npos);
    // A key the game would never see refuses its file, the key named.
    EXPECT_NE(out.find("Fehler bei list.json: json: Schlüssel \"x\" nicht gesetzt: der oberste Wert ist kein Objekt (array)"),
              std::string::npos);
    EXPECT_NE(out.find("Fehler bei keys.json: json: Schlüssel \"a.b\" nicht gesetzt: \"a\" ist kein Objekt (string)"),
              std::string::npos);
    EXPECT_EQ(korvane::read_file(root / "settings.json").value(), deep);
    EXPECT_EQ(json::parse(korvane::read_file(root / "list.json").value()), json::parse("[1,2]"));
    EXPECT_EQ(json::parse(korvane::read_file(root / "keys.json").value()), json::parse(R"({"a":"t"})"));
    EXPECT_EQ(korvane::read_file(root / "server.properties").value(), "server-port=27015\n");
    struct stat st{};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 768ll << 20);
    EXPECT_LT(st.st_blocks, 64) << "the sparse file was written back";

    // A console whose player list maps a field nesting 200,000 levels deep.
    std::string reply = R"({"players":[{"name":"A","team":)" + nested(200000) + "}]}";
    ktest::FakeHttpServer console([&](const ktest::FakeHttpServer::Request& r) {
        if (r.target == "/v1/api/players") return ktest::FakeHttpServer::Response{200, reply};
        return ktest::FakeHttpServer::Response{200, "{}"};
    });
    const json status = {{"guild_id", "g1"},
                         {"server_id", sid},
                         {"rcon_password", "geheim"},
                         {"rcon_protocol", "palworld_rest"},
                         {"rcon_host", "127.0.0.1"},
                         {"rcon_port", console.port()},
                         {"command", "/v1/api/players"},
                         {"format", "json"},
                         {"json_path", "players"},
                         {"fields", {{"name", "name"}, {"team", "team"}}}};
    auto refused = call("gameserver.rcon_status", status);
    EXPECT_EQ(refused["success"], false) << refused.dump().substr(0, 2000);
    EXPECT_EQ(refused["parse_error"], "Antwort ist kein gültiges JSON: zu tief verschachtelt (mehr als 256 Ebenen)");
    EXPECT_EQ(refused["raw"], reply);
    EXPECT_EQ(daemon.wait(100ms), std::nullopt) << "the daemon ended";

    // Still answering: the same console with a plain reply.
    reply = R"({"players":[{"name":"A","team":["red"]}]})";
    auto answered = call("gameserver.rcon_status", status);
    EXPECT_EQ(answered["success"], true) << answered;
    EXPECT_EQ(answered["players"], json::parse(R"([{"name":"A","team":"[\"red\"]"}])"));
}

}  // namespace
