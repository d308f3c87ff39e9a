// Against the running engine: a game container that floods its console with
// 64 KiB lines leaves the engine's files of it small, and its log is still read.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <system_error>
#include <thread>

#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Bytes of the regular files below dir.
std::uintmax_t treeBytes(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) n += it->file_size(e2);
    }
    return n;
}

using ContainerLogDocker = ktest::DockerTest<>;

TEST_F(ContainerLogDocker, AFloodOfLongLinesStaysWithinTheBound) {
    ktest::TempDir tmp;
    auto volumes = std::make_shared<VolumeManager>((tmp.path() / "volumes").string());
    RuntimeClient rt(engine_, volumes);
    const auto ctx = [] { return Context::background().with_timeout(60s); };
    RuntimeSpec s;
    s.ServerID = ktest::pidName("tlog", fmt::format("{:04x}", std::random_device{}() & 0xffff));
    s.GuildID = "g1";
    s.Image = ktest::kBusyboxImage;
    // Control bytes: the worst case for an engine that escapes what it stores.
    s.Cmd = {"/bin/sh", "-c", "echo start; L=$(head -c 65535 /dev/zero | tr '\\0' '\\1'); yes \"$L\""};
    auto dir = volumes->Create(s.ServerID);
    ASSERT_TRUE(dir) << dir.error().text();
    s.ServerFilesDir = *dir;
    s.NetworkMode = "none";
    removeContainerAtEnd(containerName(s.ServerID));

    auto id = rt.Create(ctx(), s);
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(rt.Start(ctx(), *id));
    const auto flooding = std::chrono::steady_clock::now();
    auto j = engine_->ContainerInspect(ctx(), *id);
    ASSERT_TRUE(j) << j.error().text();
    // The engine's folder of the container (where its resolver file lies) holds its log files.
    const fs::path folder = fs::path(j->value("ResolvConfPath", std::string())).parent_path();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        GTEST_SKIP() << "SKIPPED LOUDLY: the engine's container folder " << folder << " is not readable here";

    std::this_thread::sleep_until(flooding + 5s);
    ASSERT_TRUE(rt.Kill(ctx(), *id, "KILL"));
    (void)WaitForExit(ctx(), *engine_, *id);

    const auto bytes = treeBytes(folder);
    EXPECT_LT(bytes, 100u << 20) << "engine files of the container: " << bytes << " bytes";
    EXPECT_GT(bytes, 1u << 20) << "the flood did not run";
    // What the logs command reads is still there: the newest lines, whole,
    // though the engine stores each in chunks.
    auto lines = GetLogs(ctx(), *engine_, *id, 20);
    ASSERT_TRUE(lines) << lines.error().text();
    const std::string whole(65535, '\1');
    int wholeLines = 0;
    for (auto l : *lines) {
        if (!l.empty() && l.back() == '\r') l.pop_back();  // the terminal's line end
        wholeLines += l == whole;
    }
    EXPECT_GE(wholeLines, 1) << lines->size() << " lines read";
}

}  // namespace
