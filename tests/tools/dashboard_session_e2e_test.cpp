// The README's first session through the real daemon binary: the terminal's
// commands (install, start, files, write, cat, backup, backups,
// stop, restore, sftp-user, sftp) as DashboardShell builds them, against the demo
// package and the demo image that scripts/run.sh uses, each reply read as the
// terminal shows it. The SFTP login is OpenSSH's sftp through sshpass.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"
#include "tools/dashboard_shell.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using korvane::tools::DashboardShell;

const fs::path kSource = KORVANE_SOURCE_DIR;

korvane::Result<korvane::ProcessResult> run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
    korvane::ProcessOptions o;
    o.timeout = 120s;
    o.env_extra = std::move(env);
    return korvane::run_process(korvane::Context::background(), argv, o);
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The engine with the busybox image, the daemon's container of the server
// and the demo image removed at the end.
class DashboardSession : public ktest::DaemonTest<ktest::BusyboxImage> {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (!Ready()) return;
        for (const char* p : {"docker", "sftp", "sshpass", "ssh-keygen"})
            if (!korvane::find_executable(p))
                GTEST_SKIP() << "SKIPPED LOUDLY: " << p << " is missing (scripts/deps.sh installs it)";
        removeServerContainerAtEnd(id_);
        // The image as run.sh makes it, under a tag of this test's own.
        image_ = removeImageAtEnd(ktest::pidName("korvane-test/kxdemo:session"));
        auto made = run({"bash", (kSource / "scripts/demo-image.sh").string()}, {"DEMO_IMAGE=" + image_});
        ASSERT_TRUE(made && made->success()) << (made ? made->output : made.error().text());
    }

    std::string image_;
    const std::string id_ = ktest::pidName("demo");
};

TEST_F(DashboardSession, TheFirstSessionOfTheReadme) {
    ktest::TempDir dir;
    korvane::tools::Demo demo;
    {
        auto pkg = json::parse(slurp(kSource / "tools/demo/package.json"), nullptr, false);
        ASSERT_TRUE(pkg.is_object());
        demo.package = pkg;
    }
    demo.image = image_;
    demo.knownHosts = (dir / "known_hosts").string();
    DashboardShell shell(demo);  // before the fake, whose thread uses it
    ktest::FakeDashboard fake;
    std::string registered;
    fake.on_register([&](const json& frame, int) -> std::optional<json> {
        shell.Note(frame);
        registered = DashboardShell::Describe(frame);
        return json{{"type", "registered"}};
    });
    fake.on_frame([&](const json& frame, int) { shell.Note(frame); });

    dir.write("daemon.yaml", "daemon:\n  name: e2e-session\n  daemon_id: 11111111-2222-3333-4444-555555555556\n"
                             "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                 "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                 "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: true\n"
                                 "  address: 127.0.0.1:0\n");
    ktest::DaemonProcess p(dir.path(), {}, {{"SSL_CERT_FILE", fake.ca_file().string()}});
    ASSERT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s)) << p.output();
    ASSERT_TRUE(ktest::eventually([&] { return !registered.empty(); }, 10s));
    EXPECT_TRUE(has(registered, "daemon registered, version 1.0.44; SFTP on port ")) << registered;
    const auto fp_at = registered.find("host key SHA256:");
    ASSERT_NE(fp_at, std::string::npos) << registered;
    const std::string fingerprint = registered.substr(fp_at + 9, registered.size() - fp_at - 10);

    // One typed line: sent, and its reply as the terminal shows it.
    auto step = [&](const std::string& line, std::chrono::seconds wait = 60s) -> std::string {
        auto in = shell.Parse(line);
        if (!in) return "refused: " + in.error().text();
        const json frame = std::get<json>(*in);
        if (!fake.send(frame)) return "not sent";
        auto reply = fake.wait_response(frame["id"], wait);
        return reply ? DashboardShell::Describe(*reply) : "no reply to " + line;
    };
    auto event = [&](std::size_t from, const std::string& ns, const std::string& want, std::chrono::seconds wait) {
        auto f = fake.wait_frame(
            [&](const json& e) {
                return e.value("type", "") == "event" && e.value("namespace", "") == ns &&
                       has(DashboardShell::Describe(e), want);
            },
            wait, from);
        return f ? DashboardShell::Describe(*f) : "no event with " + want;
    };
    const std::string& id = id_;
    const std::string tag = " {\"data\":{\"path\":\"";

    // install: the recipe runs, its steps and lines arrive as events.
    std::size_t mark = fake.frames().size();
    EXPECT_EQ(step("install " + id), "reply t1 gameserver.install: ok {\"allocated_ports\":{},\"server_id\":\"" + id + "\"}\n");
    EXPECT_EQ(event(mark, "install", "install completed", 120s), "[" + id + "] install completed\n") << p.output();
    EXPECT_EQ(event(mark, "install", "Schritt 1/1", 1s), "[" + id + "] install: Schritt 1/1: Demo-Welt und Einstellungen schreiben\n");
    EXPECT_EQ(event(mark, "install", "install >", 1s), "[" + id + "] install > demo: writing the world into /home/container/game\n");
    EXPECT_EQ(event(mark, "install", "FAILED", 0s), "no event with FAILED");

    // start: running, and the game reads the installed files.
    mark = fake.frames().size();
    EXPECT_EQ(step("start " + id), "reply t2 gameserver.start: ok {\"server_id\":\"" + id + "\"}\n");
    EXPECT_EQ(event(mark, "gameserver", "status: running", 60s), "[" + id + "] status: running\n") << p.output();
    EXPECT_TRUE(has(step("logs " + id + " 10"), "    | demo: motd: Welcome to the demo server\n"));

    // files, cat, write.
    std::string top = step("files " + id);
    EXPECT_TRUE(top.starts_with("reply t4 gameserver.files.list: ok" + tag + "/\"},\"server_id\":\"" + id + "\"}\n")) << top;
    EXPECT_TRUE(has(top, " game/\n")) << top;
    std::string game = step("files " + id + " game");
    for (const char* entry : {" motd.txt\n", " server.properties\n", " world/\n"}) EXPECT_TRUE(has(game, entry)) << game;
    EXPECT_EQ(step("cat " + id + " game/motd.txt"), "reply t6 gameserver.files.read: ok" + tag +
                                                        "game/motd.txt\"},\"server_id\":\"" + id +
                                                        "\"}\n    | Welcome to the demo server\n");
    EXPECT_EQ(step("write " + id + " game/motd.txt Hello from the terminal"),
              "reply t7 gameserver.files.write: ok {\"server_id\":\"" + id + "\"}\n");
    EXPECT_TRUE(has(step("cat " + id + " game/motd.txt"), "\n    | Hello from the terminal\n"));

    // backup, backups: the name comes back in the reply and is kept here.
    std::string made = step("backup " + id, 120s);
    ASSERT_TRUE(made.starts_with("reply t9 gameserver.backup: ok {\"backup_name\":\"")) << made;
    EXPECT_TRUE(has(made, "\"size_bytes\":")) << made;
    const std::string name = made.substr(made.find(":\"", made.find("backup_name")) + 2, 15);
    std::string listed;
    EXPECT_TRUE(ktest::eventually(
        [&] {
            auto in = shell.Parse("backups " + id);
            listed = in ? std::get<korvane::tools::Print>(*in).text : in.error().text();
            return has(listed, "    | " + name + "  ");
        },
        10s))
        << listed;
    EXPECT_TRUE(fs::exists(dir / "volumes" / "backups" / id / (name + ".tar.gz")));

    // restore puts the backed-up file back over a later change.
    EXPECT_EQ(step("write " + id + " game/motd.txt Overwritten"),
              "reply t10 gameserver.files.write: ok {\"server_id\":\"" + id + "\"}\n");
    // A restore is refused while the game runs: stop it first.
    mark = fake.frames().size();
    EXPECT_TRUE(step("stop " + id).starts_with("reply t11 gameserver.stop: ok {\"message\":\"Task erfolgreich erstellt\""));
    EXPECT_EQ(event(mark, "gameserver", "status: stopped", 60s), "[" + id + "] status: stopped\n") << p.output();
    EXPECT_EQ(step("restore " + id + " " + name, 120s),
              "reply t12 gameserver.restore: ok {\"backup_name\":\"" + name + "\",\"server_id\":\"" + id + "\"}\n");
    EXPECT_TRUE(has(step("cat " + id + " game/motd.txt"), "\n    | Hello from the terminal\n"));

    // sftp-user, then the login the terminal's "sftp demo" runs, with the
    // password through sshpass and the commands from a batch file.
    EXPECT_EQ(step("sftp-user " + id + " demo Geheim-42"), "reply t14 sftp.user.sync: ok {\"server_id\":\"\"}\n");
    auto login = shell.Parse("sftp demo");
    ASSERT_TRUE(login) << login.error().text();
    std::vector<std::string> argv = std::get<korvane::tools::Program>(*login).argv;
    ASSERT_EQ(argv.front(), "sftp");
    dir.write("upload.txt", "not allowed\n");
    dir.write("batch.txt", "ls game\nget game/motd.txt " + (dir / "got.txt").string() + "\n-put " +
                               (dir / "upload.txt").string() + " game/upload.txt\n");
    argv.insert(argv.end() - 1, {"-oStrictHostKeyChecking=accept-new", "-oBatchMode=no", "-oPubkeyAuthentication=no",
                                 "-oPreferredAuthentications=password", "-oNumberOfPasswordPrompts=1",
                                 "-oConnectTimeout=10", "-b", (dir / "batch.txt").string()});
    argv.insert(argv.begin(), {"sshpass", "-e"});
    auto sftp = run(argv, {"SSHPASS=Geheim-42"});
    ASSERT_TRUE(sftp) << sftp.error().text();
    EXPECT_EQ(sftp->exit_code, 0) << sftp->output;
    EXPECT_TRUE(has(sftp->output, "motd.txt")) << sftp->output;
    EXPECT_EQ(slurp(dir / "got.txt"), "Hello from the terminal\n");
    // Password logins may only read.
    EXPECT_TRUE(has(sftp->output, "Permission denied")) << sftp->output;
    EXPECT_FALSE(fs::exists(dir / "volumes" / id / "serverfiles" / "game" / "upload.txt"));
    // The host key the client learned is the one the registration announced.
    auto keygen = run({"ssh-keygen", "-l", "-f", (dir / "known_hosts").string()});
    ASSERT_TRUE(keygen && keygen->success()) << (keygen ? keygen->output : keygen.error().text());
    EXPECT_TRUE(has(keygen->output, " " + fingerprint + " ")) << keygen->output << " vs " << fingerprint;
    // A wrong password is refused.
    auto wrong = run(argv, {"SSHPASS=falsch"});
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->exit_code, 0) << wrong->output;

    p.signal(SIGTERM);
    auto st = p.wait(60s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << p.output();
}

}  // namespace
