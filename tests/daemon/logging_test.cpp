/*
 * Checks the path of a log line from configuration to file: how the set-up picks sinks and level,
 * how the JSON logger builds a line, and how the writer rotates, compresses and prunes its files.
 * The rotation test joins the unpacked copies and the live file and compares them with the end of
 * what was written, so a lost or swapped line shows up. Sinks and the JSON threshold are shared by
 * the whole process, so tests that change them must leave usable values behind for the next one.
 */
#include "daemon/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "common/fs.hpp"
#include "common/jsonlog.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
namespace jl = korvane::jsonlog;
using korvane::daemon::RotatingFileWriter;
using korvane::daemon::RotationLimits;

namespace {

// An unopenable file gives a marker text, so the comparison fails readably. gzread returns 0 at
// the end and -1 on an error; both end the loop, so a damaged copy shows up as missing text.
std::string gunzip(const fs::path& p) {
    gzFile gz = gzopen(p.c_str(), "rb");
    if (!gz) return "<gzopen failed>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(gz);
    return out;
}

TEST(RotatingFileWriter, BackupNameFormat) {
    using namespace std::chrono;
    auto tp = sys_days(year(2026) / 12 / 15) + hours(7) + minutes(6) + seconds(5) + milliseconds(42);
    // The folder is dropped, the time goes between stem and extension, and its colons become
    // dashes. A name without an extension simply ends in the time.
    EXPECT_EQ(RotatingFileWriter::backup_name("/x/daemon.log", tp), "daemon-2026-12-15T07-06-05.042.log");
    EXPECT_EQ(RotatingFileWriter::backup_name("/x/plain", tp), "plain-2026-12-15T07-06-05.042");
}

TEST(RotatingFileWriter, RotatesCompressesAndPrunes) {
    ktest::TempDir dir;
    // Left by earlier runs: one copy far past the age limit, one that is recent, and a stranger.
    dir.write("daemon-2000-01-01T00-00-00.000.log.gz", "old");
    // One hour old: well within the age limit, yet older than the copies this test makes, so only
    // the count limit can remove it.
    auto recent = RotatingFileWriter::backup_name(dir / "daemon.log", std::chrono::system_clock::now() - std::chrono::hours(1));
    dir.write(recent + ".gz", "recent");
    dir.write("daemon-notatime.log", "keep me");

    RotationLimits lim;
    lim.max_bytes = 100;
    lim.max_backups = 3;
    std::vector<std::string> written;
    {
        RotatingFileWriter w(dir / "daemon.log", lim);
        // 30-byte lines: three fit into 100 bytes, the fourth starts a new file.
        for (int i = 0; i < 20; ++i) {
            std::string line = fmt::format("line {:02d} .....................\n", i);
            // The rotation arithmetic here and the division by 30 below depend on this exact
            // length.
            ASSERT_EQ(line.size(), 30u);
            written.push_back(line);
            w.write(line);
        }
        w.wait_idle();
    }
    auto all = ktest::names_in(dir.path());
    EXPECT_EQ(std::count(all.begin(), all.end(), "daemon-2000-01-01T00-00-00.000.log.gz"), 0) << "past the age limit";
    EXPECT_EQ(std::count(all.begin(), all.end(), "daemon-notatime.log"), 1) << "not one of our copies";

    std::regex copy_re(R"(daemon-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
    std::vector<std::string> copies;
    for (auto& n : all)
        if (std::regex_match(n, copy_re)) copies.push_back(n);
    // Twenty lines at three per file make six copies and leave two lines in the live file. With
    // the recent one that is seven candidates, of which the three newest stay.
    ASSERT_EQ(copies.size(), 3u) << "max_backups copies kept";
    EXPECT_EQ(std::count(copies.begin(), copies.end(), recent + ".gz"), 0) << "the oldest copies go first";
    // Any other .log file would be a copy that was never compressed.
    for (auto& n : all) EXPECT_FALSE(n.ends_with(".log") && n != "daemon.log" && n != "daemon-notatime.log") << n;

    // The live file holds the last lines, the newest copies the ones before, in order.
    std::string tail;
    // The time in the names has fixed width with the largest unit first, so name order is also
    // time order, and joining in that order gives the lines as written.
    for (auto it = copies.begin(); it != copies.end(); ++it) tail += gunzip(dir / *it);
    tail += korvane::read_file(dir / "daemon.log").value_or("");
    std::string want;
    for (std::size_t i = written.size() - tail.size() / 30; i < written.size(); ++i) want += written[i];
    EXPECT_EQ(tail, want);
    EXPECT_LE(fs::file_size(dir / "daemon.log"), 100u);
}

class SetupLoggingTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so the sinks are replaced while the log folder still exists.
    void TearDown() override {
        korvane::log::set_sinks({korvane::log::stderr_sink()});
        jl::set_threshold(jl::Level::debug);
    }
    ktest::TempDir dir_;
};

TEST_F(SetupLoggingTest, RelativeFileAndLevels) {
    // Covers upper and mixed case, both spellings of warn, and an unknown word, which falls back
    // to info.
    const std::pair<const char*, jl::Level> levels[] = {
        {"WARNING", jl::Level::warn}, {"warn", jl::Level::warn}, {"Debug", jl::Level::debug},
        {"error", jl::Level::error},  {"info", jl::Level::info}, {"laut", jl::Level::info},
    };
    for (auto [text, want] : levels) {
        korvane::config::Config c;
        c.Logging.Level = text;
        c.Logging.File = "logs/sub/daemon.log";
        // Without this reset the "laut" row would pass on the info left by the row before it.
        jl::set_threshold(jl::Level::debug);
        auto w = korvane::daemon::setupLogging(c, dir_.path());
        ASSERT_TRUE(w);
        EXPECT_EQ(jl::threshold(), want) << text;
        EXPECT_EQ(w->path(), dir_ / "logs/sub/daemon.log");
    }
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / "logs/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    korvane::log::line("hallo datei");
    auto text = korvane::read_file(dir_ / "logs/sub/daemon.log").value_or("");
    // The message quotes the level as configured, so it says "laut" although the threshold in
    // force is info.
    EXPECT_NE(text.find("📝 Logging: " + (dir_ / "logs/sub/daemon.log").string() + " (Level: laut, Rotation: 50MB/7 Backups/30 Tage)"),
              std::string::npos);
    EXPECT_NE(text.find("hallo datei"), std::string::npos);
}

TEST_F(SetupLoggingTest, UnusableFolderMeansStdoutOnly) {
    // A path through a regular file cannot be created even by root, which removed permissions
    // would not guarantee.
    dir_.write("blocker", "a file where the folder should be");
    korvane::config::Config c;
    c.Logging.Level = "error";
    c.Logging.File = (dir_ / "blocker/daemon.log").string();
    jl::set_threshold(jl::Level::debug);
    ktest::LogCapture before;
    EXPECT_FALSE(korvane::daemon::setupLogging(c, "/nonexistent"));
    EXPECT_NE(before.text().find("⚠️  Konnte Log-Verzeichnis nicht erstellen (" + (dir_ / "blocker").string() + "): "),
              std::string::npos)
        << "the warning goes to the output in use before the set-up";
    EXPECT_NE(before.text().find(" — nur stdout\n"), std::string::npos);
    // The configured "error" is not applied when the folder fails, so nothing is filtered by a
    // half-finished set-up.
    EXPECT_EQ(jl::threshold(), jl::Level::debug) << "threshold keeps its default";
    auto s = korvane::log::sinks();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], korvane::log::stdout_sink());
}

TEST(JsonLogger, KeyOrderFieldsAndThreshold) {
    auto cap = std::make_shared<korvane::log::CaptureSink>();
    jl::Logger base(cap);
    auto lg = base.with("component", "TaskWorker");
    // Debug lies below info and warn below error, so both are dropped; the last debug passes after
    // the threshold is lowered, leaving exactly two lines.
    jl::set_threshold(jl::Level::info);
    lg.debug("unsichtbar");
    lg.error("❌ Task failed", {{"error", "kaputt"}, {"task_id", 7}, {"task_type", "server_stop"}});
    jl::set_threshold(jl::Level::error);
    lg.warn("gefiltert");
    jl::set_threshold(jl::Level::debug);
    lg.debug("Processing pending tasks", {{"count", 2}});

    auto text = cap->text();
    std::vector<std::string> lines;
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(text.substr(pos, nl - pos));
    ASSERT_EQ(lines.size(), 2u) << text;
    // The ordered type keeps the keys as written; plain json would sort them by name and hide a
    // wrong order.
    auto j = nlohmann::ordered_json::parse(lines[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"level", "component", "error", "task_id", "task_type", "time", "message"}));
    EXPECT_EQ(j["level"], "error");
    EXPECT_EQ(j["task_id"], 7);
    EXPECT_EQ(j["message"], "❌ Task failed");
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
    auto j2 = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(j2["level"], "debug");
    EXPECT_EQ(j2["count"], 2);
}

}  // namespace
