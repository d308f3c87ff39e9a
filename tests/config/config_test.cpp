/*
 * Exercises how the daemon's YAML configuration is loaded, validated, published and saved. The
 * fixture writes YAML into a temporary folder and loads it from there; the tests then compare the
 * resulting object, the captured log or the German error text. A load that succeeds publishes its
 * object for the whole process, where Get hands out copies and Update changes it in place. Because
 * that state and the user lookup outlive a single test, the fixture resets them around each one.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace cfg = korvane::config;

namespace {

const char* kMinimal = R"(daemon:
  name: Testknoten
  daemon_id: d-1
  token: setup-token
dashboard:
  url: wss://dash.example.test/ws
)";

// Loading resolves the account "korvane", so the fixture makes sure it exists and notes its ids
// for comparison.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(ktest::ensure_korvane_user(&why)) << why;
        const passwd* pw = ::getpwnam("korvane");
        ASSERT_NE(pw, nullptr);
        // getpwnam returns storage that a later call may overwrite, so the ids are copied out at
        // once.
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        // Tests that expect Get to be empty before their first successful load need this, whatever
        // ran earlier in the process.
        cfg::ResetLoadedForTesting();
    }
    void TearDown() override {
        // An empty function takes out the failing lookup that MissingSystemUser installs; with it
        // still in place, later loads in this process would fail.
        cfg::SetUserLookup({});
        cfg::ResetLoadedForTesting();
    }
    // Every call overwrites the same daemon.yaml, and tests that save or read the file afterwards
    // rely on that name.
    korvane::Result<std::shared_ptr<cfg::Config>> load_text(const std::string& yaml) {
        dir_.write("daemon.yaml", yaml);
        return cfg::Load(dir_ / "daemon.yaml");
    }

    ktest::TempDir dir_;
    ktest::LogCapture capture_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(ConfigTest, LoadErrorsCarryTheirContext) {
    struct Case {
        const char* name;
        std::string yaml;
        std::string want;  // the whole error text starts with this
    };
    std::string base = kMinimal;
    // Removes the first occurrence of a line, its newline included. The text must occur in
    // kMinimal exactly as given: otherwise find yields npos and erase throws.
    auto without = [&](const std::string& line) {
        std::string y = base;
        y.erase(y.find(line), line.size());
        return y;
    };
    // Syntax and type errors carry the parsing prefix, failed checks of values the validation one.
    // Line numbers count from the top of kMinimal: with "database:" on 7 and "mysql:" on 8, the
    // bad port is on 9. A wrong mapping is reported at its key, so "level:" gives 8 although "a:
    // b" stands on 9.
    std::vector<Case> cases = {
        {"no name", without("  name: Testknoten\n"), "ungültige Config: daemon.name ist erforderlich"},
        {"no daemon id", without("  daemon_id: d-1\n"), "ungültige Config: daemon.daemon_id ist erforderlich"},
        {"no token", without("  token: setup-token\n"), "ungültige Config: daemon.token ist erforderlich"},
        {"no url", without("  url: wss://dash.example.test/ws\n"), "ungültige Config: dashboard.url ist erforderlich"},
        {"empty file", "", "config-Parsing fehlgeschlagen: "},
        {"comment only", "# nichts\n", "config-Parsing fehlgeschlagen: "},
        {"broken yaml", "daemon: [a, b\n", "config-Parsing fehlgeschlagen: "},
        {"duplicate key", base + "dashboard:\n  url: x\n", "config-Parsing fehlgeschlagen: "},
        {"port not a number", base + "database:\n  mysql:\n    port: abc\n",
         "config-Parsing fehlgeschlagen: Zeile 9: database.mysql.port: ganze Zahl erwartet, \"abc\" gefunden"},
        {"bool not a bool", base + "sftp:\n  enabled: vielleicht\n",
         "config-Parsing fehlgeschlagen: Zeile 8: sftp.enabled: true oder false erwartet"},
        {"text given a mapping", base + "logging:\n  level:\n    a: b\n",
         "config-Parsing fehlgeschlagen: Zeile 8: logging.level: Text erwartet, Mapping gefunden"},
        {"dns not a list", base + "docker:\n  dns: 1.1.1.1\n",
         "config-Parsing fehlgeschlagen: Zeile 8: docker.dns: Liste erwartet"},
        {"section not a mapping", base + "registry: 5\n", "config-Parsing fehlgeschlagen: Zeile 7: registry: Mapping erwartet"},
        {"stop ceiling above a day", base + "gameserver:\n  stop_timeout_max_sec: 2147483647\n",
         "ungültige Config: gameserver.stop_timeout_max_sec muss zwischen 0 (Vorgabe) und 86400 Sekunden liegen, nicht "
         "2147483647"},
        {"negative stop ceiling", base + "gameserver:\n  stop_timeout_max_sec: -1\n",
         "ungültige Config: gameserver.stop_timeout_max_sec muss"},
    };
    for (const auto& c : cases) {
        auto r = load_text(c.yaml);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.name << ": " << r.error().text();
        // Some cases expect the bare prefix only; this makes sure that a reason follows it.
        EXPECT_GT(r.error().text().size(), std::string_view("config-Parsing fehlgeschlagen: ").size()) << c.name;
        // Nothing was published before the loop, so this holds only while no case so far has
        // published a config.
        EXPECT_FALSE(cfg::Get()) << c.name << ": a failed load publishes nothing";
    }
    auto missing = cfg::Load(dir_ / "nope.yaml");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("config-Datei nicht gefunden: ")) << missing.error().text();
}

TEST_F(ConfigTest, ValidateForcesAndDefaults) {
    // The file sets values that must not win: user, uid and gid give way to the resolved account,
    // and auto_create_base is forced back to true. The unknown section is accepted without an
    // error.
    auto r = load_text(std::string(kMinimal) + R"(system:
  user: someoneelse
  uid: 5
  gid: 7
filesystem:
  auto_create_base: false
unknown_section:
  whatever: 1
# Ende
)");
    ASSERT_TRUE(r) << r.error().text();
    const cfg::Config& c = **r;
    EXPECT_EQ(c.System.User, "korvane");
    EXPECT_EQ(c.System.UID, static_cast<std::int64_t>(uid_));
    EXPECT_EQ(c.System.GID, static_cast<std::int64_t>(gid_));
    EXPECT_TRUE(c.Filesystem.AutoCreateBase);
    // From here on the keys are absent from the YAML, so the values are the defaults.
    EXPECT_EQ(c.Filesystem.BaseDirectory, "/var/lib/korvane-daemon/volumes");
    EXPECT_EQ(c.Docker.Socket, "/var/run/docker.sock");
    EXPECT_EQ(c.Docker.Network, "korvane");
    EXPECT_TRUE(c.Docker.DNS.empty());
    EXPECT_EQ(c.Database.MySQL.Host, "127.0.0.1");
    EXPECT_EQ(c.Database.MySQL.Port, 3306);
    EXPECT_EQ(c.Database.MySQL.Username, "korvane");
    EXPECT_EQ(c.Logging.Level, "info");
    EXPECT_EQ(c.Logging.File, "daemon.log");
    // This default depends on where the config lies: the key file is placed in the same folder as
    // daemon.yaml.
    EXPECT_EQ(c.SFTP.HostKeyPath, (dir_ / "ssh_host_ed25519_key").string());
    EXPECT_NE(capture_.text().find(fmt::format("[Config] System-User 'korvane' aufgelöst: UID={}, GID={}", uid_, gid_)),
              std::string::npos);
}

TEST_F(ConfigTest, FormerBaseDirName) {
    struct Case {
        const char* extra;
        const char* want;
        bool warned;
    };
    // The old key alone still takes effect, with a warning. Once the new key is set it wins, and
    // the old one is passed over without a warning.
    const Case cases[] = {
        {"paths:\n  base_dir: /srv/alt\n", "/srv/alt", true},
        {"paths:\n  base_dir: /srv/alt\nfilesystem:\n  base_directory: /srv/neu\n", "/srv/neu", false},
    };
    for (const auto& c : cases) {
        // Without this the warning logged by the first case would still be found in the second,
        // which expects none.
        capture_.clear();
        auto r = load_text(std::string(kMinimal) + c.extra);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ((*r)->Filesystem.BaseDirectory, c.want);
        bool warned = capture_.text().find("⚠️  WARNUNG: paths.base_dir ist deprecated! Migriere zu "
                                           "filesystem.base_directory") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.extra;
    }
}

TEST_F(ConfigTest, MissingSystemUser) {
    cfg::SetUserLookup([](const std::string&) -> korvane::Result<std::pair<std::int64_t, std::int64_t>> {
        return korvane::fail("kein Benutzer korvane", korvane::Errc::not_found);
    });
    auto r = load_text(kMinimal);
    ASSERT_FALSE(r);
    // The cause given by the lookup ends the message, after the hint on how to create the account.
    EXPECT_EQ(r.error().text(),
              "ungültige Config: system-user 'korvane' nicht gefunden — anlegen mit: useradd --system --no-create-home --shell /usr/sbin/nologin korvane: kein Benutzer korvane");
}

TEST_F(ConfigTest, GetCopiesAndUpdateChanges) {
    EXPECT_FALSE(cfg::Get());
    // Update has nothing to change before a load and reports that instead of creating a config.
    EXPECT_FALSE(cfg::Update([](cfg::Config&) {}));
    auto r = load_text(kMinimal);
    ASSERT_TRUE(r);
    auto copy = cfg::Get();
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, **r);
    // Changing the copy must not reach the published config, which still has the loaded name.
    copy->Daemon.Name = "geändert";
    EXPECT_EQ(cfg::Get()->Daemon.Name, "Testknoten");
    // Update works on the object that the load returned, so whoever kept that pointer sees the
    // change as well.
    ASSERT_TRUE(cfg::Update([](cfg::Config& c) { c.Daemon.SessionToken = "sess-1"; }));
    EXPECT_EQ((*r)->Daemon.SessionToken, "sess-1") << "the returned object is the published one";
    EXPECT_EQ(cfg::Get()->Daemon.SessionToken, "sess-1");
}

TEST_F(ConfigTest, SaveWritesEveryKeyAndLoadsBack) {
    auto r = load_text(kMinimal);
    ASSERT_TRUE(r) << r.error().text();
    // The file already exists and is made readable for others first, so the check for 0600 shows
    // that Save narrows the mode of an old file too.
    auto path = dir_ / "daemon.yaml";
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE((*r)->Save(path));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto text = korvane::read_file(path);
    ASSERT_TRUE(text);
    // The text is a format string: three placeholders take uid, gid and key path, and the doubled
    // braces after "gameserver:" come out as an empty mapping. A new config key changes this text
    // as well.
    std::string want = fmt::format(R"(daemon:
    name: Testknoten
    daemon_id: d-1
    token: setup-token
    session_token: ""
    auto_update: false
dashboard:
    url: wss://dash.example.test/ws
system:
    user: korvane
    uid: {}
    gid: {}
filesystem:
    base_directory: /var/lib/korvane-daemon/volumes
    logs_subdir: ""
    backups_subdir: ""
    steamcmd_subdir: ""
    temp_subdir: ""
    allow_custom_paths: false
    auto_create_base: true
docker:
    socket: /var/run/docker.sock
    network: korvane
    dns: []
    bind_ip: ""
    force_outgoing_ip: false
database:
    mysql:
        enabled: false
        host: "127.0.0.1"
        port: 3306
        username: korvane
        password: ""
paths:
    base_dir: ""
    log_dir: ""
logging:
    level: info
    file: daemon.log
gameserver: {{}}
sftp:
    enabled: false
    address: ""
    host_key_path: {}
    max_hash_cost: 14
webserver:
    art: ""
registry:
    host: ""
    username: ""
    password: ""
ports:
    default_start: 0
    default_end: 0
)",
                                   uid_, gid_, (dir_ / "ssh_host_ed25519_key").string());
    EXPECT_EQ(*text, want);
    auto again = cfg::Load(path);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(**again, **r);
}

TEST_F(ConfigTest, TextsNeedingQuotesSurviveARoundTrip) {
    auto r = load_text(kMinimal);
    ASSERT_TRUE(r);
    cfg::Config c = **r;
    // Written without quotes, many of these would load as something else: "no", "~" and "0x1F" as
    // a bool, null or number, "a #b" cut at the comment, "*alias" as a reference. Others test line
    // breaks, outer spaces and control characters.
    const std::vector<std::string> texts = {
        "true", "no", "null", "~", "123", "0x1F", "1e5", "-5", "- item", "a: b", "a #b", "#x", "key:", "'q'",
        "\"dq\"", "back\\slash", "tab\there", "zeile1\nzeile2", "  lead", "trail ", "[x]", "{y}", "*alias", "&anchor",
        "!tag", "%p", "@at", "`tick", "|", ">", "Grüße 🚀", "\x01ctl", "wss://h/ws?x=1&y=2",
    };
    for (const auto& t : texts) {
        c.Daemon.Name = t;
        // The same text is tried as a mapping value and as a list item, two places where the
        // writer has to quote correctly.
        c.Docker.DNS = {t, "8.8.8.8"};
        ASSERT_TRUE(c.Save(dir_ / "rt.yaml")) << t;
        auto back = cfg::Load(dir_ / "rt.yaml");
        ASSERT_TRUE(back) << t << ": " << back.error().text();
        EXPECT_EQ((*back)->Daemon.Name, t);
        EXPECT_EQ((*back)->Docker.DNS, c.Docker.DNS) << t;
    }
}

TEST_F(ConfigTest, SaveFailureKeepsNothingHalfWritten) {
    auto r = load_text(kMinimal);
    ASSERT_TRUE(r);
    auto st = (*r)->Save(dir_ / "missing-dir" / "daemon.yaml");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("config-Datei konnte nicht erstellt werden: ")) << st.error().text();

    cfg::Config bad = **r;
    // The byte 0xff never occurs in valid UTF-8, so this name cannot be saved as text.
    bad.Daemon.Name = "kaputt\xff";
    auto before = korvane::read_file(dir_ / "daemon.yaml");
    st = bad.Save(dir_ / "daemon.yaml");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("config konnte nicht gespeichert werden: ")) << st.error().text();
    // The refused save must leave the earlier file as it was, byte for byte.
    EXPECT_EQ(korvane::read_file(dir_ / "daemon.yaml"), before);
}

TEST(HostFileOwner, SubstitutesRoot) {
    using Ids = std::pair<std::int64_t, std::int64_t>;
    // Ids 0 and 0 become 1000 and 1000, while an ordinary pair such as 998 and 997 passes through
    // unchanged.
    EXPECT_EQ(cfg::HostFileOwner({"korvane", 0, 0}), Ids(1000, 1000));
    EXPECT_EQ(cfg::HostFileOwner({"korvane", 998, 997}), Ids(998, 997));
}

}  // namespace
