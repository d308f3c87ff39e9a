// The game update's parameters, script and refusals (no engine needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "config/config.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/server_spec.hpp"
#include "gameserver/update.hpp"
#include "support/fake_engine.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
using nlohmann::json;

// The table fixes how loose JSON becomes typed fields. A numeric app id gives its whole-number
// text, so 740 and 740.0 both yield "740", a string passes through, and a boolean yields an empty
// id. validate stays true unless the payload holds a real boolean, so the string "no" does not
// switch it off. In these rows just the one with platform "Proton" expects a Windows update.
TEST(GameUpdate, RequestFromPayload) {
    struct Case {
        json payload;
        std::string app;
        bool validate;
        bool windows;
        // Expected environment after filtering: the STEAM_ entries survive and OTHER is dropped.
        // Values that are not strings become text, so true gives "true" and the number 1000000
        // gives "1e+06".
        std::map<std::string, std::string> env;
    } cases[] = {
        {{{"steam_app_id", 740}}, "740", true, false, {}},
        {{{"steam_app_id", 740.0}, {"validate", false}, {"platform", "Proton"}}, "740", false, true, {}},
        {{{"steam_app_id", "90"}, {"validate", "no"}}, "90", true, false, {}},
        {{{"steam_app_id", true}}, "", true, false, {}},
        {{{"steam_app_id", "1"},
          {"env_variables", {{"STEAM_USER", "u"}, {"STEAM_PASS", 1000000}, {"STEAM_AUTH", true}, {"OTHER", "x"}}}},
         "1",
         true,
         false,
         {{"STEAM_USER", "u"}, {"STEAM_PASS", "1e+06"}, {"STEAM_AUTH", "true"}}},
    };
    for (const auto& c : cases) {
        auto r = updateRequestFromPayload("42", c.payload);
        EXPECT_EQ(r.server_id, "42");
        EXPECT_EQ(r.steam_app_id, c.app) << c.payload.dump();
        EXPECT_EQ(r.validate, c.validate) << c.payload.dump();
        EXPECT_EQ(r.windows, c.windows) << c.payload.dump();
        EXPECT_EQ(r.env, c.env) << c.payload.dump();
        // None of the payloads names a target folder, so the field has to stay empty after
        // decoding.
        EXPECT_TRUE(r.target_dir.empty());
    }
}

// Checks the generated script by substring rather than as a whole, so unrelated lines can change
// without breaking the rows. The words that must be missing carry as much weight as those that
// must be there: "740" may not appear because the app id has to reach the script through
// $UPDATE_APP_ID, not as literal text.
TEST(GameUpdate, ScriptWordsFollowTheRequest) {
    GameserverUpdateRequest base;
    base.steam_app_id = "740";
    base.validate = true;
    struct Case {
        const char* what;
        // Changes a fresh copy of the base request; the generic lambdas in the rows are converted
        // to this one signature.
        std::function<void(GameserverUpdateRequest&)> edit;
        std::vector<std::string> has, lacks;
        // Defaults to false, so just the rows that run with the hoster's login spell it out.
        bool withLogin = false;
    } cases[] = {
        {"defaults", [](auto&) {}, {"ZIEL='/mnt/server'\n", "+app_update \"$UPDATE_APP_ID\"", "validate\n", "+quit",
                                    "+login anonymous", "STEAMCMD=/mnt/server/steamcmd/steamcmd.sh",
                                    "export HOME=\"$(mktemp -d /tmp/kx-steam-home.XXXXXX)\""},
         {"-beta", "windows", "740", "HOME=/mnt/server", "+runscript", "STEAM_PASS"}},
        // With the hoster's login: no SteamCMD from the game's folder, the
        // login only from the read-only file.
        {"login", [](auto&) {},
         {"+runscript /run/kx-steam/login.txt", "STEAMCMD=/opt/kx/steamcmd/steamcmd.sh", "command -v steamcmd"},
         {"/mnt/server/steamcmd", "+login", "STEAM_", "HOME=/mnt/server"}, true},
        {"no validate", [](auto& r) { r.validate = false; }, {}, {"validate\n"}},
        {"branch password alone", [](auto& r) { r.branch_password = "pw"; }, {}, {"-betapassword", "-beta", "pw"}},
        {"branch", [](auto& r) { r.branch = "beta"; }, {"-beta \"$UPDATE_BRANCH\""}, {"'beta'", "+runscript"}},
        // The branch password: the whole update from the command file, and
        // no SteamCMD from the game's folder, also for the anonymous login.
        {"branch with password", [](auto& r) { r.branch = "beta"; r.branch_password = "pw"; },
         {"+login anonymous\nset -- \"$@\" +runscript /run/kx-steam/login.txt\nset -- \"$@\" +quit\n"},
         {"-betapassword", "PASSWORD", "+app_update", "-beta", "validate\n", "/mnt/server/steamcmd"}},
        {"login and branch password", [](auto& r) { r.branch = "beta"; r.branch_password = "pw"; },
         {"+force_install_dir \"$ZIEL\" +runscript /run/kx-steam/login.txt\nset -- \"$@\" +quit\n"},
         {"-betapassword", "+app_update", "+login"}, true},
        {"windows", [](auto& r) { r.windows = true; }, {"+@sSteamCmdForcePlatformType windows"}, {}},
        {"game folder", [](auto& r) { r.target_dir = "/mnt/server/it's"; },
         {"ZIEL='/mnt/server/it'\\''s'", "mkdir -p \"$ZIEL/steamapps\"", "chown -R 4242:4243 /mnt/server || true"}, {}},
    };
    for (const auto& c : cases) {
        // Copying per row keeps one row's edit, such as a branch or a password, out of the next.
        auto r = base;
        c.edit(r);
        // The two numbers come back in the script as the owner in "chown -R 4242:4243". The folder
        // row traces the shell quoting: /mnt/server/it's becomes '/mnt/server/it'\''s', which
        // closes the quote, adds an escaped apostrophe and opens the quote again.
        auto s = buildUpdateScript(4242, 4243, r, c.withLogin);
        // set -e must come directly after the interpreter line, so that a failing command ends the
        // script before later steps run.
        EXPECT_TRUE(s.starts_with("#!/bin/bash\nset -e\n")) << c.what;
        for (const auto& w : c.has) EXPECT_NE(s.find(w), std::string::npos) << c.what << ": " << w;
        for (const auto& w : c.lacks) EXPECT_EQ(s.find(w), std::string::npos) << c.what << ": " << w;
    }
}

// A login line needs both user and password; with one of them missing, or with the user ANONYMOUS
// in capitals, the result is a success holding an empty string. The optional STEAM_AUTH value
// becomes a third quoted word. A quote or line feed is refused because it would end the quoted
// word: "pw\nquit" would put quit on a line of its own, where it reads as a command.
TEST(GameUpdate, SteamLoginFile) {
    struct Case {
        std::map<std::string, std::string> env;
        // Both empty means success with no login line; a filled error means the call has to fail
        // with exactly that text.
        std::string login, error;
    } cases[] = {
        {{}, "", ""},
        {{{"STEAM_USER", "ANONYMOUS"}, {"STEAM_PASS", "secret"}}, "", ""},
        {{{"STEAM_USER", "hoster"}}, "", ""},
        {{{"STEAM_PASS", "secret"}}, "", ""},
        {{{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pass word"}}, "login \"hoster\" \"pass word\"\n", ""},
        {{{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw"}, {"STEAM_AUTH", "AB12C"}},
         "login \"hoster\" \"pw\" \"AB12C\"\n", ""},
        {{{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw\nquit"}}, "",
         "Steam-Zugangsdaten enthalten ein Anführungszeichen oder Steuerzeichen"},
        {{{"STEAM_USER", "hoster"}, {"STEAM_PASS", "p\"w"}}, "",
         "Steam-Zugangsdaten enthalten ein Anführungszeichen oder Steuerzeichen"},
    };
    for (const auto& c : cases) {
        GameserverUpdateRequest r;
        r.env = c.env;
        auto l = buildSteamLogin(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(l);
            EXPECT_EQ(l.error().text(), c.error);
            // A failed result has no value, so the row ends before the dereference below.
            continue;
        }
        ASSERT_TRUE(l) << l.error().text();
        EXPECT_EQ(*l, c.login);
    }
}

// What SteamCMD reads from the command file: the login and, with a branch
// password, the update in the order of the command line it replaces.
TEST(GameUpdate, SteamCommandFile) {
    // One message covers all three values that go quoted into the app_update line, so the rows for
    // app id, branch and password share it.
    const std::string refused = "AppID, Branch oder Branch-Passwort enthalten ein Anführungszeichen oder Steuerzeichen";
    struct Case {
        const char* what;
        std::function<void(GameserverUpdateRequest&)> edit;
        // An empty file without an error means that no command file is needed, as for a branch
        // alone or a branch password without a branch.
        std::string file, error;
    } cases[] = {
        {"anonymous, no branch password", [](auto& r) { r.branch_password = "pw"; }, "", ""},
        {"branch without password", [](auto& r) { r.branch = "beta"; }, "", ""},
        {"login only", [](auto& r) { r.env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw"}}; },
         "login \"hoster\" \"pw\"\n", ""},
        {"branch password", [](auto& r) { r.branch = "beta"; r.branch_password = "b pw"; },
         "app_update \"740\" -beta \"beta\" -betapassword \"b pw\" validate\n", ""},
        {"all of it",
         [](auto& r) {
             // Sets everything at once to pin the line order: login, then the platform, then
             // app_update. Because validate is false here, the update line ends after the
             // password, while the "branch password" row ends with the word validate.
             r.branch = "beta";
             r.branch_password = "bpw";
             r.windows = true;
             r.validate = false;
             r.env = {{"STEAM_USER", "hoster"}, {"STEAM_PASS", "pw"}, {"STEAM_AUTH", "AB12C"}};
         },
         "login \"hoster\" \"pw\" \"AB12C\"\n@sSteamCmdForcePlatformType windows\n"
         "app_update \"740\" -beta \"beta\" -betapassword \"bpw\"\n",
         ""},
        {"quote in password", [](auto& r) { r.branch = "beta"; r.branch_password = "p\"w"; }, "", refused},
        {"line in branch", [](auto& r) { r.branch = "beta\nquit"; r.branch_password = "pw"; }, "", refused},
        {"quote in app id", [](auto& r) { r.steam_app_id = "740\" +quit"; r.branch = "b"; r.branch_password = "pw"; },
         "", refused},
    };
    for (const auto& c : cases) {
        GameserverUpdateRequest r;
        r.steam_app_id = "740";
        r.validate = true;
        c.edit(r);
        // The login is built first and handed on, since buildSteamCommands puts that text at the
        // head of the file. It has to succeed in the refused rows too, which shows that the
        // refusal comes from the second step.
        auto login = buildSteamLogin(r);
        ASSERT_TRUE(login) << c.what;
        auto f = buildSteamCommands(r, *login);
        if (!c.error.empty()) {
            ASSERT_FALSE(f) << c.what;
            EXPECT_EQ(f.error().text(), c.error) << c.what;
            continue;
        }
        ASSERT_TRUE(f) << c.what << ": " << f.error().text();
        EXPECT_EQ(*f, c.file) << c.what;
    }
}

// Walks one request through the checks in their order: each expectation is followed by a repair
// that lets the next check speak. A changed order would surface here as a different message.
TEST(GameUpdate, RefusalsComeBeforeAnyContainer) {
    ktest::TempDir dir;
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    // Built on the same runtime as the updater, so the installation marks asked for here are the
    // ones the update sets and respects.
    Manager m{rt};
    GameUpdate up(*rt);
    GameserverUpdateRequest req;
    req.server_id = "7";
    // Captures by reference, so later changes to req take effect at the next call.
    auto run = [&] { return up.UpdateGameserverViaDocker(Context::background(), nullptr, req); };
    EXPECT_EQ(run().error().text(), "steam_app_id fehlt – Update nur für SteamCMD-Server möglich");
    req.steam_app_id = "740";
    EXPECT_EQ(run().error().text(), "docker client nicht initialisiert");

    // From here on an engine is connected that counts container creations.
    auto engine = std::make_shared<ktest::FakeEngine>();
    ktest::connectTestDocker(*rt, engine, dir.path().string(), "korvane");
    EXPECT_EQ(run().error().text(), "serververzeichnis für 7 existiert nicht – Update setzt eine Installation voraus");
    EXPECT_FALSE(m.IsInstalling("7"));  // the mark went with the failure

    ASSERT_TRUE(m.BeginInstall("7"));
    // The server folder is still missing, yet the answer is about the running installation, so the
    // mark is checked before the folder.
    EXPECT_EQ(run().error().text(), "für server 7 läuft bereits eine Installation/ein Update");
    EXPECT_TRUE(m.IsInstalling("7"));  // the running one keeps its mark
    m.EndInstall("7");

    // An id that would lead out of the base directory has to be refused; the wording of the error
    // is left open.
    req.server_id = "../7";
    EXPECT_FALSE(run());
    EXPECT_EQ(engine->creates.load(), 0);
}

// Applies three payloads in turn to one server, so each step also checks what the earlier ones
// left behind.
TEST(GameUpdate, AutoUpdatePayload) {
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    rt->installServices = std::make_shared<GameUpdate>(*rt);
    Manager m{rt};
    auto s = m.NewServer("7", "gs", "docker");
    // Takes the path of a start command: decode the payload, then merge it into the server's
    // stored setup.
    auto apply = [&](const nlohmann::json& payload) {
        s->Configure(DecodeServerSpec(payload, "7", "server_start", ""), "server_start");
    };
    apply({{"auto_update", true}, {"steam_app_id", 740.0}, {"install_image", "img:1"}});
    // value_or supplies a default spec, so a missing setting is compared like any other instead of
    // reading an empty optional.
    EXPECT_TRUE(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).enabled);
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).steamAppID, "740");
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).installImage, "img:1");
    apply({{"auto_update", "false"}});  // not a boolean: unchanged
    EXPECT_TRUE(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).enabled);
    // The two fields are judged separately: false switches the update off, while the empty id in
    // the same payload is ignored.
    apply({{"auto_update", false}, {"steam_app_id", ""}});
    EXPECT_FALSE(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).enabled);
    EXPECT_EQ(s->Setup()->autoUpdate.value_or(AutoUpdateSpec{}).steamAppID, "740");  // an empty id keeps the stored one
}
