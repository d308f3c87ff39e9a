// The install entry against the real engine: a package recipe with script
// and stand-in SteamCMD steps, the shared depot cache lock, and the script
// road with its guard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "gameserver/docker/engine.hpp"
#include "support/runtime_setup.hpp"
#include "gameserver/install.hpp"
#include "gameserver/install_request.hpp"
#include "gameserver/manager.hpp"
#include "gameserver/schritt_container.hpp"
#include "gameserver/server_spec.hpp"
#include "install_image.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Drives InstallGameserverViaDocker with real containers and compares the returned Status with the
// files on disk, the recorded events and the server's state. Requests start as JSON and pass
// through DecodeInstallRequest, for package recipes and plain script installs alike. The fixture
// binds an event sink before any install runs, and tests read it back per server with eventsOf.
// Server ids are base plus a letter of their own, which keeps the tests' folders, containers and
// events apart.
std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    // A file that could not be opened inserts nothing, so the result is an empty string and the
    // comparison in the test fails.
    s << f.rdbuf();
    return s.str();
}

// Holds one Manager on a runtime wired to the test engine, with server folders under tmp/volumes.
// Installs may run on several threads at once, so events is touched only under mu.
class InstallDocker : public ktest::DockerTest<ktest::InstallImage> {
protected:
    void SetUp() override {
        DockerTest::SetUp();
        if (!Ready()) return;
        ktest::connectTestDocker(*rt, engine_, tmp / "volumes");
        rt->events->Bind([this](const Context&, const std::string& ns, const std::string& action, const json& p) {
            std::lock_guard lk(mu);
            events.push_back({{"ns", ns}, {"action", action}, {"payload", p}});
            return ok();
        });
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    fs::path serverfiles(const std::string& id) { return tmp / "volumes" / id / "serverfiles"; }
    // Returns a copy made under the lock, so callers can walk it freely. Reading a key from a
    // const json requires that it exists, so each recorded payload must carry server_id.
    std::vector<json> eventsOf(const std::string& id) {
        std::lock_guard lk(mu);
        std::vector<json> out;
        for (const auto& e : events)
            if (e["payload"]["server_id"] == id) out.push_back(e);
        return out;
    }
    // Builds a recipe request around the given steps. The image name is split at its first colon,
    // so "korvane-test/install:p77" would give the ref "korvane-test/install" and the tag "p77"; a
    // registry with a port in the name would split wrongly. GREETING is set in both env_variables
    // and game_data, and the recipe test expects "hallo", so env_variables wins. PLAYERS comes
    // from game_data alone.
    GameserverInstallRequest packageRequest(const std::string& id, json steps) {
        json p{{"server_id", id},
               {"guild_id", "g1"},
               {"addon_slug", "kxgame"},
               {"env_variables", {{"GREETING", "hallo"}, {"BRANCH", "beta1"}}},
               {"game_data", {{"variables", {{"GREETING", "overridden"}, {"PLAYERS", 1000000}}}}},
               {"package",
                {{"format", "KXPKG_v1"},
                 {"identity", {{"slug", "kxgame"}, {"version", "3"}}},
                 {"image", {{"ref", testImage().substr(0, testImage().find(':'))}, {"tag", testImage().substr(testImage().find(':') + 1)}}},
                 {"install", {{"steps", steps}}}}}};
        return DecodeInstallRequest(p);
    }
    Status install(const GameserverInstallRequest& r) {
        return InstallGameserverViaDocker(mgr, Context::background().with_timeout(std::chrono::seconds(120)), r);
    }

    // Must stay above mgr: members are initialised in declaration order, and mgr is built from rt.
    std::shared_ptr<Runtime> rt = std::make_shared<Runtime>();
    Manager mgr{rt};
    ktest::TempDir tmp;
    std::string base = ktest::pidName("in");
    std::mutex mu;
    std::vector<json> events;
};

TEST_F(InstallDocker, PackageRecipeRunsEachStepInItsOwnContainer) {
    const std::string id = base + "p";
    fs::create_directories(serverfiles(id));
    std::ofstream(serverfiles(id) / "old.cfg") << "x";  // beside the contract
    // Registered before the install so that the state and image it leaves on the server can be
    // checked at the end.
    auto s = Server::NewServer(id, "gs", "docker", {});
    mgr.Add(s);

    // The first script has "\r\n" line ends and merely echoes an apt-get command, which is enough
    // for the system package finding. The third step succeeds only if it sees the file written by
    // the second, so the game folder must carry over between containers. It has no description, so
    // its status line falls back to the type.
    auto r = packageRequest(
        id, json::array({{{"type", "script"},
                          {"description", {{"de", "Vorbereiten"}}},
                          {"script", "echo \"greet=$GREETING players=$PLAYERS home=$HOME id=$KX_SERVER_ID\" > "
                                     "\"$KX_GAME_DIR/step1.txt\"\r\necho 'apt-get install nothing'\r\n"}},
                         {{"type", "steamcmd"}, {"app", 5}, {"branch", "{{ branch }}"}, {"target", "bin"}},
                         {{"type", "script"}, {"script", "test -f \"$KX_GAME_DIR/bin/steam-app.txt\" && echo seen"}}}));
    auto st = install(r);
    ASSERT_TRUE(st) << st.error().text();

    const std::string R = "/home/container";
    // The number 1000000 from the JSON reaches the script as "1e+06".
    EXPECT_EQ(slurp(serverfiles(id) / "game" / "step1.txt"),
              "greet=hallo players=1e+06 home=" + R + "/data id=" + id + "\n");
    EXPECT_EQ(slurp(serverfiles(id) / "game" / "bin" / "steam-app.txt"), "5\n");
    // The SteamCMD step gets the shared depot cache as its home, unlike the script step above,
    // whose home is the data folder.
    EXPECT_EQ(slurp(serverfiles(id) / "game" / "bin" / "steam-home.txt"), "HOME=/mnt/steamcache\n");
    struct stat sb{};
    ASSERT_EQ(::stat((serverfiles(id) / "game" / "step1.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 1000u) << "files go back to the runtime user";
    for (int n = 1; n <= 3; ++n)
        EXPECT_FALSE(engine_->ContainerInspect(Context::background(), schrittContainerName(id, std::to_string(n))));

    auto ev = eventsOf(id);
    std::vector<std::string> statuses, lines, findings;
    std::vector<double> percents;
    for (const auto& e : ev) {
        const auto& p = e["payload"];
        if (e["action"] == "status") statuses.push_back(p["message"]);
        if (e["action"] == "output") {
            lines.push_back(p["line"]);
            if (p.contains("finding")) findings.push_back(p["finding"]);
            if (p.contains("percent")) percents.push_back(p["percent"]);
        }
    }
    // Fatal, since the checks below index into statuses; one image message plus one per step makes
    // four.
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[0], "Laufzeit-Image wird geholt (" + testImage() + ")...");
    EXPECT_EQ(statuses[1], "Schritt 1/3: Vorbereiten");
    EXPECT_EQ(statuses[2], "Schritt 2/3: steamcmd");
    EXPECT_EQ(statuses[3], "Schritt 3/3: script");
    EXPECT_EQ(percents, (std::vector<double>{45.2, 100})) << "a repeated value is sent once";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "seen"), lines.end());
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("{"); }))
        << "the app information dump stays silent";
    // Two findings concern the missing reason, for steps 1 and 3 only, as step 2 is no script. The
    // package finding and the one for old.cfg follow in that order.
    ASSERT_EQ(findings.size(), 4u);
    EXPECT_EQ(findings[0], "Schritt 1 (script): der Notausgang ist ohne Begründung (reason fehlt)");
    EXPECT_EQ(findings[1], "Schritt 3 (script): der Notausgang ist ohne Begründung (reason fehlt)");
    EXPECT_TRUE(findings[2].starts_with("das Skript installiert Systempakete"));
    EXPECT_EQ(findings[3],
              "Altbestand: 1 Einträge liegen neben dem Verzeichnisvertrag und werden nicht mehr benutzt (old.cfg)");
    EXPECT_EQ(s->State(), StateOffline);
    EXPECT_EQ(s->Setup()->image.value_or(""), testImage());
    EXPECT_FALSE(mgr.IsInstalling(id));
}

TEST_F(InstallDocker, FailingRecipeStillHandsFilesBack) {
    const std::string id = base + "f";
    auto r = packageRequest(id, json::array({{{"type", "script"}, {"script", "touch \"$KX_GAME_DIR/partial\""}},
                                             {{"type", "steamcmd"}, {"app", 13}},
                                             {{"type", "script"}, {"script", "touch \"$KX_GAME_DIR/never\""}}}));
    auto st = install(r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "Schritt 2/3 (steamcmd) endete ohne Fehlercode, aber die Ausgabe sagt: SteamCMD hat nie \"Success! App "
              "…\" gemeldet — die Dateien sind unvollständig");
    EXPECT_FALSE(fs::exists(serverfiles(id) / "game" / "never"));
    struct stat sb{};
    ASSERT_EQ(::stat((serverfiles(id) / "game" / "partial").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 1000u);

    // The same id installs again after the failure, so the failed run must have released its
    // guard. This time the exit code itself is the reason.
    auto failing = packageRequest(id, json::array({{{"type", "script"}, {"script", "exit 3"}}}));
    EXPECT_EQ(install(failing).error().text(), "Schritt 1/1 (script) gescheitert: Schritt endete mit Code 3");
}

TEST_F(InstallDocker, DepotCacheStepsOfTwoInstallsNeverOverlap) {
    // These ids are never added to mgr; an install also has to succeed without a registered
    // server.
    auto a = packageRequest(base + "a", json::array({{{"type", "steamcmd"}, {"app", 21}}}));
    auto b = packageRequest(base + "b", json::array({{{"type", "steamcmd"}, {"app", 22}}}));
    auto fa = std::async(std::launch::async, [&] { return install(a); });
    auto fb = std::async(std::launch::async, [&] { return install(b); });
    auto ra = fa.get(), rb = fb.get();
    ASSERT_TRUE(ra) << ra.error().text();
    ASSERT_TRUE(rb) << rb.error().text();
    auto order = slurp(tmp / "volumes" / ".steamcache" / "order");
    EXPECT_TRUE(order == "start 21\nend 21\nstart 22\nend 22\n" || order == "start 22\nend 22\nstart 21\nend 21\n")
        << order;
}

TEST_F(InstallDocker, ScriptRoadWithGuard) {
    const std::string id = base + "s";
    auto s = Server::NewServer(id, "gs", "docker", {});
    mgr.Add(s);
    // The expected environment below shows the mapping: "max players" becomes MAX_PLAYERS=10 and
    // the port named game becomes GAME_PORT=27015. The script mixes "\r\n" with a lone "\r"; both
    // must act as line ends, or "echo done" would stick to the file name before it. Its sleep
    // keeps the first install busy while the second one tries.
    json p{{"server_id", id},
           {"guild_id", "g1"},
           {"addon_slug", "old"},
           {"docker_image", "runtime/image:1"},
           {"env_variables", {{"max players", 10}}},
           {"ports", {{"game", {{"port", 27015}}}}},
           {"game_data",
            {{"installation", {{"docker_image", testImage()}, {"post_install", json::array({"a", "b"})},
                               {"script_content", "sleep 2\r\nenv | sort > /mnt/server/env.txt\recho done\n"}}},
             {"platform", "linux"}}}};
    auto r = DecodeInstallRequest(p);
    auto first = std::async(std::launch::async, [&] { return install(r); });
    // Without this wait the second call could take the guard first, and the refusal would hit the
    // wrong install.
    ASSERT_TRUE(ktest::eventually([&] { return mgr.IsInstalling(id); }, std::chrono::seconds(10)));
    auto second = install(r);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "installation für server " + id + " läuft bereits");
    auto st = first.get();
    ASSERT_TRUE(st) << st.error().text();

    auto env = slurp(serverfiles(id) / "env.txt");
    for (const char* want : {"INSTALL_DIR=/mnt/server\n", "MAX_PLAYERS=10\n", "GAME_PORT=27015\n",
                             "ADDON_SLUG=old\n", "SERVER_ID="})
        EXPECT_NE(env.find(want), std::string::npos) << want;
    EXPECT_EQ(env.find("WINEDLLOVERRIDES"), std::string::npos);
    struct stat sb{};
    ASSERT_EQ(::stat((serverfiles(id) / "env.txt").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 1000u) << "the closing line hands the files over";
    // The server keeps the runtime image from the request, not the installer image that ran the
    // script.
    EXPECT_EQ(s->Setup()->image.value_or(""), "runtime/image:1");

    std::vector<std::string> lines;
    for (const auto& e : eventsOf(id))
        if (e["action"] == "output") lines.push_back(e["payload"]["line"]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "done"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), ">>> Fixing file permissions for runtime user..."), lines.end());

    // The guard is free again.
    auto third = install(r);
    EXPECT_TRUE(third) << third.error().text();

    // Refusals before anything is touched.
    r.GameData->Installation.ScriptContent.clear();
    // Order matters here: the script is emptied while GameData still exists, then GameData itself
    // is dropped.
    EXPECT_EQ(install(r).error().text(), "install script_content fehlt in game_data");
    r.GameData.reset();
    EXPECT_EQ(install(r).error().text(), "game_data fehlt im Request");
}

// A script install that names no installer image runs in the default one, a
// Debian image with bash, curl and tar. Offline, a local stand-in of that
// name (the install test image, made from the busybox test image) takes its
// place; it is made only when the name is free and removed only then.
TEST_F(InstallDocker, ScriptRoadRunsInTheDefaultInstallerImage) {
    ASSERT_STREQ(kDefaultInstallerImage, "buildpack-deps:bookworm-curl");
    // Decided before tagging, because afterwards the name exists either way.
    const bool ours = !ktest::dockerCli({"image", "inspect", kDefaultInstallerImage}).value().success();
    if (ours) {
        ASSERT_TRUE(ktest::dockerCli({"tag", testImage(), kDefaultInstallerImage}).value().success());
    }
    // Removes the tag on scope exit, including the early return of a failed ASSERT below.
    struct Drop {
        bool ours;
        ~Drop() {
            if (ours) ktest::removeInstallImage(kDefaultInstallerImage);
        }
    } drop{ours};

    const std::string id = base + "d";
    json p{{"server_id", id},
           {"guild_id", "g1"},
           {"addon_slug", "plain"},
           {"game_data", {{"installation", {{"script_content", "echo defaultimage > /mnt/server/where.txt\n"}}},
                          {"platform", "linux"}}}};
    auto st = install(DecodeInstallRequest(p));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(slurp(serverfiles(id) / "where.txt"), "defaultimage\n");
    bool named = false;
    // value() supplies an empty string for a missing key, so status events without a phase are
    // passed over. With several pulling_image events the last one decides.
    for (const auto& e : eventsOf(id))
        if (e["action"] == "status" && e["payload"].value("phase", "") == "pulling_image")
            named = e["payload"].value("message", "").find("buildpack-deps:bookworm-curl") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace

