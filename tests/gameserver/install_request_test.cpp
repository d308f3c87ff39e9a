// Decoding the install payload and what the install derives from it: the
// script's environment, the recipe variables, line ends, the package text.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"
#include "gameserver/install.hpp"
#include "gameserver/install_request.hpp"

using namespace korvane::gameserver;
using json = nlohmann::json;

namespace {

// Taking the payload by value lets each test write it in place as a braced list.
GameserverInstallRequest decode(json p) { return DecodeInstallRequest(p); }

TEST(InstallRequest, IdsAndTypedFields) {
    struct Case {
        json value;
        std::string want;
    };
    // Each value goes in under both ids. The whole float 42.0 becomes "42" without a fraction,
    // text keeps its blanks as in " 17 ", and a boolean or null gives an empty id rather than a
    // failed decode.
    for (const auto& c : std::vector<Case>{{42, "42"}, {42.0, "42"}, {" 17 ", " 17 "}, {true, ""}, {nullptr, ""}}) {
        auto r = decode({{"server_id", c.value}, {"rootserver_id", c.value}});
        EXPECT_EQ(r.ServerID, c.want) << c.value.dump();
        EXPECT_EQ(r.RootserverID, c.want) << c.value.dump();
    }
    // Fields of the wrong type fall back to their empty value: the text "yes" does not count as
    // true, and the array for ports is dropped.
    auto r = decode({{"guild_id", 5}, {"addon_slug", "pal"}, {"run_install", "yes"}, {"reinstall", true},
                     {"ports", json::array()}, {"env_variables", {{"A", 1}}}});
    EXPECT_EQ(r.GuildID, "") << "a number is no guild id";
    EXPECT_EQ(r.AddonSlug, "pal");
    EXPECT_FALSE(r.RunInstall);
    EXPECT_TRUE(r.Reinstall);
    // The type is checked too, because an empty array would also report empty().
    EXPECT_TRUE(r.Ports.is_object() && r.Ports.empty());
    // The number is still a number at this stage; it turns into text only when the install
    // environment is built.
    EXPECT_EQ(r.EnvVariables["A"], 1);
    EXPECT_FALSE(r.GameData);
}

TEST(InstallRequest, PackageReencodedUnlessNull) {
    EXPECT_EQ(decode({{"package", nullptr}}).Package, "");
    EXPECT_EQ(decode(json::object()).Package, "");
    // A text package keeps its JSON quotes, as the value is encoded again and not copied out: four
    // characters become six.
    EXPECT_EQ(decode({{"package", "text"}}).Package, "\"text\"");
    auto obj = decode({{"package", {{"format", "KXPKG_v1"}}}}).Package;
    // Parsing the text again keeps the check free of spacing and key order.
    EXPECT_EQ(json::parse(obj)["format"], "KXPKG_v1");
    // And the install's reading of it.
    EXPECT_FALSE(paketAusNutzlast("")->has_value());
    // The arrow reads through a successful result, so both "" and "null" mean that no package was
    // sent, which is not an error.
    EXPECT_FALSE(paketAusNutzlast("null")->has_value());
    // This is the very text that decode gives above for a package sent as a plain string; here it
    // is refused with an error.
    EXPECT_TRUE(paketAusNutzlast("\"text\"").error().text().starts_with("das mitgeschickte Paket ist unbrauchbar: "));
    EXPECT_TRUE(paketAusNutzlast(R"({"format":"OTHER"})")
                    .error()
                    .text()
                    .starts_with("das mitgeschickte Paket ist unbrauchbar: Paketformat"));
}

TEST(InstallRequest, OlderGameDataShapesNormalised) {
    // This payload has the script under scripts.installation, the images as a map and the
    // variables as a list of objects. The checks below expect the same fields that the newer shape
    // fills.
    auto r = decode({{"server_id", "1"},
                     {"platform", "win64"},
                     {"game_data",
                      {{"scripts", {{"installation", {{"script", "cd /mnt/server/game"}, {"container", "inst:1"},
                                                      {"entrypoint", "bash"}}}}},
                       {"docker_images", {{"x", ""}, {"y", "run:2"}}},
                       {"variables", json::array({{{"env_variable", "MAX"}, {"default_value", "10"}},
                                                  {{"env_variable", "N"}, {"default_value", 5}},
                                                  {{"env_variable", ""}, {"default_value", "x"}},
                                                  {{"default_value", "y"}},
                                                  {{"env_variable", "MAX"}, {"default_value", "12"}}})}}}});
    ASSERT_TRUE(r.GameData);
    // The path stays as written for a script from scripts.installation. The onlyScript case below
    // has the same text under installation.script, and there /mnt/server is replaced by
    // ${INSTALL_DIR}.
    EXPECT_EQ(r.GameData->Installation.ScriptContent, "cd /mnt/server/game");
    EXPECT_EQ(r.GameData->Installation.DockerImage, "inst:1");
    // Five entries shrink to two: the later MAX wins with 12 over 10, the numeric default of N
    // becomes empty text, and the entries with an empty or missing name are dropped.
    EXPECT_EQ(r.GameData->Variables, (json{{"MAX", "12"}, {"N", ""}}));
    // The empty image under x is passed over, so the one under y is taken.
    EXPECT_EQ(r.GameData->DockerImage, "run:2");
    // With no docker_image at the top level, the request takes over the image found in game_data.
    EXPECT_EQ(r.DockerImage, "run:2");
    EXPECT_EQ(r.GameData->Platform, "win64") << "taken from the top level when game_data has none";

    auto top = decode({{"docker_image", "top:1"},
                       {"game_data", {{"docker_image", "gd:1"}, {"platform", "linux"}, {"installation", nullptr},
                                      {"scripts", {{"installation", {{"script", "x"}}}}}}}});
    // An image at the top level wins over the gd:1 in game_data.
    EXPECT_EQ(top.DockerImage, "top:1");
    EXPECT_EQ(top.GameData->Platform, "linux");
    EXPECT_EQ(top.GameData->Installation.ScriptContent, "") << "a present installation leaves scripts unread";

    auto onlyScript = decode({{"game_data", {{"installation", {{"script", "cd /mnt/server/game"}}}}}});
    EXPECT_EQ(onlyScript.GameData->Installation.ScriptContent, "cd ${INSTALL_DIR}/game");

    auto lists = decode({{"game_data", {{"installation", {{"script_content", "echo"},
                                                          {"post_install", json::array({"a", 1, "b"})},
                                                          {"dependencies", json::array({"d"})}}}}}});
    // Entries that are not text are skipped, here the 1, and the others keep their order.
    EXPECT_EQ(lists.GameData->Installation.PostInstall, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lists.GameData->Installation.Dependencies, (std::vector<std::string>{"d"}));
}

TEST(InstallEnv, EntriesInOrderNothingMerged) {
    // PORT is given twice on purpose, as a game variable and as an environment variable, and the
    // two ports come in two shapes, an object and a bare number.
    auto r = decode({{"server_id", "7"},
                     {"addon_slug", "pal"},
                     {"env_variables", {{"max players", 10}, {"PORT", 1000000}}},
                     {"ports", {{"game", {{"port", 27015}}}, {"query", 27016}}},
                     {"game_data", {{"variables", {{"PORT", "x"}}}}}});
    auto env = buildInstallEnv(r);
    // The game variable comes before the environment variables, and both PORT entries stay. A name
    // with a blank is given twice, as written and as MAX_PLAYERS. The number 1000000 is written as
    // 1e+06. Only the port given as an object yields an entry; the bare 27016 yields none.
    const std::vector<std::string> want = {"INSTALL_DIR=/mnt/server", "SERVER_DIR=/mnt/server", "PORT=x",
                                           "PORT=1e+06", "max players=10", "MAX_PLAYERS=10", "GAME_PORT=27015",
                                           "SERVER_ID=7", "ADDON_SLUG=pal"};
    EXPECT_EQ(env, want);

    // A map holds one value per name, so unlike the list above it has to settle the clash over
    // PORT.
    auto vars = installVariablen(r);
    EXPECT_EQ(vars["PORT"], "1e+06") << "environment variables win over game variables";
    EXPECT_EQ(vars["max players"], "10");
}

TEST(InstallScript, LineEndsAndWindowsFragment) {
    // A pair and a lone carriage return each become one line feed, and the empty line at the end
    // is kept.
    EXPECT_EQ(korvane::line_ends_to_lf("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    auto f = protonSetupFragment();
    // The variable must still be there by name, because the shell that runs the fragment fills it
    // in.
    EXPECT_NE(f.find("${INSTALL_DIR}/.proton-ge"), std::string::npos);
    EXPECT_NE(f.find(kProtonFallbackTag), std::string::npos);
    EXPECT_NE(f.find("[Proton] FEHLER: weder curl noch wget verfügbar"), std::string::npos);
    EXPECT_NE(f.find("compatdata/${SRCDS_APPID}"), std::string::npos);
}

}  // namespace
