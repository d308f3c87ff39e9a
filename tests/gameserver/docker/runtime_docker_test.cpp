// Against the running engine with the local image korvane-test/busybox:latest.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/process.hpp"
#include "gameserver/docker/console.hpp"
#include "gameserver/docker/runtime.hpp"
#include "gameserver/docker/volume.hpp"
#include "support/docker_fixture.hpp"
#include "support/support.hpp"

using namespace korvane;
using namespace korvane::gameserver::docker;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* kImage = ktest::kBusyboxImage;

// The generator is seeded once per process, and the low 32 bits of a draw give eight hex digits,
// zero-padded. Names are thus unlikely to clash on a shared engine and have a known length: kt
// plus suffix is 10 characters.
std::string randomSuffix() {
    static std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:08x}", static_cast<unsigned>(rng()));
}

class DockerTest : public ktest::DockerTest<> {
protected:
    void SetUp() override {
        ktest::DockerTest<>::SetUp();
        // A skip or fatal failure in the base SetUp ends just that function, so this one has to
        // ask Ready before it uses engine_.
        if (!Ready()) return;
        volumes_ = std::make_shared<VolumeManager>((tmp_.path() / "volumes").string());
        rt_ = std::make_unique<RuntimeClient>(engine_, volumes_);
    }
    Context ctx() { return Context::background().with_timeout(60s); }

    // Runtime settings for a TTY shell container of a fresh server id.
    RuntimeSpec shellRuntime() {
        RuntimeSpec s;
        s.ServerID = "t" + randomSuffix();
        s.GuildID = "g1";
        s.Image = kImage;
        s.Cmd = {"/bin/sh"};
        auto dir = volumes_->Create(s.ServerID);
        EXPECT_TRUE(dir) << dir.error().text();
        s.ServerFilesDir = dir.value_or("");
        s.NetworkMode = "bridge";
        s.MemoryBytes = 64 << 20;
        // Registered by name before the container exists, so a test that stops halfway still has
        // it removed.
        removeContainerAtEnd(containerName(s.ServerID));
        return s;
    }

    // Reads from the stream until text shows up (or the time-out).
    static std::string readUntil(Stream& s, const std::string& text, std::chrono::milliseconds timeout) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[4096];
        // Searches all text so far, because the wanted words may be split over two reads. The end
        // of the stream or an error stops the loop as well, and the caller gets what came until
        // then for its message.
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            auto n = s.Read(buf);
            if (!n || *n == 0) break;
            got.append(buf, *n);
        }
        return got;
    }

    ktest::TempDir tmp_;
    std::shared_ptr<VolumeManager> volumes_;
    std::unique_ptr<RuntimeClient> rt_;
};

TEST_F(DockerTest, LifecycleCreateAttachStartLogsStatsWaitStopRemove) {
    auto rs = shellRuntime();
    auto id = rt_->Create(ctx(), rs);
    ASSERT_TRUE(id) << id.error().text();

    auto info = InspectContainer(ctx(), *engine_, containerName(rs.ServerID));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->ID, *id);
    EXPECT_FALSE(info->Running);
    auto j = engine_->ContainerInspect(ctx(), *id);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["Config"]["User"], "1000:1000");
    EXPECT_EQ((*j)["Config"]["Labels"]["korvane.server_id"], rs.ServerID);
    EXPECT_EQ((*j)["HostConfig"]["ReadonlyRootfs"], true);
    EXPECT_EQ((*j)["HostConfig"]["PidsLimit"], 256);
    EXPECT_EQ((*j)["HostConfig"]["CapDrop"].size(), 11u);

    // Has no deadline, unlike ctx(), because the console lives under this context for the whole
    // test. It is attached before the start, so no early output is missed.
    Context server = Context::background().with_cancel();
    auto console = AttachConsole(server, *engine_, *id);
    ASSERT_TRUE(console) << console.error().text();
    ASSERT_TRUE(rt_->Start(ctx(), *id));

    // The terminal echoes what is typed, so the command avoids containing the wanted words: the
    // shell joins hel''lo and works out 6*7, and hello-42 can come just from its output.
    ASSERT_TRUE(console->SendCommand("echo hel''lo-$((6*7))"));
    auto out = readUntil(*console->Reader, "hello-42", 10s);
    EXPECT_NE(out.find("hello-42"), std::string::npos) << out;

    auto logs = GetLogs(ctx(), *engine_, *id, 50);
    ASSERT_TRUE(logs) << logs.error().text();
    bool found = false;
    for (auto& l : *logs) found |= l.find("hello-42") != std::string::npos;
    EXPECT_TRUE(found);

    std::vector<StatsSample> samples;
    Context sctx = Context::background().with_cancel();
    // The second sample cancels the context from inside the callback. An end by cancel counts as
    // success, and no third sample may follow. The first shows 0 CPU because a percentage needs
    // two documents.
    auto st = StreamStats(sctx, *engine_, *id, rs.ServerID, [&](const StatsSample& s) {
        samples.push_back(s);
        if (samples.size() == 2) sctx.cancel();
    });
    EXPECT_TRUE(st) << st.error().text();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].ServerID, rs.ServerID);
    EXPECT_EQ(samples[0].CPUPercent, 0);
    EXPECT_GT(samples[1].MemUsage, 0u);
    EXPECT_EQ(samples[1].MemLimit, 64u << 20);

    std::optional<ExitResult> exit;
    // The wait runs in a thread while the command is typed, so it can be under way when the
    // container ends. The join comes before exit is read, since the thread writes it without a
    // lock.
    std::jthread waiter([&] { exit = WaitForExit(ctx(), *engine_, *id); });
    ASSERT_TRUE(console->SendCommand("exit 7"));
    waiter.join();
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->error) << exit->error->text();
    EXPECT_EQ(exit->code, 7);
    // The console ends with the container.
    char buf[256];
    for (int i = 0; i < 100; ++i) {
        auto n = console->Reader->Read(buf);
        if (!n || *n == 0) break;
    }
    console->Close();

    EXPECT_TRUE(rt_->Stop(ctx(), *id, 1));  // already ended: still success
    ASSERT_TRUE(rt_->Remove(ctx(), *id, false));
    auto gone = InspectContainer(ctx(), *engine_, *id);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(Errc::not_found));
    // A container that is gone gives an empty address and no error, whereas InspectContainer
    // reports not_found.
    auto ip = rt_->ContainerIP(ctx(), containerName(rs.ServerID));
    ASSERT_TRUE(ip);
    EXPECT_EQ(*ip, "");
}

// The container name comes from the server id, so a second Create for the same server has to clear
// away the first container, here already started. Stop in turn ends a container without removing
// it: it can still be inspected and waited for.
TEST_F(DockerTest, StopRunningContainerAndCreateTwiceLeavesOne) {
    auto rs = shellRuntime();
    auto first = rt_->Create(ctx(), rs);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(rt_->Start(ctx(), *first));
    auto second = rt_->Create(ctx(), rs);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(InspectContainer(ctx(), *engine_, *first));

    ASSERT_TRUE(rt_->Start(ctx(), *second));
    auto ip = rt_->ContainerIP(ctx(), containerName(rs.ServerID));
    ASSERT_TRUE(ip);
    EXPECT_FALSE(ip->empty());
    ASSERT_TRUE(rt_->Stop(ctx(), *second, 1));
    auto info = InspectContainer(ctx(), *engine_, *second);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->Running);
    EXPECT_EQ(info->Status, "exited");
    // Waiting for an ended container answers at once.
    auto e = WaitForExit(ctx(), *engine_, *second);
    EXPECT_FALSE(e.error);
}

TEST_F(DockerTest, ListManagedContainersByLabels) {
    auto rs = shellRuntime();
    auto id = rt_->Create(ctx(), rs);
    ASSERT_TRUE(id) << id.error().text();
    // An install container carries "korvane.managed" too, but is no runtime container.
    std::string other = "kxi-" + randomSuffix();
    removeContainerAtEnd(other);
    // Created directly at the engine, with the same managed label but type install; its server id
    // x is the mark looked for below.
    json cfg = {{"Image", kImage},
                {"Cmd", {"true"}},
                {"Labels", {{"korvane.managed", "true"}, {"korvane.type", "install"}, {"korvane.server_id", "x"}}}};
    ASSERT_TRUE(engine_->ContainerCreate(ctx(), other, cfg));

    auto list = rt_->ListManagedContainers(ctx());
    ASSERT_TRUE(list) << list.error().text();
    // The engine may hold containers of other runs, so the test looks for its own id and does not
    // check the length of the list.
    int ours = 0;
    for (auto& m : *list) {
        EXPECT_NE(m.ServerID, "x");
        if (m.ContainerID == *id) {
            ++ours;
            EXPECT_EQ(m.ServerID, rs.ServerID);
            EXPECT_EQ(m.GuildID, "g1");
            EXPECT_EQ(m.Status, "created");
            EXPECT_EQ(m.Image, kImage);
        }
    }
    EXPECT_EQ(ours, 1);
}

TEST_F(DockerTest, EnsureNetworkComparesNamesExactly) {
    std::string name = "kt" + randomSuffix();  // bridge interface names are at most 15 characters
    removeNetworkAtEnd(name + "-old");
    removeNetworkAtEnd(name);
    // The engine's name filter also matches parts of names, so asking for name returns name-old
    // too. The decoy exists first: an EnsureNetwork that took any hit for a match would create
    // nothing.
    auto r = run_process(ctx(), {"docker", "network", "create", name + "-old"});
    ASSERT_TRUE(r && r->success());
    ASSERT_TRUE(EnsureNetwork(ctx(), *engine_, name));
    auto list = engine_->NetworkList(ctx(), Filters{{"name", {name}}});
    ASSERT_TRUE(list);
    json created;
    for (auto& n : *list)
        if (n["Name"] == name) created = n;
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["Driver"], "bridge");
    EXPECT_EQ(created["Labels"]["korvane.managed"], "true");
    EXPECT_EQ(created["Options"]["com.docker.network.bridge.name"], name);
    // A second ensure finds it.
    ASSERT_TRUE(EnsureNetwork(ctx(), *engine_, name));

    std::string ipnet = "kt" + randomSuffix();
    removeNetworkAtEnd(ipnet);
    ASSERT_TRUE(EnsureIPNetwork(ctx(), *engine_, ipnet, "127.0.0.1"));
    ASSERT_TRUE(EnsureIPNetwork(ctx(), *engine_, ipnet, "127.0.0.1"));
}

TEST_F(DockerTest, CancelEndsBlockingCallsAtOnce) {
    auto rs = shellRuntime();
    auto id = rt_->Create(ctx(), rs);
    ASSERT_TRUE(id);
    ASSERT_TRUE(rt_->Start(ctx(), *id));

    Context wctx = Context::background().with_cancel();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        wctx.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto e = WaitForExit(wctx, *engine_, *id);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // the container runs on
    // No exit code is known when the wait is cut off, so code is -1 and error holds the reason.
    EXPECT_EQ(e.code, -1);
    ASSERT_TRUE(e.error);
    EXPECT_TRUE(e.error->is(Errc::cancelled));

    // A following log stream ends with its context.
    Context lctx = Context::background().with_timeout(300ms);
    auto logs = StreamLogs(lctx, *engine_, *id, 10);
    ASSERT_TRUE(logs) << logs.error().text();
    char buf[512];
    // Starts at 1 to enter the loop. End of stream and error both leave it; done() then shows that
    // the context had run out and the stream did not end early.
    Result<std::size_t> n = std::size_t{1};
    while (n && *n > 0) n = (*logs)->Read(buf);
    EXPECT_TRUE(lctx.done());
}

TEST_F(DockerTest, LogsOfSilentAndOfFramedContainers) {
    auto rs = shellRuntime();
    auto id = rt_->Create(ctx(), rs);
    ASSERT_TRUE(id);
    auto none = GetLogs(ctx(), *engine_, *id, 0);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());

    // Without a terminal the engine frames stdout and stderr; both come out merged.
    std::string name = "kxo-" + randomSuffix();
    removeContainerAtEnd(name);
    // The pauses keep the order: stdout and stderr reach the engine by separate pipes and could be
    // stored swapped. The two bare echoes add empty lines at the end, which GetLogs drops, so two
    // lines remain.
    json cfg = {{"Image", kImage}, {"Cmd", {"sh", "-c", "echo out; sleep 0.2; echo err >&2; sleep 0.2; echo; echo"}}, {"Tty", false}};
    auto oid = engine_->ContainerCreate(ctx(), name, cfg);
    ASSERT_TRUE(oid) << oid.error().text();
    ASSERT_TRUE(engine_->ContainerStart(ctx(), *oid));
    auto e = WaitForExit(ctx(), *engine_, *oid);
    ASSERT_FALSE(e.error);
    auto lines = GetLogs(ctx(), *engine_, *oid, 0);
    ASSERT_TRUE(lines) << lines.error().text();
    ASSERT_EQ(lines->size(), 2u) << ::testing::PrintToString(*lines);
    EXPECT_EQ((*lines)[0] + (*lines)[1], "outerr");
}

TEST_F(DockerTest, ImagesAndErrorsCarryTheEngineMessage) {
    EXPECT_TRUE(EnsureImage(ctx(), *engine_, kImage));
    EXPECT_TRUE(PullImage(ctx(), *engine_, kImage, false, nullptr));
    // A missing image is a successful answer of false, not an error.
    auto missing = imageExists(ctx(), *engine_, "korvane-test/none:missing");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_FALSE(*missing);
    // A registry on a closed loopback port: the pull fails, with the engine's text.
    auto st = PullImage(ctx(), *engine_, "127.0.0.1:9/none:latest", true, nullptr);
    ASSERT_FALSE(st);
    // The engine may refuse the pull at once or report the failure within the progress stream, and
    // the two paths have their own wording.
    EXPECT_TRUE(st.error().text().starts_with("image pull fehlgeschlagen (127.0.0.1:9/none:latest): ") ||
                st.error().text().starts_with("pull fehlgeschlagen: "))
        << st.error().text();

    auto bad = rt_->Start(ctx(), "kx-does-not-exist-" + randomSuffix());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text().find("No such container"), std::string::npos) << bad.error().text();
    EXPECT_TRUE(bad.error().text().starts_with("container starten fehlgeschlagen (kx-does-not-"));
}

// A game that never reads its console: the connection takes what the
// engine's buffers hold, then lines wait and the rest is refused at once (no
// send blocks); the line the engine cannot take misses its deadline, which
// ends the input with that reason.
TEST_F(DockerTest, ConsoleOfAGameThatNeverReadsRefusesInsteadOfBlocking) {
    auto rs = shellRuntime();
    rs.Cmd = {"sleep", "600"};
    auto id = rt_->Create(ctx(), rs);
    ASSERT_TRUE(id) << id.error().text();
    Context server = Context::background().with_cancel();
    auto attached = AttachConsole(server, *engine_, *id);
    ASSERT_TRUE(attached) << attached.error().text();
    // Wraps the attached streams in a second console with limits of the test's own; the 1s is the
    // write deadline that returns in the expected text. The close operation holds its own copy of
    // the writer.
    ConsoleStream console(attached->Reader, attached->Writer, [w = attached->Writer] { w->Close(); },
                          ConsoleInputLimits{8, 16 * 1024, 1s}, "t");
    ASSERT_TRUE(rt_->Start(ctx(), *id));

    const std::string line(1000, 'x');
    int taken = 0;
    std::optional<Error> refused;
    // The count is a ceiling of about 20 MB, so the loop ends even if nothing is refused. The
    // first refusal is kept for its text.
    for (int i = 0; i < 20000 && !refused; ++i) {
        if (auto st = console.SendCommand(line); st)
            ++taken;
        else
            refused = st.error();
    }
    ASSERT_TRUE(refused) << "the engine took " << taken << " lines";
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(refused->text().starts_with("Console-Puffer voll (")) << refused->text();
    const std::string reason =
        "Console-Eingabe blockiert: der Server liest seine Console nicht (Zeile nicht binnen 1s geschrieben)";
    // The reason changes with time: first the full buffer, then, once the waiting line has missed
    // its deadline, the blocked input. A send that succeeds or gives the other text is just tried
    // again.
    EXPECT_TRUE(ktest::eventually(
        [&] {
            auto st = console.SendCommand(line);
            return !st && st.error().text() == reason;
        },
        20s, 50ms));
    console.Close();
    server.cancel();
}

}  // namespace
