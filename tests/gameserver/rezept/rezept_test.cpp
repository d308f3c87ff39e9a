// The recipe runner with a scripted step runner: the order of its checks,
// the jobs it builds, how it reads step output and what it reports.
#include <gtest/gtest.h>

#include <algorithm>

#include "gameserver/rezept/rezept.hpp"
#include "protocol/job.hpp"

using namespace korvane;
using namespace korvane::gameserver::rezept;
using korvane::pkgspec::Paket;
using korvane::pkgspec::Schritt;

namespace {

// The volume's path inside the container. Expected paths are built from it, so they follow the
// protocol's constant.
const std::string R = protocol::VolumeRoot();

// Plays back canned output per step and records the jobs.
class FakeLaeufer final : public Laeufer {
public:
    std::vector<std::vector<std::string>> output;  // per call
    std::vector<Status> results;                   // per call, default success
    std::vector<Auftrag> jobs;
    Status Lauf(const Context&, const Auftrag& job, const ZeilenRueckruf& onLine) override {
        // Taken before the push, so the first call has index 0 and plays output[0]. Calls beyond
        // the end of either list print nothing or succeed.
        std::size_t i = jobs.size();
        jobs.push_back(job);
        if (i < output.size())
            for (const auto& l : output[i]) onLine(l);
        return i < results.size() ? results[i] : ok();
    }
};

Schritt script(std::string body) {
    Schritt s;
    s.type = "script";
    s.script = std::move(body);
    return s;
}
Schritt steam(std::int64_t app) {
    Schritt s;
    s.type = "steamcmd";
    s.app = app;
    return s;
}
// An empty ref gives a package without an image, which the refusal test needs.
Paket paket(std::vector<Schritt> steps, std::string ref = "reg/img", std::string tag = "1") {
    Paket p;
    p.format = "KXPKG_v1";
    p.identity.slug = "game";
    p.image.ref = std::move(ref);
    p.image.tag = std::move(tag);
    p.install.steps = std::move(steps);
    return p;
}

Status run(FakeLaeufer& l, const Paket* p, std::vector<Fortschritt>* reports, std::string volume = "/v",
           std::string cache = "/c", std::map<std::string, std::string> vars = {}) {
    Melde m;
    // Without a report list the callback stays empty, which is how the tests cover a run nobody
    // listens to.
    if (reports) m = [reports](const Fortschritt& f) { reports->push_back(f); };
    return Fuehre(Context::background(), l, p, m, "17", volume, cache, vars);
}

TEST(Fuehre, RefusesInTheOrderOfItsChecks) {
    FakeLaeufer l;
    EXPECT_EQ(run(l, nullptr, nullptr).error().text(), "kein Paket übergeben");

    // This package also lacks an image, yet the message is about the recipe: the recipe is checked
    // before the image.
    auto noSteps = paket({}, "");
    EXPECT_EQ(run(l, &noSteps, nullptr).error().text(),
              "das Installationsrezept von game ist nicht ausführbar:\n  das Paket hat kein Installationsrezept "
              "(install.steps fehlt oder ist leer)");

    // Findings are gathered, not cut off at the first one: both steps appear in a single message,
    // one line each.
    auto twoFindings = paket({script(""), steam(0)});
    EXPECT_EQ(run(l, &twoFindings, nullptr).error().text(),
              "das Installationsrezept von game ist nicht ausführbar:\n  Schritt 1 (script): leeres Skript\n  "
              "Schritt 2 (steamcmd): keine App-Kennung");

    auto ok1 = paket({script("true")});
    EXPECT_EQ(run(l, &ok1, nullptr, "").error().text(), "kein Volume-Pfad — der Schritt hätte ins Leere geschrieben");
    auto noImage = paket({script("true")}, "");
    EXPECT_EQ(run(l, &noImage, nullptr).error().text(), "das Paket game nennt kein Image");

    // Targets are examined only when a step's job is built, so a bad second step does not keep the
    // first from running.
    auto badTarget = paket({script("true"), steam(5)});
    badTarget.install.steps[1].target = "/etc";
    EXPECT_EQ(run(l, &badTarget, nullptr).error().text(),
              "Schritt 2/2 (steamcmd): target \"/etc\" ist absolut — Schritte schreiben nur ins Volume");
    // The runner is shared by all the cases above, so a count of one also proves that the earlier
    // refusals started no job.
    EXPECT_EQ(l.jobs.size(), 1u) << "the first step ran, the second was refused at building";
}

TEST(Fuehre, ScriptJobRunsInThePackageImage) {
    // Holds a Windows line end, a lone carriage return and a plain newline; the job's script must
    // come out with newlines only.
    auto p = paket({script("echo a\r\necho b\recho c\n")});
    // The digest takes precedence over the tag "1" that the helper sets, so the reference ends in
    // @sha256:abc.
    p.image.digest = "sha256:abc";
    // A script step's own image is not used; the job keeps the package's. The steam output test
    // below shows the finding this raises.
    p.install.steps[0].image = "other/image";
    FakeLaeufer l;
    ASSERT_TRUE(run(l, &p, nullptr, "/v", "/c", {{"HOME", "/nope"}, {"A", "1"}}));
    ASSERT_EQ(l.jobs.size(), 1u);
    const auto& j = l.jobs[0];
    EXPECT_EQ(j.Image, "reg/img@sha256:abc");
    EXPECT_EQ(j.Entrypoint, std::vector<std::string>{"/bin/bash"});
    EXPECT_EQ(j.Cmd, std::vector<std::string>{"/mnt/install/install.sh"});
    EXPECT_EQ(j.Skript, "echo a\necho b\necho c\n");
    EXPECT_EQ(j.Workdir, R + "/game");
    ASSERT_EQ(j.Binds.size(), 1u);
    EXPECT_EQ(j.Binds[0].Host, "/v");
    EXPECT_EQ(j.Binds[0].Ziel, R);
    EXPECT_TRUE(j.AlsRoot);
    // The contract's HOME comes after the variable of that name, the server id last.
    auto pos = [&](const std::string& e) { return std::find(j.Env.begin(), j.Env.end(), e) - j.Env.begin(); };
    EXPECT_LT(pos("HOME=/nope"), pos("HOME=" + R + "/data"));
    EXPECT_EQ(j.Env.back(), "KX_SERVER_ID=17");
    // pos yields the size of the list for an entry that is absent, so a smaller value means the
    // variable was passed on.
    EXPECT_LT(pos("A=1"), static_cast<long>(j.Env.size()));
}

TEST(SteamcmdJob, CommandLineByStepSettings) {
    struct Case {
        const char* what;
        std::string platform, branch, target;
        // Left unset it counts as on: the plain case expects "validate", and only an explicit
        // false drops it.
        std::optional<bool> validate;
        std::vector<std::string> want;
    };
    const std::string g = R + "/game";
    const std::vector<Case> cases = {
        {"plain", "", "", "", std::nullopt,
         {"+force_install_dir", g, "+login", "anonymous", "+app_info_print", "5", "+app_update", "5", "validate",
          "+quit"}},
        {"windows, no validate", "windows", "", "", false,
         {"+@sSteamCmdForcePlatformType", "windows", "+force_install_dir", g, "+login", "anonymous",
          "+app_info_print", "5", "+app_update", "5", "+quit"}},
        {"linux platform adds nothing, branch by variable, target", "linux", "{{ Beta }}", "sub/dir/", true,
         {"+force_install_dir", g + "/sub/dir", "+login", "anonymous", "+app_info_print", "5", "+app_update", "5",
          "-beta", "exp", "validate", "+quit"}},
        {"branch naming no variable", "", "${missing}", "", std::nullopt,
         {"+force_install_dir", g, "+login", "anonymous", "+app_info_print", "5", "+app_update", "5", "validate",
          "+quit"}},
        {"literal branch", "", "  public ", "", false,
         {"+force_install_dir", g, "+login", "anonymous", "+app_info_print", "5", "+app_update", "5", "-beta",
          "public", "+quit"}},
    };
    for (const auto& c : cases) {
        auto s = steam(5);
        s.platform = c.platform;
        s.branch = c.branch;
        s.target = c.target;
        s.validate = c.validate;
        auto p = paket({s});
        // The branch "{{ Beta }}" finds BETA despite the different case, and its value " exp " is
        // trimmed, giving -beta exp. "${missing}" finds nothing, so the whole -beta option is left
        // out instead of being passed with an empty name. A literal such as "  public " is trimmed
        // as well.
        auto j = baueAuftrag(p, s, "img", "17", "/v", "/c", {{"BETA", " exp "}});
        ASSERT_TRUE(j) << c.what;
        EXPECT_EQ(j->Entrypoint, std::vector<std::string>{"/opt/kx/steamcmd/steamcmd.sh"}) << c.what;
        // The whole list is compared because order counts: the platform and install folder come
        // before the login, and the app info is requested before the update.
        EXPECT_EQ(j->Cmd, c.want) << c.what;
    }
    auto s = steam(5);
    // Two dots inside a name are enough for a refusal, not only a complete ".." segment.
    s.target = "a..b";
    EXPECT_EQ(baueAuftrag(paket({s}), s, "img", "17", "/v", "/c", {}).error().text(),
              "target \"a..b\" führt aus dem Volume heraus");
}

TEST(SteamcmdJob, DepotCacheOnlyWhenWantedAndUsable) {
    struct Case {
        std::optional<bool> depot;
        std::string cache;
        bool on;
    };
    // An unset wish counts as yes, but an empty cache path switches the cache off all the same,
    // since there is nothing to mount.
    for (const auto& c : std::vector<Case>{{std::nullopt, "/c", true}, {true, "/c", true}, {false, "/c", false},
                                           {std::nullopt, "", false}}) {
        auto p = paket({steam(5)});
        p.install.cache.steam_depot = c.depot;
        auto j = baueAuftrag(p, p.install.steps[0], "img", "17", "/v", c.cache, {});
        ASSERT_TRUE(j);
        // HOME is what moves between the two modes: the mounted cache when it is on, a folder
        // inside the volume when it is off.
        EXPECT_EQ(j->Env.back(), c.on ? "HOME=/mnt/steamcache" : "HOME=" + R + "/cache");
        ASSERT_EQ(j->Binds.size(), c.on ? 2u : 1u);
        if (c.on) {
            EXPECT_EQ(j->Binds[1].Host, "/c");
        }
        // The steam job works from the volume root with or without the cache, unlike a script job,
        // which starts in the game folder.
        EXPECT_EQ(j->Workdir, R);
    }
}

TEST(Fuehre, SteamOutputReadAndReported) {
    auto p = paket({steam(5), script("true")});
    p.install.steps[0].description.en = "Download";
    p.install.steps[1].image = "x/y";  // a non-blocking finding
    p.install.steps[1].reason.de = "Test";
    FakeLaeufer l;
    // The first three lines look like the app info dump and stay silent. The progress line yields
    // 45.23 and the ERROR line a finding. The success line gives no report either, yet it is still
    // recognised inside its quotes: the step passes despite the ERROR line before it.
    l.output = {{"\"5\"", "  { ", "\t}", " Update state progress: 45.23 (x)", "ERROR (No subscription)",
                 "  \"Success! App '5' fully installed.\""},
                {"apt-get install foo"}};
    std::vector<Fortschritt> r;
    ASSERT_TRUE(run(l, &p, &r));
    // recipe finding, step 1 announce, 2 reported lines (the dump is silent), step 2 announce, 1 line
    ASSERT_EQ(r.size(), 6u);
    // Step 0 marks a report about the recipe as a whole, made before the first step is announced.
    EXPECT_EQ(r[0].Schritt, 0);
    EXPECT_TRUE(r[0].Zeile.starts_with("Befund am Rezept: Schritt 2 (script): nennt ein eigenes Image (x/y)"));
    EXPECT_EQ(r[1].Was, "Download");
    EXPECT_TRUE(r[1].Zeile.empty());
    EXPECT_DOUBLE_EQ(r[2].Prozent, 45.23);
    EXPECT_EQ(r[3].Befund, "das Konto besitzt diese App nicht (anonymer Zugriff nicht erlaubt)");
    // A line without a progress figure carries -1, which keeps it apart from a real 0 percent.
    EXPECT_EQ(r[3].Prozent, -1);
    // This step has no description, so its type serves as the name; step 1 was announced by its
    // English description.
    EXPECT_EQ(r[4].Was, "script");
    EXPECT_EQ(r[4].Von, 2);
    EXPECT_TRUE(r[5].Befund.starts_with("das Skript installiert Systempakete"));
}

TEST(Fuehre, SteamStepWithoutSuccessLineFailsAlsoWithoutReporter) {
    auto p = paket({steam(5)});
    FakeLaeufer l;
    // Reaching 100 in the progress output does not count as done; the success line alone does. The
    // runner must therefore read the output even when there is no reporter to pass it to.
    l.output = {{"Loading...", "progress: 100"}};
    auto st = run(l, &p, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "Schritt 1/1 (steamcmd) endete ohne Fehlercode, aber die Ausgabe sagt: SteamCMD hat nie \"Success! App "
              "…\" gemeldet — die Dateien sind unvollständig");

    FakeLaeufer failing;
    failing.results = {fail("Schritt endete mit Code 3")};
    auto p2 = paket({script("exit 3"), script("true")});
    EXPECT_EQ(run(failing, &p2, nullptr).error().text(), "Schritt 1/2 (script) gescheitert: Schritt endete mit Code 3");
    // The failed first step ends the run, so the second script is not started.
    EXPECT_EQ(failing.jobs.size(), 1u);
}

}  // namespace
