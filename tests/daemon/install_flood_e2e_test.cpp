// An install whose step floods its output, through the daemon binary: the
// dashboard gets a bounded number of cut "output" events and the count of
// the dropped lines, the log stays small, and the install completes; a step
// that fails after a flood still gets its last lines, the error among them,
// and every line with a finding to the dashboard and the log; a finding
// printed without end passes once and its repeats stay within the rate.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "files_daemon.hpp"
#include "gameserver/install_image.hpp"
#include "support/daemon_test.hpp"
#include "support/fake_dashboard.hpp"
#include "support/support.hpp"

namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

using InstallFloodE2E = ktest::DaemonTest<>;

const std::string kNotice = "[KorvDaemon] Install-Output gedrosselt — ";

// A daemon with one install of a package whose one step runs script; gives
// the install's "completed" or "failed" event.
struct FloodInstall {
    ktest::TempDir dir;
    ktest::FakeDashboard fake;
    std::optional<ktest::DaemonProcess> p;
    std::chrono::steady_clock::time_point sentAt;  // when the install command went out

    std::optional<json> run(const std::string& image, const std::string& name, int port, const std::string& script) {
        dir.write("daemon.yaml", "daemon:\n  name: e2e-install-flood\n  daemon_id: 11111111-2222-3333-4444-55555555555a\n"
                                 "  token: setup-token\ndashboard:\n  url: " + fake.url() +
                                     "\nfilesystem:\n  base_directory: " + (dir / "volumes").string() +
                                     "\nlogging:\n  file: logs/daemon.log\nsftp:\n  enabled: false\n"
                                     "ports:\n  default_start: " + std::to_string(port) +
                                     "\n  default_end: " + std::to_string(port + 10) + "\n");
        p.emplace(dir.path(), std::vector<std::string>{}, std::map<std::string, std::string>{{"SSL_CERT_FILE", fake.ca_file().string()}});
        EXPECT_TRUE(p->wait_for_output("🚀 Daemon gestartet! Drücke Ctrl+C zum Beenden.", 60s)) << p->output();
        EXPECT_TRUE(fake.wait_frame([](const json& f) { return f.value("type", "") == "register"; }, 60s));
        const std::string id = ktest::pidName(name);
        json pkg{{"format", "KXPKG_v1"},
                 {"identity", {{"slug", "kxgame"}, {"version", "1"}}},
                 {"image", {{"ref", image.substr(0, image.find(':'))}, {"tag", image.substr(image.find(':') + 1)}}},
                 {"install",
                  {{"steps", json::array({{{"type", "script"}, {"reason", {{"de", "t"}}}, {"script", script}}})}}}};
        sentAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(fake.send_command("i1", "gameserver.install",
                                      {{"server_id", id}, {"rootserver_id", 9}, {"guild_id", "g1"},
                                       {"addon_slug", "kxgame"}, {"ports", {{"game", {{"port", 7777}}}}},
                                       {"package", pkg}}));
        return fake.wait_frame(
            [&](const json& f) {
                return f.value("type", "") == "event" && f.value("namespace", "") == "install" &&
                       (f.value("action", "") == "completed" || f.value("action", "") == "failed");
            },
            180s);
    }

    // The payloads of the "install" "output" events, in order.
    std::vector<json> outputs() const {
        std::vector<json> out;
        for (const auto& f : fake.frames_of_type("event"))
            if (f.value("namespace", "") == "install" && f.value("action", "") == "output") out.push_back(f["payload"]);
        return out;
    }

    std::string logFile() const {
        std::ifstream in(dir / "logs/daemon.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(InstallFloodE2E, OutputLinesAreBoundedCountedAndCut) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    FloodInstall run;
    // 3000 lines of 5000 bytes: 15 MB of output.
    auto done = run.run(image, "flood", 32020,
                        "L=$(printf '%05000d' 0); i=0; while [ $i -lt 3000 ]; do echo \"$L\"; i=$((i+1)); done");
    ASSERT_TRUE(done) << run.p->output().substr(0, 20000);
    EXPECT_EQ((*done)["action"], "completed") << done->dump();

    const std::string cut = std::string(4096, '0') + " … [gekürzt]";
    int passed = 0, dropped = 0, uncut = 0;
    for (const auto& o : run.outputs()) {
        const std::string line = o.value("line", "");
        if (line.starts_with(kNotice)) {
            dropped += std::stoi(line.substr(kNotice.size()));
        } else if (line.size() >= 4096) {
            ++passed;
            if (line != cut) ++uncut;
        }
    }
    EXPECT_EQ(uncut, 0) << "lines not cut at 4 KiB";
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(passed + dropped, 3000);
    const std::string out = run.p->output();
    EXPECT_NE(out.find("Ausgabezeilen verworfen (mehr als 100 je 1s)"), std::string::npos);
    // The dropped lines reach the log only as their count.
    EXPECT_LT(out.size(), 4u << 20) << "log of " << out.size() << " bytes";
}

// A flood, a line with a finding inside it, then the error and exit 1: the
// error line and the finding reach the dashboard and the log, every line
// goes out at most once, and the count says exactly the lines that did not.
TEST_F(InstallFloodE2E, TheLastLinesAndFindingsOfAFailingStepGetThrough) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    FloodInstall run;
    auto done = run.run(image, "floodfail", 32040,
                        "i=0; while [ $i -lt 3000 ]; do echo \"flood-$i\";"
                        " [ $i -eq 1500 ] && echo 'FINDING-LINE apt-get install libfoo'; i=$((i+1)); done;"
                        " echo 'LAST-ERROR-LINE disk quota exceeded'; exit 1");
    ASSERT_TRUE(done) << run.p->output().substr(0, 20000);
    EXPECT_EQ((*done)["action"], "failed") << done->dump();

    std::map<std::string, int> seen;
    int dropped = 0;
    std::optional<json> finding, last;
    for (const auto& o : run.outputs()) {
        const std::string line = o.value("line", "");
        if (line.starts_with(kNotice)) {
            dropped += std::stoi(line.substr(kNotice.size()));
            continue;
        }
        if (line.starts_with("flood-") || line.starts_with("FINDING-LINE") || line.starts_with("LAST-ERROR-LINE"))
            ++seen[line];
        if (line.starts_with("FINDING-LINE")) finding = o;
        if (line == "LAST-ERROR-LINE disk quota exceeded") last = o;
    }
    ASSERT_TRUE(last) << "the error line never reached the dashboard";
    ASSERT_TRUE(finding) << "the line with a finding never reached the dashboard";
    EXPECT_TRUE(finding->contains("finding")) << finding->dump();
    EXPECT_GT(dropped, 0);
    int twice = 0;
    for (const auto& [line, n] : seen)
        if (n > 1) ++twice;
    EXPECT_EQ(twice, 0) << "lines sent more than once";
    EXPECT_EQ(static_cast<int>(seen.size()) + dropped, 3002);
    // The step's last lines reached the dashboard (the flood's end among them).
    EXPECT_TRUE(seen.contains("flood-2999"));

    for (const std::string& log : {run.p->output(), run.logFile()}) {
        EXPECT_NE(log.find("LAST-ERROR-LINE disk quota exceeded"), std::string::npos);
        EXPECT_NE(log.find("🔎 [PaketInstall] Befund: "), std::string::npos);
        EXPECT_NE(log.find("| FINDING-LINE apt-get install libfoo"), std::string::npos);
    }
}

// 100,000 lines that each carry the same finding: the finding goes out once,
// its repeats within the rate like any line, the rest counted, and neither
// the link nor the log gets a line for each of them.
TEST_F(InstallFloodE2E, ARepeatedFindingStaysWithinTheRate) {
    const std::string image = imageForTest(ktest::makeInstallImage);
    if (IsSkipped()) return;

    FloodInstall run;
    constexpr int kLines = 100000;
    auto done = run.run(image, "floodhint", 32060,
                        "i=0; while [ $i -lt " + std::to_string(kLines) +
                            " ]; do echo \"apt-get install libfoo $i\"; i=$((i+1)); done");
    ASSERT_TRUE(done) << run.p->output().substr(0, 20000);
    const auto elapsed = std::chrono::steady_clock::now() - run.sentAt;
    EXPECT_EQ((*done)["action"], "completed") << done->dump();

    std::map<std::string, int> seen;
    int dropped = 0, notices = 0;
    std::vector<json> findings;
    for (const auto& o : run.outputs()) {
        const std::string line = o.value("line", "");
        if (line.starts_with(kNotice)) {
            dropped += std::stoi(line.substr(kNotice.size()));
            ++notices;
            continue;
        }
        if (!line.starts_with("apt-get install libfoo ")) continue;
        ++seen[line];
        if (o.contains("finding")) findings.push_back(o);
    }
    ASSERT_EQ(findings.size(), 1u) << "the repeats of a finding are ordinary lines";
    EXPECT_EQ(findings[0]["line"], "apt-get install libfoo 0");
    EXPECT_TRUE(findings[0]["finding"].get<std::string>().starts_with("das Skript installiert Systempakete"));
    for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
    EXPECT_EQ(static_cast<int>(seen.size()) + dropped, kLines) << "every line sent once or counted";
    // Within 100 a second (the windows the install lasted), the step's tail,
    // the kept lines sent ahead of the finding and the finding: a bound that
    // only grows with a slow host, far below a line per line.
    const auto windows = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1;
    EXPECT_LE(static_cast<long>(seen.size()), 100 * windows + 50 + 50 + 1)
        << seen.size() << " lines in " << windows << " windows";
    EXPECT_LE(notices, static_cast<int>(seen.size()) + 1);
    // The dropped lines reach the log only as their counts.
    const std::string log = run.logFile();
    EXPECT_LT(log.size(), 1u << 20) << "log of " << log.size() << " bytes";
    int befunde = 0;
    for (auto i = log.find("🔎 [PaketInstall] Befund: "); i != std::string::npos;
         i = log.find("🔎 [PaketInstall] Befund: ", i + 1))
        ++befunde;
    EXPECT_EQ(befunde, 1);
}

}  // namespace
